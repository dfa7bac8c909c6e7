#include "util/url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "util/form.hpp"

namespace velmor::util {
namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* userinfo;
  bool has_userinfo;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
  const char* written;  // to_string()
};

TEST(UrlParse, SplitsPartsAndWritesThemBack) {
  const ParseCase cases[] = {
      {"https://user:pw@Host.Example:8080/a/b?q=1&r#frag", "https", "user:pw", true, "Host.Example", "8080", "/a/b",
       "q=1&r", "frag", "https://user:pw@Host.Example:8080/a/b?q=1&r#frag"},
      {"HTTP://h", "http", "", false, "h", "", "", "", "", "http://h"},
      {"http://@h/", "http", "", true, "h", "", "/", "", "", "http://@h/"},
      {"http://[::1]:8080/x", "http", "", false, "::1", "8080", "/x", "", "", "http://[::1]:8080/x"},
      {"http://[fe80::1%25en0]/", "http", "", false, "fe80::1%en0", "", "/", "", "", "http://[fe80::1%25en0]/"},
      {"http://[fe80::1%25a%24b]", "http", "", false, "fe80::1%a$b", "", "", "", "", "http://[fe80::1%25a%24b]"},
      {"http://[::ffff:192.0.2.1]:81", "http", "", false, "::ffff:192.0.2.1", "81", "", "", "",
       "http://[::ffff:192.0.2.1]:81"},
      {"http://h:/p", "http", "", false, "h", "", "/p", "", "", "http://h/p"},
      {"//host/p", "", "", false, "host", "", "/p", "", "", "//host/p"},
      {"//://a", "", "", false, "", "", "//a", "", "", "/.//a"},
      {"/only/a/path", "", "", false, "", "", "/only/a/path", "", "", "/only/a/path"},
      {"https://", "https", "", false, "", "", "", "", "", "https:"},
      {"https:///x", "https", "", false, "", "", "/x", "", "", "https:///x"},
      {"localhost:8080", "localhost", "", false, "", "", "8080", "", "", "localhost:8080"},
      {"mailto:a@b", "mailto", "", false, "", "", "a@b", "", "", "mailto:a@b"},
      {"http://h/a%2Fb%20c", "http", "", false, "h", "", "/a%2Fb%20c", "", "", "http://h/a%2Fb%20c"},
      {"http://h/a b", "http", "", false, "h", "", "/a b", "", "", "http://h/a%20b"},
      {"http://h/?a=%zz", "http", "", false, "h", "", "/", "a=%zz", "", "http://h/?a=%zz"},
      {"http://caf%C3%A9.example/", "http", "", false, "caf\xC3\xA9.example", "", "/", "", "",
       "http://caf%C3%A9.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->has_userinfo, c.has_userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->to_string(), c.written);
    auto again = parse_url(u->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->to_string(), u->to_string());
  }
}

TEST(UrlParse, RefusesMalformedText) {
  const char* cases[] = {
      "http://h/%zz",       // invalid escape in the path
      "http://h/%4",        // truncated escape
      "http://h#%",         // invalid escape in the fragment
      "http://u%zz@h/",     // invalid escape in the user information
      "http://h/\n",        // control character
      "http://h\x7F/",      // DEL
      "http://h:80a/",      // port not all digits
      "http://[::1/",       // unclosed bracket
      "http://[::1]x/",     // junk after the bracket
      "http://[::g]/",      // not an IPv6 literal
      "http://[beef]:80",   // hex digits, but no address: brackets hold only IPv6
      "http://[1.2.3.4]/",  // IPv4 in brackets
      "http://[v1.fe]/",    // a future address form
      "http://[]/",         // nothing in brackets
      "http://[fe80::1%en0]/",    // a zone without its escaped "%"
      "http://[fe80::1%25]/",     // an empty zone
      "http://[fe80::1%25a$b]/",  // a zone character that must be escaped
      "http://[fe80::1%25a%0A]/", // a control character in the zone
      "http://a b/",        // blank in the host
      "http://a:b:80/",     // colon in a host name
      "http://%41/",        // ASCII escaped in a host name
      "http://h\\x/",       // backslash in the host
      ":foo",               // empty scheme
      "1a:b",               // colon in the first segment of a relative reference
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_url(text).has_value()) << text;
  }
}

TEST(UrlParse, HostnameWithPortKeepsBracketsAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.com", "Example.com"},
      {"http://localhost:8080/x", "localhost:8080"},
      {"http://[::1]:9/", "[::1]:9"},
      {"http://[::1]/", "[::1]"},
      {"http://u@127.0.0.1:80", "127.0.0.1:80"},
  };
  for (const auto& [text, want] : cases) {
    auto u = parse_url(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->hostname_with_port(), want) << text;
  }
}

