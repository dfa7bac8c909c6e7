/*
 * Provides the emulator's hashes, base64 and hex forms, URL and form coding, time conversion and
 * small text tests. Public functions share private workers: digest() serves both plain hashes, and
 * encode64 and decode64 serve both base64 alphabets through a flag. Binary results travel in
 * std::string and may hold zero bytes, so their length must be taken from size(). The functions
 * keep no state between calls, and a failing OpenSSL call throws.
 */
#include "encoding.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace velmor::emulator {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  // The buffer fits the largest digest OpenSSL has; len then says how much was used, 32 bytes for
  // SHA-256 and 16 for MD5.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode64(std::string_view data, bool url) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast matters because a negative char would spread its sign bits over the other two bytes
  // of the group.
  auto at = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Adding to i and not subtracting from size() keeps inputs shorter than two bytes from wrapping
  // the unsigned size.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two give three. The byte f (0x66) splits into 25
    // and 32, so the result is Zg== in the standard form and Zg in the URL form, which has no
    // padding.
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (rest == 2) out += kB64[(v >> 6) & 63];
    if (!url) out.append(rest == 1 ? "==" : "=");
  }
  if (url) {
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
  }
  return out;
}

// Undoes encode64 for the same flag. A character outside the chosen alphabet gives nullopt;
// padding ends the standard form but is refused in the URL form.
std::optional<std::string> decode64(std::string_view text, bool url) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == (url ? '-' : '+')) v = 62;
    else if (c == (url ? '_' : '/')) v = 63;
    else if (c == '=' && !url) break;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Six bits come in per character and a byte leaves once eight are there. Zg brings 12 bits:
    // the first 8 give 0x66 and the last 4 are filler that is dropped. Old bits may run off the
    // top of acc, since only the low ones are read.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string md5_hex(std::string_view data) { return to_hex(digest(EVP_md5(), data)); }

// Returns the 32 raw bytes; a caller that needs text has to encode them.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len)) {
    throw std::runtime_error("hmac failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string base64url(std::string_view data) { return encode64(data, true); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode64(text, true); }
std::string base64(std::string_view data) { return encode64(data, false); }
std::optional<std::string> base64_decode(std::string_view text) { return decode64(text, false); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // The loop visits each byte and gathers the differences, so its time does not tell where the
  // first mismatch lies. Only a difference in length returns early.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Works on bytes, so a two-byte UTF-8 letter becomes two escapes. A space turns into %20 and not a
// plus sign, and parse_form reads both back as a space.
std::string url_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  // A percent sign without two hex digits after it is kept as it stands, which also keeps stoi
  // from ever seeing text it would throw on.
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // At pos == size() the part is merely empty and gets skipped, as are the gaps between doubled
  // separators: a=1&&b gives a with 1 and b with an empty value. Order and repeated names are
  // kept.
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view part = text.substr(pos, amp - pos);
    if (!part.empty()) {
      // The split comes before decoding, so an escaped & or = stays inside its value. Only the
      // first = separates, and a=b=c gives the value b=c.
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode(part), "");
      else out.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return out;
}

std::string rfc3339(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r writes into the local tm, where gmtime would use a buffer shared by all threads.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t unix_seconds(Clock::time_point t) {
  // The cast cuts towards zero, so 1.5 seconds before 1970 give -1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point from_unix_seconds(int64_t s) { return Clock::time_point(std::chrono::seconds(s)); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both sides are lowered first, so either may be in mixed case. An empty needle is found in every
// text.
bool contains_ci(std::string_view text, std::string_view needle) {
  return to_lower(text).find(to_lower(needle)) != std::string::npos;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace velmor::emulator
