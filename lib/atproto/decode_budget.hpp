// What reading one JSON answer from the network may build.
//
// An answer is at most 8 MiB (max_answer_body_size), but its cost once
// decoded depends on its shape: every value, however small its text ("0,"
// is two bytes), becomes a slot of tens of bytes, and containers grow by
// doubling. So every reader of a network answer (the data value builder with
// the listing it serves, and the JSON tree reader of the identity, login and
// OAuth answers) holds to the same two bounds:
// - nesting: at most max_data_depth (128) arrays and objects inside each
//   other, as the data value itself;
// - cost: the bytes the reader allocates for what it builds (value slots,
//   container storage as it grows, texts on the heap) add up to at most
//   max_decoded_size. Nothing is given back: a reader that stays under the
//   bound never held more than it, whatever it freed on the way;
// - one token: a lexer that buffers a token (and quotes it in its error
//   texts) buffers at most max_token_size of the answer at once, and what it
//   buffers is charged to the cost above.
// A reader that passes a bound stops at once and the answer is refused as
// one that cannot be decoded, with refusal(), token_refusal() or
// nesting_refusal() as cause.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace atproto {

// Above any answer the program reads (a page holds at most a hundred key
// records; ten thousand cost about 9 MiB), and small enough that an answer
// of tiny values stops before the process holds more than about 40 MB.
inline constexpr std::size_t max_decoded_size = std::size_t{12} << 20;

// The longest text of one token. The longest tokens real answers hold are
// access and refresh tokens (JWTs of a few KiB) and URLs; nothing comes near
// 64 KiB. A lexer's buffers, and an error text that quotes the token (six
// bytes for each control character), then stay a few hundred KiB at most.
inline constexpr std::size_t max_token_size = std::size_t{64} << 10;

class DecodeBudget {
 public:
  // Counts `bytes` the reader is about to hold; false when the total would
  // pass the limit, and the reader must stop.
  [[nodiscard]] bool charge(std::size_t bytes) {
    if (bytes > left_) {
      left_ = 0;
      return false;
    }
    left_ -= bytes;
    return true;
  }

  // Counts one allocation of `bytes` from the heap as the allocator takes it:
  // with its header, rounded up to 16 bytes, at least 32 (a 32-byte text
  // object takes 48).
  [[nodiscard]] bool charge_allocation(std::size_t bytes) {
    constexpr std::size_t header = sizeof(std::size_t);
    constexpr std::size_t smallest = 32;
    return charge(bytes < smallest - header ? smallest : (bytes + header + 15) & ~std::size_t{15});
  }

  // Room for one more item in `items`: when it is full, its storage doubles
  // as a vector's would, but the new storage is charged before it is taken.
  template <class Item>
  [[nodiscard]] bool make_room(std::vector<Item>& items) {
    if (items.size() < items.capacity()) return true;
    const std::size_t grown = items.empty() ? 4 : 2 * items.capacity();
    if (!charge_allocation(grown * sizeof(Item))) return false;
    items.reserve(grown);
    return true;
  }

  // Heap storage of a text, or nothing when it fits in the string itself.
  [[nodiscard]] bool charge_text(const std::string& text) {
    return text.capacity() <= short_text_capacity || charge_allocation(text.capacity() + 1);
  }

  // "answer too large once decoded (more than 12 MiB in memory)"
  static std::string refusal() {
    return "answer too large once decoded (more than " + std::to_string(max_decoded_size >> 20) +
           " MiB in memory)";
  }

  // "a token longer than 64 KiB"
  static std::string token_refusal() {
    return "a token longer than " + std::to_string(max_token_size >> 10) + " KiB";
  }

 private:
  static inline const std::size_t short_text_capacity = std::string().capacity();
  std::size_t left_ = max_decoded_size;
};

}  // namespace atproto
