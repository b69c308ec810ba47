/*
 * Parses one OpenSSH public-key line into a PublicKey, or a ParseError naming the first rule it
 * breaks. parse_openssh_public_key splits the line at spaces, classifies the name against the
 * known_names table or the local@domain extension form, and decodes the blob with the strict
 * base64 decoder. For a known algorithm, check_blob walks the blob with a WireReader: the inner
 * name first, then the fields that check_fields picks for the algorithm, then a check that nothing
 * is left over.
 */
#include "sshkey/public_key.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "rt/try.hpp"
#include "sshkey/base64.hpp"

namespace sshkey {

namespace {

using Bytes = std::span<const std::uint8_t>;

// One row of the two-way map between Algorithm values and their wire names.
struct KnownName {
  Algorithm algorithm;
  std::string_view name;
};

// Each known algorithm has one row, so both lookups find at most one match; Algorithm::unknown has
// no row.
constexpr std::array<KnownName, 8> known_names{{
    {Algorithm::ed25519, "ssh-ed25519"},
    {Algorithm::rsa, "ssh-rsa"},
    {Algorithm::dss, "ssh-dss"},
    {Algorithm::ecdsa_nistp256, "ecdsa-sha2-nistp256"},
    {Algorithm::ecdsa_nistp384, "ecdsa-sha2-nistp384"},
    {Algorithm::ecdsa_nistp521, "ecdsa-sha2-nistp521"},
    {Algorithm::sk_ed25519, "sk-ssh-ed25519@openssh.com"},
    {Algorithm::sk_ecdsa_nistp256, "sk-ecdsa-sha2-nistp256@openssh.com"},
}};

// RFC 4251 caps algorithm names at 64 characters.
constexpr std::size_t max_name_length = 64;
// An Ed25519 public key is a 32-byte string in the blob; only its length is checked.
constexpr std::size_t ed25519_key_length = 32;

std::unexpected<ParseError> failure(std::string message) {
  return std::unexpected<ParseError>(ParseError{std::move(message)});
}

// Reads the SSH wire encoding (RFC 4251 section 5) from a blob, never past
// its end: every read either yields a whole field or nothing.
class WireReader {
 public:
  explicit WireReader(Bytes data) : rest_(data) {}

