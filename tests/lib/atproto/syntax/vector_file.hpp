// Reads one file of the public AT Protocol syntax vectors kept in tests/data:
// one value per line, "#" comments and blank lines left out, nothing trimmed
// (spaces are part of some cases).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace testing_vectors {

inline std::filesystem::path syntax_vector_path(const std::string& name) {
  return std::filesystem::path(PELLARIN_TESTDATA_DIR) / "atproto-syntax" / name;
}

// Nothing when the file cannot be opened. The vectors belong to the
// repository, so the caller fails instead of skipping.
inline std::optional<std::vector<std::string>> read_syntax_vectors(const std::string& name) {
  std::ifstream in(syntax_vector_path(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace testing_vectors

// Fails the calling test when the file is missing or holds no case.
#define LOAD_SYNTAX_VECTORS(var, name)                                                      \
  const auto var##_loaded = testing_vectors::read_syntax_vectors(name);                    \
  ASSERT_TRUE(var##_loaded.has_value())                                                     \
      << "cannot read " << testing_vectors::syntax_vector_path(name);                       \
  const std::vector<std::string>& var = *var##_loaded;                                      \
  ASSERT_FALSE(var.empty()) << "no vectors read from " << name
