#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::emulator {

// Small but valid media files, their look derived from the seed so that
// every task gets its own bytes and the same task always the same ones.
std::string make_png(std::string_view seed);
std::string make_wav(std::string_view seed);
std::string make_mp4(std::string_view seed);

// The file extension of a task's artifact: ".png", ".mp4" or ".wav".
std::string artifact_extension(std::string_view cli_type);

// The bulk artifact: the byte at offset i is i mod 251, so a reader can
// check any slice without the emulator holding the whole file.
void fill_pattern(uint64_t offset, char* out, size_t length);

}  // namespace velmor::emulator
