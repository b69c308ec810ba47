// Strict base64 (RFC 4648, standard alphabet) for key blobs: the text is
// whole four-character groups, "=" appears only as the last one or two
// characters, the bits that padding leaves unused are zero, and nothing
// else (no white space, no line breaks, no URL-safe letters) is allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sshkey {

// The decoded bytes, or nothing when `text` is empty or breaks a rule above.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace sshkey
