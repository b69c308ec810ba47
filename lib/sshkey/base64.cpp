/*
 * Decodes an SSH key blob's base64 by handing the text to the shared rt decoder with one fixed set
 * of rules.
 */
#include "sshkey/base64.hpp"

#include "rt/base64.hpp"

namespace sshkey {

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Standard alphabet, required padding, zero unused bits, and empty text refused.
  static constexpr rt::Base64Rules key_blob{.alphabet = rt::Base64Alphabet::Standard,
                                            .padding = rt::Base64Padding::Required,
                                            .zero_unused_bits = true,
                                            .allow_empty = false};
  return rt::decode_base64<std::vector<std::uint8_t>>(text, key_blob);
}

}  // namespace sshkey
