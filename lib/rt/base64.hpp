// Base64 (RFC 4648) in both alphabets. Encoding never pads; decoding is
// strict or lenient as each reader needs, so its rules are a parameter:
// key blobs, JOSE texts and record bytes each accept a different set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rt {

enum class Base64Alphabet {
  Standard,  // "+" and "/"
  Url,       // "-" and "_"
};

enum class Base64Padding {
  Required,  // whole four-character groups, "=" only as the last one or two
  Absent,    // no "=" at all
  Ignored,   // any run of trailing "=" is dropped before reading
};

struct Base64Rules {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  Base64Padding padding = Base64Padding::Required;
  // The bits the last letter carries beyond the last byte must be zero, so
  // that each byte string has one accepted spelling.
  bool zero_unused_bits = true;
  bool allow_empty = true;
};

// Appends `bytes` in `alphabet`, without padding.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes, Base64Alphabet alphabet);

inline std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  append_base64(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, alphabet);
  return out;
}

// Decodes into `out`, which holds at least text.size() * 3 / 4 bytes; the
// number of bytes written, or nothing when `text` breaks `rules`.
std::optional<std::size_t> decode_base64_into(std::string_view text, const Base64Rules& rules, std::uint8_t* out);

// `Bytes` is a contiguous container of bytes (std::string, a byte vector).
template <class Bytes>
std::optional<Bytes> decode_base64(std::string_view text, const Base64Rules& rules) {
  Bytes out;
  out.resize(text.size() / 4 * 3 + 3);
  const auto size = decode_base64_into(text, rules, reinterpret_cast<std::uint8_t*>(out.data()));
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

}  // namespace rt
