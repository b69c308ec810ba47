// Small text helpers shared by the protocol code.
#pragma once

#include <cstddef>
#include <string>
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

// The most of one text from outside (a server's error body, message or header
// value) that a failure shows: enough for any message meant for people, and
// no more, so that a server cannot flood the user's terminal or sshd's log.
inline constexpr std::size_t max_shown_text = 4096;

// Where a text longer than `limit` bytes is cut: at `limit`, or before it so
// that no UTF-8 sequence is split. Only text[0, limit] is looked at.
inline std::size_t cut_point(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  // Back over continuation bytes (10xxxxxx) to the start of a sequence, at
  // most three: a longer run is no UTF-8, and is cut where it is.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;
  return cut;
}

// What stands in for the bytes of a text that are not shown.
inline std::string left_out_marker(std::size_t bytes) { return " [... " + std::to_string(bytes) + " bytes left out]"; }

// `text` itself when it is at most `limit` bytes long; else its first bytes
// (cut_point) and the marker that says how many were left out.
inline std::string shown_text(std::string_view text, std::size_t limit = max_shown_text) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t cut = cut_point(text, limit);
  return std::string(text.substr(0, cut)) + left_out_marker(text.size() - cut);
}

}  // namespace rt
