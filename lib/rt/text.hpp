// Small text helpers shared by the protocol code.
#pragma once

#include <cstddef>
#include <string_view>

namespace rt {

// ASCII-only case folding, as HTTP header names and auth schemes compare; no
// locale, so a byte above 0x7F only ever equals itself.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace rt
