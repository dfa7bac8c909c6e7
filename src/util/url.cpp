/*
 * Parses URLs into a Url, writes them back as text, and takes proxy settings and no-proxy lists
 * apart. parse_url peels the text in a fixed order: fragment, scheme, query, then the authority
 * through parse_authority, which leaves the path. A Url holds its host decoded, but its userinfo,
 * path, query and fragment with their escapes as written. Url::to_string depends on that split: it
 * escapes the host afresh and lets "%" through in the path and fragment. split_proxy only cuts its
 * text and refuses nothing.
 */
#include "util/url.hpp"

#include <arpa/inet.h>

#include <cstdint>

#include "util/strings.hpp"

namespace velmor::util {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// True for an empty text too, so "host:" parses, with an empty port.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A registered name: ASCII letters, digits and the characters a host may
// hold as they are; UTF-8 bytes raw or escaped (%80 and up, decoded).
std::optional<std::string> parse_reg_name(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      // Only escapes of 0x80 and up are taken: "%C3%A9" gives the two bytes of "é", while "%41" is
      // refused. A bad digit is -1 and fails the same test.
      if (hi < 8 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (is_unreserved(c) || is_sub_delim(c) || static_cast<unsigned char>(c) >= 0x80) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The inside of "[...]": an IPv6 address, optionally with a zone
// ("%25en0", the zone unreserved characters and escapes). Nothing else goes
// in brackets: "[beef]" is no address, and reading it as the name "beef"
// would name another host.
std::optional<std::string> parse_ip_literal(std::string_view s) {
  std::string_view addr = s, zone;
  bool has_zone = false;
  // "fe80::1%25en0" splits into the address "fe80::1" and the zone "en0", and is returned as
  // "fe80::1%en0".
  if (auto z = s.find("%25"); z != std::string_view::npos) {
    addr = s.substr(0, z);
    zone = s.substr(z + 3);
    has_zone = true;
  }
  for (char c : addr) {
    if (hex_digit_value(c) < 0 && c != ':' && c != '.') return std::nullopt;
  }
  unsigned char bytes[16];
  if (::inet_pton(AF_INET6, std::string(addr).c_str(), bytes) != 1) return std::nullopt;
  if (!has_zone) return std::string(addr);
  if (zone.empty() || !valid_percent_escapes(zone)) return std::nullopt;
  for (char c : zone) {
    if (!is_unreserved(c) && c != '%') return std::nullopt;
  }
  std::string decoded = unescape(zone);
  // Checked after decoding, because "%0A" passes the character test above.
  if (has_control(decoded)) return std::nullopt;
  return std::string(addr) + "%" + decoded;
}

// Fills in userinfo, host and port. On false, `u` may already hold the userinfo, so the caller
// must drop it.
bool parse_authority(std::string_view authority, Url& u) {
  std::string_view hostport = authority;
  // The last "@" ends the userinfo, so in "a@b@host" the host is "host" and "a@b" goes in front.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info) {
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':' && c != '%' && c != '@') return false;
    }
    if (!valid_percent_escapes(info)) return false;
    u.userinfo = std::string(info);
    u.has_userinfo = true;
    hostport = authority.substr(at + 1);
  }

  std::string_view port_part;
  bool has_port = false;
  std::optional<std::string> host;
  // Brackets come first: the colons inside an IPv6 address must not be taken for the one before
  // the port.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = parse_ip_literal(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_part = after.substr(1);
      has_port = true;
    }
  } else {
    std::string_view name = hostport;
    // Splits at the last colon. In "a:b:80" the name left is "a:b", which parse_reg_name refuses
    // for its colon.
    if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
      name = hostport.substr(0, colon);
      port_part = hostport.substr(colon + 1);
      has_port = true;
    }
    host = parse_reg_name(name);
  }
  if (!host) return false;
  if (has_port && !all_digits(port_part)) return false;
  u.host = std::move(*host);
  u.port = std::string(port_part);
  return true;
}

// "%" is not kept: the host is stored decoded, so a "%" in it is a plain character and must be
// escaped.
bool keep_in_host(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }
bool keep_in_path(char c) {
  // "%" is kept because the path still holds its escapes; escaping again would turn "%20" into
  // "%2520".
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '%' || c == '[' ||
         c == ']';
}
bool keep_in_fragment(char c) { return keep_in_path(c) || c == '?'; }

}  // namespace

