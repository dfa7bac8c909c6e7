/*
 * Builds tiny PNG, WAV and MP4 files byte by byte, without a codec or compressor, and fills
 * buffers with a pattern for bulk downloads. The small helpers append integers in the byte order
 * each format wants and wrap data into chunks or boxes. A payload is built first, because its
 * length, and in PNG its checksum, are computed from the finished bytes. What varies comes from
 * the SHA-256 of the seed, so equal seeds give equal files.
 */
#include "artifacts.hpp"

#include <array>
#include <cmath>
#include <numbers>

#include "encoding.hpp"

namespace velmor::emulator {
namespace {

void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void put_le16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put_le32(std::string& out, uint32_t v) {
  for (int s = 0; s <= 24; s += 8) out += static_cast<char>((v >> s) & 0xff);
}

// The table is built once, on the first call, and then takes the input a byte at a time. The
// register starts inverted and is inverted again at the end, so empty input gives 0.
uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Reducing at each step keeps both sums below 65521, so each fits its 16-bit half of the result.
// Empty input gives 1; the single byte 97 gives a = b = 98, or 0x00620062.
uint32_t adler32(std::string_view data) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// A zlib stream made of stored blocks: valid without a compressor.
std::string zlib_stored(std::string_view raw) {
  // Read as one big-endian number the header is 0x7801 = 30721 = 31 * 991; zlib readers reject a
  // header that is not a multiple of 31.
  std::string out("\x78\x01", 2);
  size_t pos = 0;
  // The body runs at least once, so empty input still gets the final block a reader needs to see
  // the end.
  do {
    // A stored block has a 16-bit length, so longer input is split. The 12352 bytes of make_png
    // fit into one block.
    size_t n = std::min<size_t>(raw.size() - pos, 65535);
    bool last = pos + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    put_le16(out, static_cast<uint16_t>(n));
    // The length is repeated with its bits flipped as a check: 0x3040 is followed by 0xcfbf.
    put_le16(out, static_cast<uint16_t>(~n & 0xffff));
    out.append(raw.substr(pos, n));
    pos += n;
  } while (pos < raw.size());
  // The checksum covers the raw bytes without the block headers, and is big-endian although the
  // block lengths are little-endian.
  put_be32(out, adler32(raw));
  return out;
}

// The length counts the data alone, while the checksum covers the type as well, so an empty IEND
// still has a checksum over its four letters.
void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put_be32(out, crc32(body));
}

// The size includes its own 8 header bytes, so the empty mdat box says 8.
std::string box(std::string_view type, std::string_view payload) {
  std::string out;
  put_be32(out, static_cast<uint32_t>(8 + payload.size()));
  out.append(type);
  out.append(payload);
  return out;
}

}  // namespace

std::string make_png(std::string_view seed) {
  constexpr uint32_t kSide = 64;
  std::string digest = sha256(seed);
  auto tint = [&](size_t i) { return static_cast<unsigned char>(digest[i]); };
  std::string raw;
  // Each row is one filter byte and 64 * 3 colour bytes: 64 * 193 = 12352 in all.
  raw.reserve(kSide * (kSide * 3 + 1));
  for (uint32_t y = 0; y < kSide; ++y) {
    raw += '\0';  // filter: none
    for (uint32_t x = 0; x < kSide; ++x) {
      raw += static_cast<char>((tint(0) + x * 4) & 0xff);
      raw += static_cast<char>((tint(1) + y * 4) & 0xff);
      raw += static_cast<char>((tint(2) + (x ^ y) * 2) & 0xff);
    }
  }
  std::string ihdr;
  put_be32(ihdr, kSide);
  put_be32(ihdr, kSide);
  // The explicit length is needed because the literal holds zero bytes, which would otherwise end
  // it early.
  ihdr.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", zlib_stored(raw));
  png_chunk(out, "IEND", "");
  return out;
}

std::string make_wav(std::string_view seed) {
  constexpr uint32_t kRate = 16000;
  constexpr uint32_t kSamples = kRate / 2;
  // The first digest byte picks the pitch, from 220 Hz to 220 + 255 * 2 = 730 Hz.
  double freq = 220.0 + static_cast<unsigned char>(sha256(seed)[0]) * 2.0;
  std::string pcm;
  pcm.reserve(kSamples * 2);
  for (uint32_t i = 0; i < kSamples; ++i) {
    double v = std::sin(2.0 * std::numbers::pi * freq * i / kRate) * 8000.0;
    // The peak of 8000 fits a signed 16-bit sample, and the cast to unsigned keeps the bits of
    // negative values.
    put_le16(pcm, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))));
  }
  std::string out("RIFF");
  // 36 is what follows this field before the samples: 4 for WAVE, 8 + 16 for the format chunk and
  // 8 for the data header. With 16000 bytes of samples it says 16036.
  put_le32(out, static_cast<uint32_t>(36 + pcm.size()));
  out.append("WAVEfmt ");
  put_le32(out, 16);
  put_le16(out, 1);  // PCM
  put_le16(out, 1);  // mono
  put_le32(out, kRate);
  put_le32(out, kRate * 2);
  put_le16(out, 2);
  put_le16(out, 16);
  out.append("data");
  put_le32(out, static_cast<uint32_t>(pcm.size()));
  out.append(pcm);
  return out;
}

// The result has a movie header but no tracks and no media data. The header fields have fixed
// widths and no names, so their order must stay; together they make 100 bytes.
std::string make_mp4(std::string_view seed) {
  std::string ftyp("isom");
  put_be32(ftyp, 0x200);
  ftyp.append("isomiso2mp41");

  std::string mvhd(4, '\0');  // version 0, no flags
  put_be32(mvhd, 0);          // creation time
  put_be32(mvhd, 0);          // modification time
  put_be32(mvhd, 1000);       // time scale
  put_be32(mvhd, 5000);       // duration: 5 s
  put_be32(mvhd, 0x00010000); // rate 1.0
  mvhd.append("\x01\x00", 2); // volume 1.0
  mvhd.append(10, '\0');
  // The identity matrix; its last entry has 30 fraction bits where the other ones have 16, so both
  // constants stand for 1.0.
  for (uint32_t m : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) put_be32(mvhd, m);
  mvhd.append(24, '\0');
  put_be32(mvhd, 1);  // next track id

  // The free box carries the seed digest so that two tasks differ.
  return box("ftyp", ftyp) + box("moov", box("mvhd", mvhd)) + box("free", sha256(seed)) +
         box("mdat", "");
}

std::string artifact_extension(std::string_view cli_type) {
  // Whatever is neither video nor audio is taken as an image.
  if (cli_type == "video") return ".mp4";
  if (cli_type == "audio") return ".wav";
  return ".png";
}

void fill_pattern(uint64_t offset, char* out, size_t length) {
  // Only the start needs a division; after that the counter wraps by itself. From offset 500 the
  // bytes are 249, 250, 0, 1, so slices fetched separately still join up.
  unsigned v = static_cast<unsigned>(offset % 251);
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<char>(v);
    if (++v == 251) v = 0;
  }
}

}  // namespace velmor::emulator
