#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::util {

// A URL split into its parts. The scheme is lower case; the host is decoded
// and written without the brackets of an IPv6 literal; the port is the
// digits after the host's colon (empty when absent). The user information,
// path, query and fragment keep the percent-escapes they were written with.
// A URL with a scheme but without "//" and a path not starting with "/"
// (mailto:x@y) keeps that rest in `path`.
struct Url {
  std::string scheme;
  std::string userinfo;
  std::string host;
  std::string port;
  std::string path;
  std::string raw_query;
  std::string fragment;
  bool has_userinfo = false;  // an "@" was present, even with nothing before it

  // "host", "host:port", "[::1]:8080": the host as it appears in the URL,
  // not escaped.
  std::string hostname_with_port() const;
  // The port written, else the scheme's default (80 for http, 443 for
  // https); 0 when there is neither or the written one is above 65535.
  int port_number() const;
  // The URL written back as text, escaping what must be escaped.
  std::string to_string() const;
};

// Parses an absolute URL ("https://user@host:8080/p?q#f") or a reference
// without a scheme ("//host/p", "/p", "p"). Nothing when the text holds a
// control character, an invalid percent-escape (query excepted), a port that
// is not all digits, a character a host cannot hold, brackets that do not
// hold exactly an IPv6 address (with an optional "%25" zone), or a colon in
// the first segment of a reference without a scheme.
std::optional<Url> parse_url(std::string_view text);

// How a percent-decoder reads "+": as itself (URL parts) or as a space
// (query strings and form bodies).
enum class Plus { kKeep, kSpace };

// The text with every %XX escape decoded (a parsed URL's path, a query
// value); a "%" without two hexadecimal digits after it stays as it is.
std::string unescape(std::string_view s, Plus plus = Plus::kKeep);

}  // namespace velmor::util