  // A uint32 length followed by that many bytes.
  std::optional<Bytes> string() {
    // Example: the prefix 00 00 01 00 gives a length of 256, all of which must remain; comparing
    // against rest_.size() stops a claimed length of up to 2^32 - 1 from reading past the end.
    if (rest_.size() < 4) return std::nullopt;
    const std::size_t length = (std::size_t{rest_[0]} << 24) | (std::size_t{rest_[1]} << 16) |
                               (std::size_t{rest_[2]} << 8) | std::size_t{rest_[3]};
    // After a failed read the length prefix stays consumed; every caller stops at the first
    // failure, so the reader is not used again.
    rest_ = rest_.subspan(4);
    if (rest_.size() < length) return std::nullopt;
    const Bytes field = rest_.first(length);
    rest_ = rest_.subspan(length);
    return field;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  Bytes rest_;
};

bool equals(Bytes bytes, std::string_view text) {
  if (bytes.size() != text.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

// A positive mpint in its one correct encoding: not empty (zero), sign bit
// clear, and no leading zero byte unless the next byte needs it.
bool is_positive_mpint(Bytes value) {
  // Examples: {0x00, 0x80} passes, because 0x80 alone would read as negative; {0x00, 0x7F} fails,
  // having a needless leading zero; {0x80} fails as negative; an empty string fails as zero.
  if (value.empty() || (value[0] & 0x80) != 0) return false;
  return value[0] != 0 || (value.size() > 1 && (value[1] & 0x80) != 0);
}

bool is_name_character(char c) { return c > ' ' && c <= '~' && c != ','; }

// Letters, digits and hyphens, dot-separated labels of 1 to 63 characters
// that neither start nor end with a hyphen.
bool is_domain(std::string_view domain) {
  if (domain.empty()) return false;
  std::size_t label_start = 0;
  while (true) {
    // Each pass takes one label up to the next dot; a leading, trailing or doubled dot gives an
    // empty label and fails, as in "example..com".
    const std::size_t dot = domain.find('.', label_start);
    const std::string_view label =
        domain.substr(label_start, dot == std::string_view::npos ? std::string_view::npos : dot - label_start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    label_start = dot + 1;
  }
}

std::expected<Algorithm, ParseError> classify_name(std::string_view name) {
  if (name.empty()) return failure("missing algorithm name");
  if (name.size() > max_name_length) return failure("algorithm name too long");
  for (char c : name) {
    if (!is_name_character(c)) return failure("invalid character in algorithm name");
  }
  // Exact names are tried before the extension form, so the two sk- names, which contain an '@',
  // classify as known algorithms.
  for (const KnownName& known : known_names) {
    if (known.name == name) return known.algorithm;
  }
  const std::size_t at = name.find('@');
  if (at == std::string_view::npos) return failure("unrecognised algorithm name");
  const std::string_view local = name.substr(0, at);
  const std::string_view domain = name.substr(at + 1);
  if (local.empty() || domain.find('@') != std::string_view::npos || !is_domain(domain)) {
    return failure("malformed extension algorithm name");
  }
  return Algorithm::unknown;
}

// An uncompressed point (0x04, X, Y) on a curve with `field_bytes` long coordinates.
bool is_uncompressed_point(Bytes point, std::size_t field_bytes) {
  // The length is 1 + 2 * field_bytes: 65 bytes for nistp256, 97 for nistp384, 133 for nistp521.
  // Only the length and the 0x04 prefix are checked.
  return point.size() == 1 + 2 * field_bytes && point[0] == 0x04;
}

std::expected<void, ParseError> check_ecdsa(WireReader& reader, std::string_view curve,
                                            std::size_t field_bytes) {
  // The curve string must match the one the algorithm name implies, so a nistp256 name with a
  // nistp384 blob fails.
  const auto curve_field = reader.string();
  if (!curve_field) return failure("truncated key blob");
  if (!equals(*curve_field, curve)) return failure("key blob names a different curve");
  const auto point = reader.string();
  if (!point) return failure("truncated key blob");
  if (!is_uncompressed_point(*point, field_bytes)) return failure("invalid curve point in key blob");
  return {};
}

std::expected<void, ParseError> check_ed25519(WireReader& reader) {
  const auto key = reader.string();
  if (!key) return failure("truncated key blob");
  if (key->size() != ed25519_key_length) return failure("invalid Ed25519 key length in key blob");
  return {};
}

std::expected<void, ParseError> check_mpints(WireReader& reader, int count) {
  for (int i = 0; i < count; ++i) {
    const auto value = reader.string();
    if (!value) return failure("truncated key blob");
    if (!is_positive_mpint(*value)) return failure("invalid integer in key blob");
  }
  return {};
}

// Security keys add the application string (for example "ssh:") after the key.
std::expected<void, ParseError> check_application(WireReader& reader) {
  if (!reader.string()) return failure("truncated key blob");
  return {};
}

std::expected<void, ParseError> check_fields(WireReader& reader, Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::ed25519:
      return check_ed25519(reader);
    case Algorithm::rsa:
      return check_mpints(reader, 2);  // e, n
    case Algorithm::dss:
      return check_mpints(reader, 4);  // p, q, g, y
    case Algorithm::ecdsa_nistp256:
      return check_ecdsa(reader, "nistp256", 32);
    case Algorithm::ecdsa_nistp384:
      return check_ecdsa(reader, "nistp384", 48);
    case Algorithm::ecdsa_nistp521:
      return check_ecdsa(reader, "nistp521", 66);
    case Algorithm::sk_ed25519:
      if (auto key = check_ed25519(reader); !key) return key;
      return check_application(reader);
    case Algorithm::sk_ecdsa_nistp256:
      if (auto key = check_ecdsa(reader, "nistp256", 32); !key) return key;
      return check_application(reader);
    // Not reached from check_blob, which returns before reading when the algorithm is unknown.
    case Algorithm::unknown:
      break;
  }
  return {};
}

// Known algorithms: the blob must start with the line's own name, hold the
// fields of that algorithm and nothing after them.
std::expected<void, ParseError> check_blob(Bytes blob, Algorithm algorithm, std::string_view name) {
  // The blob of an extension algorithm is not inspected: any decodable base64 is accepted.
  if (algorithm == Algorithm::unknown) return {};
  WireReader reader(blob);
  const auto inner_name = reader.string();
  if (!inner_name) return failure("truncated key blob");
  if (!equals(*inner_name, name)) return failure("key blob names a different algorithm");
  if (auto checked = check_fields(reader, algorithm); !checked) return checked;
  // Checking the end makes the encoding exact: a valid key followed by any extra bytes fails.
  if (!reader.at_end()) return failure("trailing bytes in key blob");
  return {};
}

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) {
  for (const KnownName& known : known_names) {
    if (known.algorithm == algorithm) return known.name;
  }
  return {};
}

std::expected<PublicKey, ParseError> parse_openssh_public_key(std::string_view line) {
  if (line.empty()) return failure("empty key text");
  // Refuses CR or LF anywhere, so a caller cannot pass several keys, or a line that still ends in
  // its newline.
  if (line.find_first_of("\r\n") != std::string_view::npos) return failure("key text spans several lines");

  // With no space, the whole line is taken as the name. It is classified first, so a bad name is
  // reported before a missing blob.
  const std::size_t name_end = line.find(' ');
  const std::string_view name = line.substr(0, name_end);
  auto algorithm = classify_name(name);
  RT_TRY(algorithm);
  if (name_end == std::string_view::npos) return failure("missing key blob");

  const std::string_view after_name = line.substr(name_end + 1);
  // The blob runs to the next single space, so "ssh-ed25519  AAAA" with two spaces gives an empty
  // blob text and fails.
  const std::size_t blob_end = after_name.find(' ');
  const std::string_view blob_text = after_name.substr(0, blob_end);
  if (blob_text.empty()) return failure("missing key blob");

  auto blob = decode_base64(blob_text);
  if (!blob) return failure("malformed base64 in key blob");
  RT_TRY(check_blob(*blob, *algorithm, name));

  PublicKey key;
  key.algorithm = *algorithm;
  key.name = std::string(name);
  key.blob = std::move(*blob);
  // The comment keeps everything after that space, further spaces included; with no space after
  // the blob it stays empty.
  if (blob_end != std::string_view::npos) key.comment = std::string(after_name.substr(blob_end + 1));
  return key;
}

}  // namespace sshkey
