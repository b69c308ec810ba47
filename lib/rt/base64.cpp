/*
 * Encodes bytes into base64 letters and decodes them back, both by moving bits through a small
 * buffer. Decoding first applies the padding rule to the end of the text. It then looks each
 * letter up in a 256-entry table, built at compile time for each alphabet, and gives nothing at
 * the first byte outside it. The caller's buffer receives one byte for every 8 bits gathered.
 */
#include "rt/base64.hpp"

#include <array>

namespace rt {
namespace {

constexpr std::string_view standard_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view letters_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Url ? url_letters : standard_letters;
}

// The six-bit value of each byte, -1 for anything outside the alphabet ("=" too).
constexpr std::array<std::int8_t, 256> make_decode_table(std::string_view letters) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    table[static_cast<unsigned char>(letters[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto standard_table = make_decode_table(standard_letters);
constexpr auto url_table = make_decode_table(url_letters);

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes, Base64Alphabet alphabet) {
  const std::string_view letters = letters_of(alphabet);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    // Only the low `bits` bits are still unread; older ones shift off the top and are never read.
    // For the single byte 77, this emits letter 19 with 2 bits left, then the tail shifts those up
    // into letter 16, giving "TQ".
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(letters[(buffer >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(letters[(buffer << (6 - bits)) & 0x3f]);
}

std::optional<std::size_t> decode_base64_into(std::string_view text, const Base64Rules& rules, std::uint8_t* out) {
  if (text.empty()) return rules.allow_empty ? std::optional<std::size_t>(0) : std::nullopt;
  switch (rules.padding) {
    case Base64Padding::Required:
      if (text.size() % 4 != 0) return std::nullopt;
      // At most two: a third "=" is left among the letters and refused there.
      if (text.back() == '=') text.remove_suffix(text[text.size() - 2] == '=' ? 2 : 1);
      break;
    case Base64Padding::Absent:
      break;
    case Base64Padding::Ignored:
      while (text.ends_with('=')) text.remove_suffix(1);
      break;
  }
  // A single leftover letter cannot carry a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;

  const auto& table = rules.alphabet == Base64Alphabet::Url ? url_table : standard_table;
  std::size_t size = 0;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[size++] = static_cast<std::uint8_t>(buffer >> bits);
      // Clears the bits just written out, so that only unconsumed bits reach the zero_unused_bits
      // check: "TQ" leaves 0 and is accepted, while "TR" leaves 1 and is refused.
      buffer &= (1u << bits) - 1;
    }
  }
  if (rules.zero_unused_bits && buffer != 0) return std::nullopt;
  return size;
}

}  // namespace rt
