// The OpenSSH public-key parser on any bytes. A key that parses is written
// back in its one canonical form (name, base64 of the blob, comment), which
// must read back as the same key: the parser keeps everything it accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "sshkey/public_key.hpp"

namespace {

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(alphabet[(group >> shift) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text.push_back(alphabet[(group >> 18) & 63]);
    text.push_back(alphabet[(group >> 12) & 63]);
    text.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view ends where libFuzzer's buffer ends, so a read past the line is
  // an AddressSanitizer report.
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto key = sshkey::parse_openssh_public_key(line);
  if (!key) {
    fuzz::check(!key.error().message.empty(), "a refusal says why");
    return 0;
  }

  fuzz::check(!key->blob.empty(), "an accepted key has a blob");
  if (key->algorithm != sshkey::Algorithm::unknown) {
    fuzz::check(sshkey::algorithm_name(key->algorithm) == key->name, "a known algorithm keeps its own name");
  }

  std::string canonical = key->name + " " + encode_base64(key->blob);
  if (!key->comment.empty()) canonical += " " + key->comment;
  auto again = sshkey::parse_openssh_public_key(canonical);
  fuzz::check(again.has_value(), "the canonical form of an accepted key parses");
  fuzz::check(*again == *key, "the canonical form reads back as the same key");
  return 0;
}
