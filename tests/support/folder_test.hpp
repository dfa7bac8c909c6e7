#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/velmor.hpp"

namespace velmor::testing {

// A fresh temporary folder for each test, a home folder path inside it (not
// created), and the file helpers under the short names the file-layer tests
// use.
class FolderTest : public ::testing::Test {
 protected:
  using TempDir = testing::TempDir;
  static constexpr auto error_of = testing::error_of;
  static constexpr auto read_file = testing::read_file;
  static constexpr auto temp_files_in = testing::temp_files_in;
  static constexpr auto write_plain = testing::write_file;
  static constexpr auto mode_of = testing::file_mode;

  TempDir tmp_;
  std::filesystem::path home_ = tmp_.path() / "home";
};

}  // namespace velmor::testing
