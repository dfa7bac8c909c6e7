#pragma once

#include <string>
#include <string_view>

namespace velmor::config {

struct Config;

// The message of every endpoint that cannot be used.
inline constexpr const char* kInvalidEndpoint = "endpoint must be an absolute http or https URL";

// The international site's URL, used when nothing else names an endpoint.
std::string builtin_default_endpoint();

// "ai" and "cn" (any case, blanks around ignored) stand for the two sites'
// URLs; any other text comes back unchanged.
std::string resolve_endpoint_alias(std::string_view text);
// The alias whose URL is exactly this endpoint, or empty.
std::string endpoint_alias_of(std::string_view endpoint_url);

// The canonical base URL: lower-case http(s) scheme and host, the port kept,
// no trailing "/", no user information, query or fragment; "https://" is
// assumed when the text has no "://". Throws util::Error(kInvalidEndpoint).
std::string normalize_endpoint(std::string_view text);

struct ResolvedEndpoint {
  std::string endpoint;
  std::string source;  // "--endpoint", "VELMOR_ENDPOINT", "config" or "built-in default"
};

// The endpoint of this run: the flag, then VELMOR_ENDPOINT, then the
// settings (may be null), then the built-in default; the first non-blank one
// is normalised, and when that fails the run fails (no later one is tried).
ResolvedEndpoint resolve_endpoint_with_source(std::string_view flag_value, std::string_view env_value,
                                              const Config* settings, std::string_view builtin_default);

// The file-name-safe name of an endpoint: its host and port with every
// other character as "-", then "-" and eight hex digits of the SHA-256 of
// the whole endpoint, so endpoints on one host stay apart.
std::string endpoint_slug(std::string_view endpoint_url);

// Per-site defaults by host: hosts under ".cn" sign in by "email" and issue
// keys starting "velmor_sk_cn_"; others "google" and "velmor_sk_ai_".
std::string infer_auth_method(std::string_view endpoint_url);
std::string expected_key_prefix(std::string_view endpoint_url);

}  // namespace velmor::config
