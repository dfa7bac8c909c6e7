#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// One scratch home folder per fuzzing process, removed at its exit; each
// input is written to a file in it before the reader under test opens it.
inline const std::filesystem::path& scratch_home() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-fuzz-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) std::abort();
      path = tmpl;
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

inline std::filesystem::path write_input(const char* name, const uint8_t* data, size_t size) {
  std::filesystem::path file = scratch_home() / name;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  return file;
}
