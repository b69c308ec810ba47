// A folder of its own for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace oauth_test {

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place and creates the folder, so the pattern must be a writable
  // string; a failure throws, failing the test that builds it.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "oauth-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Not copyable, so only one object ever removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

using pellarin::test_support::read_file;
using pellarin::test_support::write_file;

}  // namespace oauth_test