bool is_unreserved(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool has_control(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
    // as control characters.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool valid_percent_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hex_digit_value(s[i + 1]) < 0 || hex_digit_value(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// `keep` is asked first, so a space becomes "+" only if `keep` refuses it. With Plus::kSpace,
// `keep` should refuse "+" as well, or a real plus would read back as a space.
std::string percent_escape(std::string_view s, bool (*keep)(char), Plus plus) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keep(c)) {
      out += c;
    } else if (c == ' ' && plus == Plus::kSpace) {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string Url::hostname_with_port() const {
  // Among parsed hosts only an IPv6 address can hold a colon. Its zone is written decoded here,
  // unlike in to_string.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

// The port as a number, or the default of http and https when none is given. 0 stands for an
// unknown scheme and for a port over 65535. The port must hold only digits, as parse_authority
// ensures.
int Url::port_number() const {
  if (port.empty()) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
  }
  long value = 0;
  for (char c : port) {
    value = value * 10 + (c - '0');
    // Tested at each digit, so a very long port cannot overflow `value`.
    if (value > 65535) return 0;
  }
  return static_cast<int>(value);
}

std::string Url::to_string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  bool authority = !host.empty() || has_userinfo || !port.empty();
  // A form such as "mailto:a@b": a scheme, then text with no leading slash. It is written back
  // without escaping.
  bool opaque = !scheme.empty() && !authority && !path.empty() && path.front() != '/';
  if (opaque) {
    out += path;
  } else {
    if (!scheme.empty() || authority) {
      if (authority || !path.empty()) out += "//";
      if (has_userinfo) out += userinfo + "@";
      if (host.find(':') != std::string::npos) {
        // An IPv6 address; its zone, if any, escaped as an address zone must be.
        const size_t zone = host.find('%');
        out += "[" + host.substr(0, zone);
        if (zone != std::string::npos) out += "%25" + percent_escape(std::string_view(host).substr(zone + 1), is_unreserved);
        out += "]";
      } else {
        out += percent_escape(host, keep_in_host);
      }
      if (!port.empty()) out += ":" + port;
    }
    // Without this slash, the path would run into the host or port.
    if (!path.empty() && path.front() != '/' && authority) out += "/";
    // A relative reference whose first segment holds a colon would read back
    // as a scheme.
    if (out.empty()) {
      auto seg = path.substr(0, path.find('/'));
      if (seg.find(':') != std::string::npos) out += "./";
      // Nor may one start with "//", which would read back as a host.
      if (path.rfind("//", 0) == 0) out += "/.";
    }
    out += percent_escape(path, keep_in_path);
  }
  // A bare "?" or "#" is not written back, since an empty query or fragment looks the same as
  // none.
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + percent_escape(fragment, keep_in_fragment);
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  if (has_control(text)) return std::nullopt;
  Url u;
  std::string_view rest = text;

  // The fragment goes first because it may itself hold "?", "/" or ":", which the later steps
  // would otherwise split on.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view frag = rest.substr(hash + 1);
    if (!valid_percent_escapes(frag)) return std::nullopt;
    u.fragment = std::string(frag);
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_alpha(c)) continue;
    if ((is_digit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      for (char s : rest.substr(0, i)) {
        // Lower case, so that port_number can compare the scheme directly.
        u.scheme += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
      }
      rest = rest.substr(i + 1);
    }
    // Reached at the first character that cannot be in a scheme, or after the colon that ends one.
    // In "/a:b" the slash stops the search and no scheme is set.
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    // What follows the scheme has no leading slash, so it is all kept as the path, with no check
    // of its escapes.
    if (!u.scheme.empty()) {
      u.path = std::string(rest);
      return u;
    }
    // With no scheme found, a colon in the first segment is ambiguous: "1a:b" is refused, "./1a:b"
    // is not.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  bool three_slashes = rest.substr(0, 3) == "///";
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || !three_slashes)) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!parse_authority(authority, u)) return std::nullopt;
  }

  if (!valid_percent_escapes(rest)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

// One pass over the text, so "%2541" becomes "%41" and is not decoded again. A malformed escape
// stays as written: "100%" is unchanged.
std::string unescape(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == Plus::kSpace) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

ProxyText split_proxy(std::string_view text, UserinfoEnd end) {
  ProxyText p;
  std::string_view rest = text;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    p.scheme = text.substr(0, sep);
    p.has_scheme = true;
    rest = text.substr(sep + 3);
  }
  std::string_view searched = rest;
  // With kUrl an "@" counts only before the first "/", "?" or "#"; otherwise the last one anywhere
  // does. In "u:p/w@h:1", kUrl finds no userinfo, and the other way it is "u:p/w".
  if (end == UserinfoEnd::kUrl) searched = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = searched.rfind('@'); at != std::string_view::npos) {
    p.userinfo = rest.substr(0, at);
    p.has_userinfo = true;
    rest.remove_prefix(at + 1);
  }
  p.address = rest;
  return p;
}

// The host in lower case without brackets or port: "[::1]:3128" gives "::1". An unclosed bracket
// gives an empty string.
std::string ProxyText::host() const {
  std::string_view h = address.substr(0, address.find_first_of("/?#"));
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string_view::npos ? std::string() : to_lower(h.substr(1, close - 1));
  }
  return to_lower(h.substr(0, h.find(':')));
}

std::vector<std::string> no_proxy_entries(std::string_view list) {
  std::vector<std::string> entries;
  size_t start = 0;
  // "<=" lets the piece after the last comma be read; the next start is then past the end and
  // stops the loop. "a, ,B" gives "a" and "b", as blank entries are dropped.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = to_lower(trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace velmor::util
