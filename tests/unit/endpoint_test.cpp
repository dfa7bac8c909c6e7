/*
 * Pins how a typed server address becomes one normal URL, and what is then worked out from it.
 * Aliases and loose text go in, and normalisation either yields a stable form or throws an error
 * carrying kInvalidEndpoint. Resolution picks one of four sources, normalises the winner and
 * reports where it came from. The slug's readable part, the login method and the key prefix come
 * from the host, or from the whole text when it has no host. The tests share no state, so a table
 * row can be added or dropped on its own.
 */
#include "config/endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "util/build_info.hpp"
#include "support/velmor.hpp"
#include "util/error.hpp"

namespace velmor::config {
namespace {

using velmor::testing::TempDir;
using velmor::testing::error_of;


TEST(EndpointNormalize, CanonicalForms) {
  // Text without a scheme gets https. Scheme and host are lower-cased, but the path and an IPv6
  // zone such as En0 keep their case. User info, query, fragment and trailing slashes are dropped,
  // while an explicit port stays, even 80 on http.
  const std::pair<const char*, std::string> cases[] = {
      {"localhost:8080", "https://localhost:8080"},
      {"HTTP://LocalHost:8080/api/", "http://localhost:8080/api"},
      {"https://user:pw@h.example/x?q=1#frag", "https://h.example/x"},
      {"  AI  ", build::kSiteAI},
      {"cn", build::kSiteCN},
      {"  https://h.example  ", "https://h.example"},
      {"https://h.example///", "https://h.example"},
      {"https://H.EXAMPLE/Keep/Case/", "https://h.example/Keep/Case"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"HTTP://[FE80::1%25En0]:80/", "http://[fe80::1%25En0]:80"},
      {"http://[fe80::1%25a%24b]", "http://[fe80::1%25a%24b]"},
      {"127.0.0.1:9000/v1", "https://127.0.0.1:9000/v1"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(normalize_endpoint(text), want) << text;
  }
}

TEST(EndpointNormalize, RefusesWhatIsNotAnAbsoluteHttpUrl) {
  const char* cases[] = {"", "   ", "https://", "/only/a/path", "ftp://host", "https://h:port", "https://h/%zz",
                         "http:///x", "https://user@", "http://[beef]:80", "https://[v1.x]", "https://[fe80::1%en0]",
                         "https://[::1%25]"};
  for (const char* text : cases) {
    EXPECT_EQ(error_of([&] { normalize_endpoint(text); }), kInvalidEndpoint) << text;
  }
}

// What is saved is read back on every later run: a normal form normalises
// to itself.
TEST(EndpointNormalize, NormalFormReadsBackAsItself) {
  // These rows mix oddities such as an empty port, a port with a leading zero, escapes in the host
  // and raw UTF-8. The exact normal form is left open; what counts is that a second pass changes
  // nothing.
  const char* cases[] = {
      "http://[fe80::1%25a%24b]", "HTTP://[FE80::A%25Eth0.1~x]:8080/p/", "http://[::ffff:192.0.2.1]",
      "https://h.example/a b/%2F/", "https://caf%C3%A9.example/x", "https://h.example:/p?q#f",
      "https://h.example/a:b@c/[x]", "h.example:0443//", "https://a!$&'()*+,;=b.example",
      "https://h.example/%7e%41", "http://caf\xC3\xA9.EXAMPLE/\xE2\x82\xAC",
  };
  for (const char* text : cases) {
    std::string once;
    // Stops the test on a throw: otherwise once would stay empty, and the next call would throw
    // out of the test body, since empty text is refused.
    ASSERT_NO_THROW(once = normalize_endpoint(text)) << text;
    EXPECT_EQ(normalize_endpoint(once), once) << text;
  }
}

TEST(EndpointAlias, CaseAndBlanksIgnoredOtherTextUnchanged) {
  EXPECT_EQ(resolve_endpoint_alias(" Ai\t"), build::kSiteAI);
  EXPECT_EQ(resolve_endpoint_alias("CN"), build::kSiteCN);
  // Text that is no alias comes back with its blanks, so trimming it is left to normalisation.
  EXPECT_EQ(resolve_endpoint_alias("  cnx "), "  cnx ");
  EXPECT_EQ(endpoint_alias_of(build::kSiteAI), "ai");
  EXPECT_EQ(endpoint_alias_of(build::kSiteCN), "cn");
  // The reverse lookup compares exact text: a single trailing slash already gives no alias, so a
  // URL has to be in normal form first.
  EXPECT_EQ(endpoint_alias_of(std::string(build::kSiteAI) + "/"), "");
  EXPECT_EQ(builtin_default_endpoint(), build::kSiteAI);
}

TEST(EndpointResolve, PrecedenceAndSources) {
  struct Case {
    const char* name;
    const char* flag;
    std::optional<std::string> env;
    std::optional<std::string> settings;  // nothing: no settings given
    const char* builtin;
    const char* want_endpoint;  // nullptr: fails
    const char* want_source;
  };
  // A blank value passes the turn to the next source, but an invalid one ends the search with an
  // error. Falling through would quietly send the user to a server other than the one they named.
  const Case cases[] = {
      {"flag wins", " http://flag:1/ ", "http://env:2", "https://cfg.example", "https://def.example",
       "http://flag:1", "--endpoint"},
      {"flag alias", "ai", std::nullopt, std::nullopt, "https://def.example", build::kSiteAI, "--endpoint"},
      {"env next", "  ", " http://env:2/ ", "https://cfg.example", "https://def.example", "http://env:2",
       "VELMOR_ENDPOINT"},
      {"blank env skipped", "", "   ", " https://cfg.example/ ", "https://def.example", "https://cfg.example",
       "config"},
      {"settings", "", std::nullopt, "cn", "https://def.example", build::kSiteCN, "config"},
      {"empty settings", "", std::nullopt, "", "https://def.example", "https://def.example", "built-in default"},
      {"no settings", "", std::nullopt, std::nullopt, "https://def.example", "https://def.example",
       "built-in default"},
      {"invalid env beats valid settings", "", "ftp://x", "https://cfg.example", "https://def.example", nullptr,
       nullptr},
      {"invalid flag beats valid env", "ftp://x", "https://env.example", std::nullopt, "https://def.example",
       nullptr, nullptr},
      {"invalid settings not skipped", "", std::nullopt, "/only/a/path", "https://def.example", nullptr, nullptr},
      {"nothing at all", "", std::nullopt, std::nullopt, "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset variable and an empty one look the same to the resolver.
    const std::string env = c.env.value_or("");
    Config cfg;
    if (c.settings) cfg.endpoint = *c.settings;
    // Null means no settings at all, which is a different input from a Config with an empty
    // endpoint; both end at the built-in default. The Config is declared outside the condition so
    // that the pointer stays valid during the call.
    const Config* settings = c.settings ? &cfg : nullptr;
    if (c.want_endpoint) {
      auto got = resolve_endpoint_with_source(c.flag, env, settings, c.builtin);
      EXPECT_EQ(got.endpoint, c.want_endpoint);
      EXPECT_EQ(got.source, c.want_source);
    } else {
      EXPECT_EQ(error_of([&] { resolve_endpoint_with_source(c.flag, env, settings, c.builtin); }), kInvalidEndpoint);
    }
  }
}

TEST(EndpointSlug, HostPortAndDigest) {
  // Written out in full on purpose: a change to the digest or to the text fed into it would give
  // known endpoints new slugs.
  EXPECT_EQ(endpoint_slug("http://localhost:8080"), "localhost-8080-a76d8c3e");
  EXPECT_EQ(endpoint_slug("https://localhost"), "localhost-7939af4c");

  // Only the scheme differs: the digest keeps them apart.
  std::string http = endpoint_slug("http://localhost");
  EXPECT_EQ(http.substr(0, 10), "localhost-");
  EXPECT_NE(http, endpoint_slug("https://localhost"));

  // Characters that do not fit become "-" one by one. For [::1]:8080 the bracket and two colons
  // give "---", then come "1", "-" for the closing bracket, "-8080" and the "-" before the digest.
  // The path of the first row does not show.
  const std::pair<const char*, const char*> shapes[] = {
      {"https://API.Velmor.ai/v1", "api.velmor.ai-"},
      {"http://[::1]:8080", "---1--8080-"},
      {"https://caf\xC3\xA9.example", "caf-.example-"},  // one "-" per non-ASCII character
      {"not a url/at:all", "not-a-url-at-all-"},        // no host: the whole text
  };
  for (const auto& [endpoint, prefix] : shapes) {
    std::string slug = endpoint_slug(endpoint);
    std::string p(prefix);
    // After the prefix come exactly eight hex digits: "---1--8080-" has 11 characters, so that
    // slug has 19.
    ASSERT_EQ(slug.size(), p.size() + 8) << endpoint << " -> " << slug;
    EXPECT_EQ(slug.substr(0, p.size()), p) << endpoint;
    EXPECT_EQ(slug.find_first_not_of("0123456789abcdef", p.size()), std::string::npos) << slug;
  }
}

TEST(EndpointSite, DefaultsFollowTheHost) {
  struct Case {
    const char* endpoint;
    const char* method;
    const char* prefix;
  };
  // The host must end in .cn, whatever its case or port: x.cn.example does not count, and
  // localhost falls to the other site's defaults.
  const Case cases[] = {
      {"https://x.cn:443", "email", "velmor_sk_cn_"},
      {"https://API.VELMOR.CN", "email", "velmor_sk_cn_"},
      {"x.cn", "email", "velmor_sk_cn_"},  // no host: the whole text decides
      {"http://localhost:8080", "google", "velmor_sk_ai_"},
      {"https://x.cn.example", "google", "velmor_sk_ai_"},
      {"https://api.velmor.ai", "google", "velmor_sk_ai_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_auth_method(c.endpoint), c.method) << c.endpoint;
    EXPECT_EQ(expected_key_prefix(c.endpoint), c.prefix) << c.endpoint;
  }
}

}  // namespace
}  // namespace velmor::config
