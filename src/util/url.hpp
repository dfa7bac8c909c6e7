#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Letters, digits and "-._~": what no URL part needs escaped.
bool is_unreserved(char c);

// The text with every byte that `keep` refuses written as %XX (upper-case
// hex); with Plus::kSpace a space is written as "+" (query strings and form
// bodies; `keep` must then refuse "+").
std::string percent_escape(std::string_view s, bool (*keep)(char), Plus plus = Plus::kKeep);

// Whether the text holds a control character (below 0x20, or 0x7F).
bool has_control(std::string_view s);
// Whether every "%" in the text starts a two-digit hexadecimal escape.
bool valid_percent_escapes(std::string_view s);

// Where the user information of a proxy setting ends.
enum class UserinfoEnd {
  // At the last "@": a proxy has no path, and a password written as typed
  // may hold "/", "?", "#" or "@".
  kLastAt,
  // At the last "@" before the first "/", "?" or "#", as in a URL.
  kUrl,
};

// A proxy setting as the environment holds it ("http://user:pw@host:3128",
// "user:pw@host:3128", "socks5://[::1]:1080"), split without decoding
// anything. The views point into the text given.
struct ProxyText {
  std::string_view scheme;  // before the first "://", as written
  bool has_scheme = false;
  std::string_view userinfo;
  bool has_userinfo = false;
  std::string_view address;  // what follows the user information: host, port and anything after

  // The host in lower case, without brackets or port, and without whatever
  // follows a "/", "?" or "#"; empty when a "[" is not closed.
  std::string host() const;
};
ProxyText split_proxy(std::string_view text, UserinfoEnd end = UserinfoEnd::kLastAt);

// The entries of a no-proxy list ("localhost, .example.com,10.0.0.0/8"):
// split at commas, trimmed, in lower case; empty entries dropped.
std::vector<std::string> no_proxy_entries(std::string_view list);

}  // namespace velmor::util
