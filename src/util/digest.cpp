/*
 * Hashes bytes with OpenSSL's one-shot EVP call and turns a leading part of the result into hex
 * text.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::util {

std::string sha256_prefix_hex(std::string_view data, std::size_t bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 digest failed");
  }
  // A count above the digest's length is clamped, so nothing past it is read.
  return hex_lower(digest, std::min<std::size_t>(bytes, len));
}

std::string sha256_hex(std::string_view data) { return sha256_prefix_hex(data, 32); }

}  // namespace velmor::util
