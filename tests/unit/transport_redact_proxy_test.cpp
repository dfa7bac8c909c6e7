/*
 * Checks three text-handling helpers by feeding them literal inputs and comparing whole results:
 * scrubbing secrets from text, choosing a proxy for a URL, and encoding form data. Most tests walk
 * a table of cases, and the rows together spell out the matching rules, so a change of behaviour
 * shows up as particular rows failing. No server or network is used, and the proxy variables are
 * handed over as maps. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "transport/proxy_env.hpp"
#include "transport/redact.hpp"
#include "util/form.hpp"

namespace velmor::transport {
namespace {

TEST(Redact, ScrubsCredentials) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Names match whatever their case, and with a dash, underscore, dot or space between their
  // words. An unquoted value ends at a space, '&', ',' or ';', and its separator is rewritten as a
  // bare '=': "Secret Key = abc def" becomes "Secret Key=[REDACTED] def". A quoted JSON value is
  // replaced up to its closing quote, spaces included, and an empty one is marked too.
  std::vector<Case> cases = {
      {"got Bearer abc.DEF-123_x~+/= back", "got Bearer [REDACTED] back"},
      {"basic dXNlcjpwYXNz", "basic [REDACTED]"},
      {"password=hunter2&user=bob", "password=[REDACTED]&user=bob"},
      {"Pass_Word : hunter2;", "Pass_Word=[REDACTED];"},
      {R"({"client_secret" : "s3 cr3t", "name":"x"})", R"({"client_secret":"[REDACTED]", "name":"x"})"},
      {R"({"Refresh-Token":"r1","token":""})", R"({"Refresh-Token":"[REDACTED]","token":"[REDACTED]"})"},
      {"access-token: abc,next", "access-token=[REDACTED],next"},
      {"u?X-Amz-Signature=abcdef&X-Amz-Credential=AKIA/2024", "u?X-Amz-Signature=[REDACTED]&X-Amz-Credential=[REDACTED]"},
      {"Secret Key = abc def", "Secret Key=[REDACTED] def"},
      {"code_verifier=v1 id.token=t2", "code_verifier=[REDACTED] id.token=[REDACTED]"},
      // A listed name inside a longer word is left alone.
      {"mytoken=1 my_password=2", "mytoken=1 my_password=2"},
      {"nothing secret here", "nothing secret here"},
      // An invalid byte inside a value does not end the scrubbed value early.
      {"token=ab\xFF" "cd rest", "token=[REDACTED] rest"},
  };
  for (const auto& k : cases) EXPECT_EQ(redact_secrets(k.in), k.out) << k.in;
}

TEST(Redact, HandlesAnEightMebibyteBody) {
  std::string unit = R"({"password":"p1"} token=t2&x=1 Bearer b3 )";
  std::string body;
  // The loop below stops at the first size of 8 MiB or more, so it overshoots by less than one
  // unit and stays within this reservation.
  body.reserve((8u << 20) + unit.size());
  while (body.size() < (8u << 20)) body += unit;
  body += "tokentokentoken";  // a long run of near-matches at the end
  std::string out = redact_secrets(body);
  // Searching the whole output catches a secret left in any repetition, and a failure prints only
  // an offset, not the body.
  EXPECT_EQ(out.find("p1"), std::string::npos);
  EXPECT_EQ(out.find("t2"), std::string::npos);
  EXPECT_EQ(out.find("b3"), std::string::npos);
  // The searches above would also pass on an empty result; this shows that the text around the
  // secrets survives.
  std::string first = R"({"password":"[REDACTED]"} token=[REDACTED]&x=1 Bearer [REDACTED] )";
  EXPECT_EQ(out.substr(0, first.size()), first);
}

TEST(TransportProxy, SelectionPerUrl) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string host;
    int port;
    // Empty means that no proxy is expected.
    std::string proxy;
  };
  const std::map<std::string, std::string> https_only = {{"HTTPS_PROXY", "http://p:3128"}};
  std::vector<Case> cases = {
      {https_only, "https", "api.velmor.ai", 443, "http://p:3128"},
      {https_only, "http", "api.velmor.ai", 80, ""},
      {{{"https_proxy", "http://low:1"}}, "https", "a.example", 443, "http://low:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http", "a.example", 80, "http://up:1"},
      {{{"HTTP_PROXY", "up:8080"}}, "http", "a.example", 80, "http://up:8080"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https", "a.example", 443, "socks5://s:1080"},
      // Loopback never goes through a proxy.
      {https_only, "https", "localhost", 443, ""},
      {https_only, "https", "127.0.0.9", 443, ""},
      {https_only, "https", "::1", 443, ""},
      // The no-proxy list.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https", "api.example.com", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https", "example.com", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https", "notexample.com", 443, "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}}, "https", "example.com", 443, "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*.example.com"}}, "https", "a.example.com", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " foo , 10.0.0.0/8"}}, "https", "10.1.2.3", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "11.0.0.1", 443, "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.1.5"}}, "https", "192.168.1.5", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.velmor.ai:8443"}}, "https", "api.velmor.ai", 8443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.velmor.ai:8443"}}, "https", "api.velmor.ai", 443, "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https", "anything.example", 443, ""},
      // A password as typed: what would end the user information early is escaped.
      {{{"HTTPS_PROXY", "http://alice:pa/ss@p:3128"}}, "https", "a.example", 443, "http://alice:pa%2Fss@p:3128"},
      {{{"HTTPS_PROXY", "alice:p#s?w@rd@p:3128/"}}, "https", "a.example", 443, "http://alice:p%23s%3Fw%40rd@p:3128/"},
      {{{"HTTPS_PROXY", "http://alice:p%2Fss@p:3128"}}, "https", "a.example", 443, "http://alice:p%2Fss@p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128/x"}}, "https", "a.example", 443, "http://p:3128/x"},
      // In a CGI program HTTP_PROXY may come from the request; it is not used.
      {{{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "http", "a.example", 80, ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(proxy_for(ProxyEnvironment::from_map(k.env), k.scheme, k.host, k.port), k.proxy)
        << k.scheme << "://" << k.host << ":" << k.port;
  }
}

TEST(TransportProxy, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "api.localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(h)) << h;
  }
  // "localhost" counts only as the last label, and an empty host is not loopback.
  for (const char* h : {"api.velmor.ai", "10.0.0.1", "localhost.example", "::2", ""}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
}

TEST(TransportQueryEncoding, EscapesAndSortsNames) {
  EXPECT_EQ(util::query_escape("a b/c~_.-*"), "a+b%2Fc~_.-%2A");
  // Escaping works byte by byte, so one two-byte UTF-8 character gives two escapes.
  EXPECT_EQ(util::query_escape("\xC3\xA9&="), "%C3%A9%26%3D");
  // Names come out in map order, while the values of one name keep their vector order.
  EXPECT_EQ(util::form_encode(std::map<std::string, std::vector<std::string>>{{"b", {"2"}}, {"a", {"1", "x y"}}}),
            "a=1&a=x+y&b=2");
  EXPECT_EQ(util::form_encode(std::map<std::string, std::string>{{"state", "s"}, {"client_id", "c"}}),
            "client_id=c&state=s");
  EXPECT_EQ(util::form_encode(std::map<std::string, std::string>{}), "");
}

}  // namespace
}  // namespace velmor::transport
