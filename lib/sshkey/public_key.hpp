// sshkey: the OpenSSH one-line public-key parser. It reads one key in the
// form of an authorized_keys line or a .pub file: an algorithm name, one
// space, the base64 key blob, and optionally one space and a comment. For
// the algorithms it knows it checks the blob's wire structure; a name in
// the extension form "local@domain" is accepted as an unknown algorithm
// whose blob is only required to be valid base64.
//
// It is not: a private-key reader, an authorized_keys options parser, a
// certificate checker, or a cryptographic validator (it does not test that
// a curve point lies on its curve or that a modulus is sound). It does not
// trim: callers pass the line without surrounding white space.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sshkey {

enum class Algorithm {
  ed25519,            // "ssh-ed25519"
  rsa,                // "ssh-rsa"
  dss,                // "ssh-dss"
  ecdsa_nistp256,     // "ecdsa-sha2-nistp256"
  ecdsa_nistp384,     // "ecdsa-sha2-nistp384"
  ecdsa_nistp521,     // "ecdsa-sha2-nistp521"
  sk_ed25519,         // "sk-ssh-ed25519@openssh.com"
  sk_ecdsa_nistp256,  // "sk-ecdsa-sha2-nistp256@openssh.com"
  unknown,            // any other name of the form local@domain
};

// The wire name of a known algorithm; empty for Algorithm::unknown.
std::string_view algorithm_name(Algorithm algorithm);

struct PublicKey {
  Algorithm algorithm = Algorithm::unknown;
  // The name as written in the line (the only record of an unknown one).
  std::string name;
  // The decoded key blob.
  std::vector<std::uint8_t> blob;
  // Everything after the space that follows the blob; empty when absent.
  std::string comment;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct ParseError {
  std::string message;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Parses one public-key line. Never reads outside `line`, whatever it holds.
std::expected<PublicKey, ParseError> parse_openssh_public_key(std::string_view line);

}  // namespace sshkey