// The one percent-decoder behind URL parts, query strings and form bodies.
TEST(Unescape, DecodesEscapesAndLeavesBrokenOnesAsTheyAre) {
  struct Case {
    const char* text;
    Plus plus;
    std::string want;
  };
  for (const Case& k : std::vector<Case>{
           {"a%20b", Plus::kKeep, "a b"},
           {"%41%42c", Plus::kKeep, "ABc"},
           {"%e2%82%AC", Plus::kKeep, "\xe2\x82\xac"},  // either case of hex digits
           {"a+b", Plus::kKeep, "a+b"},
           {"a+b%2B", Plus::kSpace, "a b+"},
           {"%zz", Plus::kKeep, "%zz"},    // not hexadecimal
           {"%4", Plus::kKeep, "%4"},      // one digit short
           {"100%", Plus::kSpace, "100%"},  // nothing after it
           {"%%41", Plus::kKeep, "%A"},
           {"%00", Plus::kKeep, std::string(1, '\0')},
       }) {
    EXPECT_EQ(unescape(k.text, k.plus), k.want) << k.text;
  }
  // Query values go through the same decoder.
  EXPECT_EQ(query_first_values("a=x+y%21&b=%zz&c"), (std::map<std::string, std::string>{{"a", "x y!"}, {"b", "%zz"}, {"c", ""}}));
}

TEST(UrlParse, PortNumberIsTheWrittenOneOrTheSchemesDefault) {
  struct Case {
    const char* text;
    int port;
  };
  for (const Case& k : std::vector<Case>{{"http://h/", 80},
                                         {"HTTPS://h/", 443},
                                         {"http://h:8080/", 8080},
                                         {"https://[::1]:9/", 9},
                                         {"ftp://h/", 0},
                                         {"http://h:65536/", 0}}) {
    auto u = parse_url(k.text);
    ASSERT_TRUE(u) << k.text;
    EXPECT_EQ(u->port_number(), k.port) << k.text;
  }
}

TEST(ProxyText, SplitsSchemeUserinfoAndAddress) {
  struct Case {
    const char* text;
    UserinfoEnd end;
    const char* scheme;  // nullptr: no "://"
    const char* userinfo;  // nullptr: no "@"
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"http://alice:pw@Proxy.Corp:3128", UserinfoEnd::kLastAt, "http", "alice:pw", "Proxy.Corp:3128", "proxy.corp"},
      {"alice:pw@proxy:3128", UserinfoEnd::kLastAt, nullptr, "alice:pw", "proxy:3128", "proxy"},
      {"proxy:3128", UserinfoEnd::kLastAt, nullptr, nullptr, "proxy:3128", "proxy"},
      {"socks5://[::1]:1080/", UserinfoEnd::kLastAt, "socks5", nullptr, "[::1]:1080/", "::1"},
      {"http://[::1", UserinfoEnd::kLastAt, "http", nullptr, "[::1", ""},
      // A typed password holds what would end a URL's user information.
      {"http://a:p/s#s@rd@host:1", UserinfoEnd::kLastAt, "http", "a:p/s#s@rd", "host:1", "host"},
      // As a URL, an "@" after the first "/", "?" or "#" is no longer the user information's.
      {"http://a:pw@host:1/x@y", UserinfoEnd::kUrl, "http", "a:pw", "host:1/x@y", "host"},
      {"http://a:pw@host:1/x@y", UserinfoEnd::kLastAt, "http", "a:pw@host:1/x", "y", "y"},
      {"http://host/x@y", UserinfoEnd::kUrl, "http", nullptr, "host/x@y", "host"},
      // Only the first "://" ends the scheme; an "@" before it is not user information.
      {"a@b://c", UserinfoEnd::kLastAt, "a@b", nullptr, "c", "c"},
  };
  for (const Case& k : cases) {
    const ProxyText p = split_proxy(k.text, k.end);
    EXPECT_EQ(p.has_scheme, k.scheme != nullptr) << k.text;
    EXPECT_EQ(p.scheme, k.scheme ? k.scheme : "") << k.text;
    EXPECT_EQ(p.has_userinfo, k.userinfo != nullptr) << k.text;
    EXPECT_EQ(p.userinfo, k.userinfo ? k.userinfo : "") << k.text;
    EXPECT_EQ(p.address, k.address) << k.text;
    EXPECT_EQ(p.host(), k.host) << k.text;
  }
}

TEST(ProxyText, NoProxyEntriesAreTrimmedLowerCaseAndNeverEmpty) {
  EXPECT_EQ(no_proxy_entries(" Foo.Example , ,10.0.0.0/8,,*"),
            (std::vector<std::string>{"foo.example", "10.0.0.0/8", "*"}));
  EXPECT_TRUE(no_proxy_entries("").empty());
  EXPECT_TRUE(no_proxy_entries(" , ").empty());
}

TEST(PercentEscape, KeepsWhatTheCallerKeepsAndWritesTheRestAsUpperCaseHex) {
  auto keep_letters = [](char c) { return c >= 'a' && c <= 'z'; };
  EXPECT_EQ(percent_escape("ab/c d\xFF", keep_letters), "ab%2Fc%20d%FF");
  EXPECT_EQ(percent_escape("a b+c", keep_letters, Plus::kSpace), "a+b%2Bc");
  EXPECT_EQ(percent_escape("", keep_letters), "");
}

TEST(PercentEscape, ValidEscapesAndControlCharacters) {
  for (const char* ok : {"", "abc", "%41", "a%2fb%2F", "%41x"}) EXPECT_TRUE(valid_percent_escapes(ok)) << ok;
  for (const char* bad : {"%", "%4", "%4g", "a%zz", "%%41"}) EXPECT_FALSE(valid_percent_escapes(bad)) << bad;
  EXPECT_TRUE(has_control("a\tb"));
  EXPECT_TRUE(has_control("\x7F"));
  EXPECT_FALSE(has_control("plain text \xC3\xA9"));
}

}  // namespace
}  // namespace velmor::util
