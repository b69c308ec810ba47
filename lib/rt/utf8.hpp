// Checking UTF-8 strictly: command-line words, typed passwords, records,
// keys and JSON strings must all be well-formed UTF-8. Also the trimming of
// Unicode white space, and the escaping that makes text from outside safe to
// show on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rt {

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or
// 0 when there is none: overlong forms, surrogates, values above U+10FFFF and
// cut-off sequences all fail. `text` must not be empty.
inline std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

inline bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    // Skip ASCII quickly: it is nearly all of what records hold.
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// The code point of the well-formed sequence of `length` bytes (as
// utf8_sequence_length gives it) at the start of `sequence`.
inline char32_t utf8_code_point(std::string_view sequence, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  if (length == 1) return byte(0);
  char32_t c = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
  return c;
}

// Unicode's White_Space property.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without the Unicode White_Space characters at either end (TAB to
// CR, space, NEL, no-break space, the other Unicode spaces, the line and
// paragraph separators). `text` must be UTF-8.
inline std::string_view trim_whitespace(std::string_view text) {
  const auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    if (length == 0 || !is_white_space(utf8_code_point(text, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    std::string_view last = text.substr(start);
    std::size_t length = utf8_sequence_length(last);
    if (length != last.size() || !is_white_space(utf8_code_point(last, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

// `text` with every byte a terminal would act on written as "\x" and two
// lower-case hex digits: C0 controls other than newline and tab, DEL, both
// bytes of a C1 control (U+0080..U+009F), and a byte 0x80..0x9F outside any
// well-formed sequence, which an 8-bit terminal reads as C1. Every other byte
// is kept, a backslash and invalid bytes from 0xA0 up included.
inline std::string escape_control_characters(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
  };
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
      if ((lead < 0x20 && lead != '\n' && lead != '\t') || lead == 0x7F) {
        escape(lead);
      } else {
        out += static_cast<char>(lead);
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      if (lead <= 0x9F) {
        escape(lead);
      } else {
        out += static_cast<char>(lead);
      }
      text.remove_prefix(1);
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    if (lead == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      escape(lead);
      escape(static_cast<unsigned char>(text[1]));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace rt
