// Reads one file of the public AT Protocol syntax vectors from the shared test
// data: one value per line, "#" comments and blank lines left out, nothing
// trimmed (spaces are part of some cases).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace testing_vectors {

inline std::filesystem::path syntax_vector_dir() {
  return std::filesystem::path(PELLARIN_TESTDATA_DIR) / "atproto-syntax";
}

// Nothing when the vector folder is absent (the caller skips); a missing file
// inside a present folder is an empty list, which the caller's check reports.
inline std::optional<std::vector<std::string>> read_syntax_vectors(const std::string& name) {
  if (!std::filesystem::is_directory(syntax_vector_dir())) return std::nullopt;
  std::ifstream in(syntax_vector_dir() / name, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace testing_vectors

// Skips the calling test when the shared vectors are not on this machine.
#define LOAD_SYNTAX_VECTORS(var, name)                                                       \
  const auto var##_loaded = testing_vectors::read_syntax_vectors(name);                     \
  if (!var##_loaded) {                                                                       \
    GTEST_SKIP() << "AT Protocol interop vectors not found at "                             \
                 << testing_vectors::syntax_vector_dir() << "; data-driven test skipped";   \
  }                                                                                          \
  const std::vector<std::string>& var = *var##_loaded;                                       \
  ASSERT_FALSE(var.empty()) << "no vectors read from " << name
