// Answers that a hostile server could send: JSON texts just under the HTTP
// client's 8 MiB answer limit, made of the smallest values ("0", "\"\"", a
// one-letter member), which cost far more once decoded than their size.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "atproto/http_client.hpp"

namespace pellarin::test_support {

// `head`, then item(0), item(1), ... separated by commas, then `tail`: as many
// items as fit in `size` bytes in all.
template <std::invocable<std::size_t> Item>
std::string filled_json(std::string_view head, Item item, std::string_view tail,
                        std::size_t size = atproto::max_answer_body_size) {
  std::string text(head);
  text.reserve(size);
  for (std::size_t n = 0;; ++n) {
    const std::string next = item(n);
    const std::size_t comma = n == 0 ? 0 : 1;
    if (text.size() + comma + next.size() + tail.size() > size) break;
    if (comma) text += ',';
    text += next;
  }
  text += tail;
  return text;
}

// The same with one item over and over.
inline std::string filled_json(std::string_view head, std::string_view item, std::string_view tail,
                               std::size_t size = atproto::max_answer_body_size) {
  return filled_json(head, [item](std::size_t) { return std::string(item); }, tail, size);
}

// The member "a":0, "b":0, ..., "ba":0, ... for each n: distinct and short.
inline std::string zero_member(std::size_t n) {
  std::string name;
  do {
    name.insert(name.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n > 0);
  return '"' + name + "\":0";
}

}  // namespace pellarin::test_support
