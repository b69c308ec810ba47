// The public-key parser on key lines that ssh-keygen makes at test time, on
// blobs assembled here for what ssh-keygen cannot make (security keys need a
// device) or must never make (broken structure), and on the line's text form.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sshkey/public_key.hpp"

// Passed to posix_spawnp so ssh-keygen runs with this process's environment.
extern char** environ;

namespace {

using sshkey::Algorithm;
using sshkey::parse_openssh_public_key;
using Bytes = std::vector<std::uint8_t>;

// Padded standard base64, written apart from the parser so generated key text can be compared and
// hand-built blobs turned into lines. Each three bytes become 24 bits split into four 6-bit
// indexes: bytes {1, 2, 3} give v = 0x010203 and "AQID".
std::string encode_base64(const Bytes& bytes) {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += {letters[v >> 18], letters[(v >> 12) & 63], letters[(v >> 6) & 63], letters[v & 63]};
  }
  // One leftover byte fills two characters plus "==", and two fill three plus "=". The spare low
  // bits stay zero, which the strict decoder requires, as the "AR==" row shows.
  if (bytes.size() - i == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += {letters[v >> 18], letters[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {letters[v >> 18], letters[(v >> 12) & 63], letters[(v >> 6) & 63], '='};
  }
  return out;
}

// Assembles a key blob in the SSH wire encoding.
class BlobBuilder {
 public:
  BlobBuilder& string(std::string_view text) { return string(Bytes(text.begin(), text.end())); }
  // A field is a big-endian 32-bit length followed by its bytes. So string("ssh:") appends 8
  // bytes: 0, 0, 0, 4, then the four characters.
  BlobBuilder& string(const Bytes& field) {
    put_u32(static_cast<std::uint32_t>(field.size()));
    bytes_.insert(bytes_.end(), field.begin(), field.end());
    return *this;
  }
  // Most significant byte first, as SSH wire integers are laid out.
  BlobBuilder& put_u32(std::uint32_t v) {
    bytes_.insert(bytes_.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  std::string base64() const { return encode_base64(bytes_); }

 private:
  Bytes bytes_;
};

// Every byte is rest except the first, which is first. So filled(65, 0x04) is 65 bytes beginning
// 0x04, and filled(0, x) stays empty.
Bytes filled(std::size_t size, std::uint8_t first, std::uint8_t rest = 0x5a) {
  Bytes out(size, rest);
  if (size > 0) out[0] = first;
  return out;
}

// One space after the name, and " comment" only when a comment is given: exactly the shape the
// parser accepts.
std::string line_of(std::string_view name, const Bytes& blob, std::string_view comment = "") {
  std::string line(name);
  line.append(" ").append(encode_base64(blob));
  if (!comment.empty()) line.append(" ").append(comment);
  return line;
}

// The offsets of each length field in a well-formed blob, read independently
// of the parser so corrupting them tests its bounds.
std::vector<std::size_t> length_field_offsets(const Bytes& blob) {
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  // Walks fields by their own lengths: each step records where a length sits and skips 4 plus that
  // length. It stops when fewer than 4 bytes remain, which for a well-formed blob is exactly at
  // its end.
  while (at + 4 <= blob.size()) {
    offsets.push_back(at);
    const std::size_t length =
        (std::size_t{blob[at]} << 24) | (blob[at + 1] << 16) | (blob[at + 2] << 8) | blob[at + 3];
    at += 4 + length;
  }
  EXPECT_EQ(at, blob.size()) << "test helper misread a well-formed blob";
  return offsets;
}

// Runs ssh-keygen without a shell, its output discarded; true on exit status 0.
bool run_ssh_keygen(std::vector<std::string> args) {
  // The program name goes first as argv[0]. argv points into args' strings, so args must stay
  // alive and unchanged until the spawn returns.
  args.insert(args.begin(), "ssh-keygen");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so ssh-keygen cannot wait for input or write into
  // the test output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ssh-keygen", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn, such as ssh-keygen missing from PATH, counts like a nonzero exit. A process
  // killed by a signal also fails, since only a normal exit with status 0 returns true.
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// label names the suite instance and the key file, keygen_args selects type and size, and
// algorithm and name are what the parser must report.
struct GeneratedRow {
  std::string label;
  std::vector<std::string> keygen_args;
  Algorithm algorithm;
  std::string name;
};

// Lets gtest print a row by its label rather than by its fields.
std::ostream& operator<<(std::ostream& out, const GeneratedRow& row) { return out << row.label; }

const std::vector<GeneratedRow> generated_rows{
    {"ed25519", {"-t", "ed25519"}, Algorithm::ed25519, "ssh-ed25519"},
    {"rsa", {"-t", "rsa", "-b", "2048"}, Algorithm::rsa, "ssh-rsa"},
    {"dsa", {"-t", "dsa"}, Algorithm::dss, "ssh-dss"},
    {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, Algorithm::ecdsa_nistp256, "ecdsa-sha2-nistp256"},
    {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, Algorithm::ecdsa_nistp384, "ecdsa-sha2-nistp384"},
    {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, Algorithm::ecdsa_nistp521, "ecdsa-sha2-nistp521"},
};

// The doubled space inside shows the comment is kept verbatim after the blob's single separating
// space.
constexpr std::string_view generated_comment = "alice@example  laptop key";

// Makes each row's key with ssh-keygen the first time a test needs it (CTest
// runs every test in its own process); the line is the .pub file without its
// final newline, as callers trim it.
class SshkeyGenerated : public testing::TestWithParam<GeneratedRow> {
 protected:
  // The XXXXXX is replaced in place by mkdtemp, which is why pattern's writable buffer is passed
  // and then stored as the directory.
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sshkey-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  // Removal errors are ignored so cleanup cannot fail the suite.
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // Runs ssh-keygen quietly with an empty passphrase and the shared comment, writing into
  // directory_/label, then reads label.pub whole. nullopt means ssh-keygen failed. Only one
  // trailing newline is removed.
  static std::optional<std::string> generate(const GeneratedRow& row) {
    const std::string path = (directory_ / row.label).string();
    std::vector<std::string> args = row.keygen_args;
    args.insert(args.end(), {"-q", "-N", "", "-C", std::string(generated_comment), "-f", path});
    if (!run_ssh_keygen(args)) return std::nullopt;
    std::ifstream in(path + ".pub");
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // DSA may be gone from a newer ssh-keygen: that row is skipped, not failed.
  void SetUp() override {
    const GeneratedRow& row = GetParam();
    // lines_ caches each label's result, failures included as nullopt, so ssh-keygen runs at most
    // once per label within a process.
    auto found = lines_.find(row.label);
    if (found == lines_.end()) found = lines_.emplace(row.label, generate(row)).first;
    if (!found->second) {
      // Only the DSA row turns a failure into a skip; any other row fails the test.
      if (row.algorithm == Algorithm::dss) GTEST_SKIP() << "this ssh-keygen no longer makes DSA keys";
      FAIL() << "ssh-keygen could not make a " << row.label << " key";
    }
    line_ = *found->second;
    // The blob starts one past the name and its space; for "ssh-ed25519" that is index 12.
    // blob_end_ is the space before the comment, found from there, which exists because
    // generated_comment is not empty.
    const std::size_t blob_start = row.name.size() + 1;
    blob_end_ = line_.find(' ', blob_start);
    blob_text_ = line_.substr(blob_start, blob_end_ - blob_start);
  }

  // The parser's own decoded blob. value() throws if the line does not parse; the first test
  // checks parsing on its own.
  Bytes blob() const { return parse_openssh_public_key(line_).value().blob; }

  // Static, so the directory and cache outlive each test object, while line_, blob_text_ and
  // blob_end_ are set afresh in SetUp.
  static inline std::filesystem::path directory_;
  static inline std::map<std::string, std::optional<std::string>> lines_;
  std::string line_;
  std::string blob_text_;
  std::size_t blob_end_ = 0;
};

TEST_P(SshkeyGenerated, ParsesTheLineAndKeepsBlobAndComment) {
  const GeneratedRow& row = GetParam();
  const auto key = parse_openssh_public_key(line_);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(key->algorithm, row.algorithm);
  EXPECT_EQ(key->name, row.name);
  EXPECT_EQ(sshkey::algorithm_name(key->algorithm), row.name);
  EXPECT_EQ(key->comment, generated_comment);
  // Re-encoding the decoded blob must reproduce ssh-keygen's text exactly, since both are padded
  // standard base64 with zero spare bits.
  EXPECT_EQ(encode_base64(key->blob), blob_text_);

  // Name and blob alone, with no trailing space, must parse to the same blob with an empty
  // comment.
  const auto without_comment = parse_openssh_public_key(row.name + " " + blob_text_);
  ASSERT_TRUE(without_comment.has_value()) << without_comment.error().message;
  EXPECT_EQ(without_comment->comment, "");
  EXPECT_EQ(without_comment->blob, key->blob);
}

TEST_P(SshkeyGenerated, RejectsTheBlobCutShortOrExtended) {
  const GeneratedRow& row = GetParam();
  const Bytes blob = this->blob();

  // A missing byte shortens the last field. An extra byte, or an extra empty field with length 0,
  // is instead reported as trailing data. So the parser must check both that each field fits and
  // that nothing follows the last one.
  Bytes shorter(blob.begin(), blob.end() - 1);
  EXPECT_EQ(parse_openssh_public_key(line_of(row.name, shorter)).error().message, "truncated key blob");

  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_EQ(parse_openssh_public_key(line_of(row.name, longer)).error().message, "trailing bytes in key blob");

  Bytes with_empty_field = blob;
  with_empty_field.insert(with_empty_field.end(), {0, 0, 0, 0});
  EXPECT_EQ(parse_openssh_public_key(line_of(row.name, with_empty_field)).error().message,
            "trailing bytes in key blob");
}

// Every length field made huge, or one byte too long, must be caught without
// reading past the blob (the sanitizer build checks the "without").
TEST_P(SshkeyGenerated, RejectsLengthFieldsThatOverrunTheBlob) {
  const GeneratedRow& row = GetParam();
  const Bytes blob = this->blob();

  for (std::size_t offset : length_field_offsets(blob)) {
    SCOPED_TRACE("length field at byte " + std::to_string(offset));
    // The bytes after this field's 4-byte length number blob.size() - offset - 4; one more reaches
    // just past the end. For a field at offset 0 in a 51-byte blob this gives 48. Together with
    // 0xffffffff and 0x80000000 it covers huge lengths and off-by-one ones.
    const auto one_too_many = static_cast<std::uint32_t>(blob.size() - offset - 4 + 1);
    for (std::uint32_t length : {std::uint32_t{0xffffffff}, std::uint32_t{0x80000000}, one_too_many}) {
      Bytes broken = blob;
      // Overwrites the four length bytes big-endian and leaves the rest of the blob as it was.
      for (int i = 0; i < 4; ++i) broken[offset + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
      const auto key = parse_openssh_public_key(line_of(row.name, broken));
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message, "truncated key blob");
    }
  }
}

// Cutting the line anywhere inside the name or the blob fails; cutting only
// the comment still parses.
TEST_P(SshkeyGenerated, EveryPrefixUpToTheBlobsEndFails) {
  // Prefixes from empty to the whole line are tried. Those shorter than blob_end_ cut the name or
  // the blob and must fail. From blob_end_ on (the bare blob, its trailing space, or part of the
  // comment) they must parse.
  for (std::size_t length = 0; length <= line_.size(); ++length) {
    SCOPED_TRACE("prefix of " + std::to_string(length) + " characters");
    EXPECT_EQ(parse_openssh_public_key(std::string_view(line_).substr(0, length)).has_value(),
              length >= blob_end_);
  }
}

TEST_P(SshkeyGenerated, RejectsTheBlobUnderAnotherKnownName) {
  const GeneratedRow& row = GetParam();
  for (Algorithm other : {Algorithm::ed25519, Algorithm::rsa, Algorithm::dss, Algorithm::ecdsa_nistp256,
                          Algorithm::ecdsa_nistp384, Algorithm::ecdsa_nistp521, Algorithm::sk_ed25519,
                          Algorithm::sk_ecdsa_nistp256}) {
    // Every other known name, including the two security-key names ssh-keygen cannot make here,
    // must be refused because the blob's inner name disagrees with it.
    if (other == row.algorithm) continue;
    const std::string name(sshkey::algorithm_name(other));
    SCOPED_TRACE(name);
    const auto key = parse_openssh_public_key(name + " " + blob_text_);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message, "key blob names a different algorithm");
  }
}

// Instances are named by label, such as ed25519, so the key type of a failure shows in the test
// name; labels must therefore be unique and identifier-safe.
INSTANTIATE_TEST_SUITE_P(SshKeygen, SshkeyGenerated, testing::ValuesIn(generated_rows),
                         [](const testing::TestParamInfo<GeneratedRow>& info) { return info.param.label; });

// One prefix byte plus two coordinates: 1 + 2×32 = 65 bytes for P-256 and 1 + 2×48 = 97 for P-384.
const Bytes p256_point = filled(65, 0x04);
const Bytes p384_point = filled(97, 0x04);

// Security keys cannot be made without a device, so their blobs are built
// here the way OpenSSH lays them out: name, key, application.
TEST(SshkeySecurityKeys, ParseHandAssembledBlobs) {
  struct Row {
    std::string label;
    Algorithm algorithm;
    std::string name;
    Bytes blob;
  };
  const std::vector<Row> rows{
      {"ed25519-sk", Algorithm::sk_ed25519, "sk-ssh-ed25519@openssh.com",
       BlobBuilder().string("sk-ssh-ed25519@openssh.com").string(filled(32, 7)).string("ssh:").bytes()},
      {"ecdsa-sk", Algorithm::sk_ecdsa_nistp256, "sk-ecdsa-sha2-nistp256@openssh.com",
       BlobBuilder()
           .string("sk-ecdsa-sha2-nistp256@openssh.com")
           .string("nistp256")
           .string(p256_point)
           .string("ssh:")
           .bytes()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto key = parse_openssh_public_key(line_of(row.name, row.blob, "bob@host"));
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(key->algorithm, row.algorithm);
    EXPECT_EQ(key->blob, row.blob);
    EXPECT_EQ(key->comment, "bob@host");

    // Without the application string the blob is one field short.
    Bytes no_application(row.blob.begin(), row.blob.end() - 8);
    // Eight bytes are exactly the application field: its 4-byte length and the four characters of
    // "ssh:".
    EXPECT_EQ(parse_openssh_public_key(line_of(row.name, no_application)).error().message, "truncated key blob");
  }
}

TEST(SshkeyBlobStructure, RejectsFieldsThatDoNotFitTheAlgorithm) {
  struct Row {
    std::string label;
    std::string name;
    Bytes blob;
    std::string reason;
  };
  // 256 bytes of 0xc3 follow the zero. Without that zero, as in the "negative modulus" row, the
  // value reads as negative.
  const Bytes modulus = filled(257, 0x00, 0xc3);  // leading zero needed: next byte has its top bit set
  // Each row carries one flaw and the message it must produce. The flaws are Ed25519 keys of 31 or
  // 33 bytes, an inner name differing only in case, a curve or point that does not match the name,
  // compressed or unprefixed points, and integers that are negative, empty (the zero exponent) or
  // padded with an unneeded zero like {0, 1, 0, 1}. Missing fields, including DSS with three of
  // its four integers, give "truncated key blob".
  const std::vector<Row> rows{
      {"ed25519 key of 31 bytes", "ssh-ed25519", BlobBuilder().string("ssh-ed25519").string(filled(31, 1)).bytes(),
       "invalid Ed25519 key length in key blob"},
      {"ed25519 key of 33 bytes", "ssh-ed25519", BlobBuilder().string("ssh-ed25519").string(filled(33, 1)).bytes(),
       "invalid Ed25519 key length in key blob"},
      {"ed25519 without key", "ssh-ed25519", BlobBuilder().string("ssh-ed25519").bytes(), "truncated key blob"},
      {"sk-ed25519 key of 31 bytes", "sk-ssh-ed25519@openssh.com",
       BlobBuilder().string("sk-ssh-ed25519@openssh.com").string(filled(31, 1)).string("ssh:").bytes(),
       "invalid Ed25519 key length in key blob"},
      {"name field cut short", "ssh-ed25519", Bytes{0, 0, 0, 11, 's', 's', 'h'}, "truncated key blob"},
      {"inner name differs in case", "ssh-ed25519", BlobBuilder().string("SSH-ED25519").string(filled(32, 1)).bytes(),
       "key blob names a different algorithm"},
      {"p384 name, p256 curve", "ecdsa-sha2-nistp384",
       BlobBuilder().string("ecdsa-sha2-nistp384").string("nistp256").string(p256_point).bytes(),
       "key blob names a different curve"},
      {"p384 point on p256 key", "ecdsa-sha2-nistp256",
       BlobBuilder().string("ecdsa-sha2-nistp256").string("nistp256").string(p384_point).bytes(),
       "invalid curve point in key blob"},
      {"compressed p256 point", "ecdsa-sha2-nistp256",
       BlobBuilder().string("ecdsa-sha2-nistp256").string("nistp256").string(filled(33, 0x02)).bytes(),
       "invalid curve point in key blob"},
      {"p256 point without 0x04 prefix", "ecdsa-sha2-nistp256",
       BlobBuilder().string("ecdsa-sha2-nistp256").string("nistp256").string(filled(65, 0x02)).bytes(),
       "invalid curve point in key blob"},
      {"sk-ecdsa on p384", "sk-ecdsa-sha2-nistp256@openssh.com",
       BlobBuilder().string("sk-ecdsa-sha2-nistp256@openssh.com").string("nistp384").string(p384_point)
           .string("ssh:").bytes(),
       "key blob names a different curve"},
      {"rsa without modulus", "ssh-rsa", BlobBuilder().string("ssh-rsa").string(Bytes{1, 0, 1}).bytes(),
       "truncated key blob"},
      {"rsa negative modulus", "ssh-rsa",
       BlobBuilder().string("ssh-rsa").string(Bytes{1, 0, 1}).string(filled(256, 0xc3)).bytes(),
       "invalid integer in key blob"},
      {"rsa zero exponent", "ssh-rsa", BlobBuilder().string("ssh-rsa").string(Bytes{}).string(modulus).bytes(),
       "invalid integer in key blob"},
      {"rsa needless leading zero", "ssh-rsa",
       BlobBuilder().string("ssh-rsa").string(Bytes{0, 1, 0, 1}).string(modulus).bytes(),
       "invalid integer in key blob"},
      {"dss with three integers", "ssh-dss",
       BlobBuilder().string("ssh-dss").string(modulus).string(Bytes{5}).string(Bytes{7}).bytes(),
       "truncated key blob"},
      {"length field cut short", "ssh-ed25519", Bytes{0, 0, 0}, "truncated key blob"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto key = parse_openssh_public_key(line_of(row.name, row.blob));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message, row.reason);
  }

  // The same integers, well formed, pass: the rows above fail for their flaw alone.
  const Bytes rsa = BlobBuilder().string("ssh-rsa").string(Bytes{1, 0, 1}).string(modulus).bytes();
  EXPECT_TRUE(parse_openssh_public_key(line_of("ssh-rsa", rsa)).has_value());
  const Bytes dss =
      BlobBuilder().string("ssh-dss").string(modulus).string(Bytes{5}).string(Bytes{7}).string(Bytes{0, 0x80}).bytes();
  EXPECT_TRUE(parse_openssh_public_key(line_of("ssh-dss", dss)).has_value());
}

// The text around the blob: exactly one space between fields, no trimming,
// one line only; the comment is everything after the blob's space.
TEST(SshkeyLineForm, SeparatorsCommentAndLineBreaks) {
  // A valid 32-byte Ed25519 blob, so every row tests only the text around it.
  const std::string blob = BlobBuilder().string("ssh-ed25519").string(filled(32, 9)).base64();
  struct Row {
    std::string line;
    std::optional<std::string> comment;  // nothing: the line must fail
  };
  // A leading space, a second space after the name, or a tab as either separator fails. A tab or
  // extra space inside the comment is kept. A lone trailing space gives an empty comment. Any "\n"
  // or "\r" fails, even at the end.
  const std::vector<Row> rows{
      {"ssh-ed25519 " + blob, ""},
      {"ssh-ed25519 " + blob + " work laptop", "work laptop"},
      {"ssh-ed25519 " + blob + "  two spaces", " two spaces"},
      {"ssh-ed25519 " + blob + " tab\tinside", "tab\tinside"},
      {"ssh-ed25519 " + blob + " ", ""},
      {"", std::nullopt},
      {"ssh-ed25519", std::nullopt},
      {"ssh-ed25519 ", std::nullopt},
      {"ssh-ed25519  " + blob, std::nullopt},
      {" ssh-ed25519 " + blob, std::nullopt},
      {"ssh-ed25519\t" + blob, std::nullopt},
      {"ssh-ed25519 " + blob + "\tcomment", std::nullopt},
      {"ssh-ed25519 " + blob + "\n", std::nullopt},
      {"ssh-ed25519 " + blob + "\r", std::nullopt},
      {"ssh-ed25519 " + blob + " a\nssh-ed25519 " + blob, std::nullopt},
      {blob, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.line));
    const auto key = parse_openssh_public_key(row.line);
    ASSERT_EQ(key.has_value(), row.comment.has_value()) << (key ? "" : key.error().message);
    if (key) {
      EXPECT_EQ(key->comment, *row.comment);
    }
  }
  // Three failures are pinned to their exact messages: empty text, a name with no blob, and a
  // trailing newline.
  EXPECT_EQ(parse_openssh_public_key("").error().message, "empty key text");
  EXPECT_EQ(parse_openssh_public_key("ssh-ed25519").error().message, "missing key blob");
  EXPECT_EQ(parse_openssh_public_key("ssh-ed25519 " + blob + "\n").error().message, "key text spans several lines");
}

// Names: the eight known ones, any well-formed local@domain as unknown (its
// blob only needs to be base64), everything else refused.
TEST(SshkeyNames, KnownExtensionAndRefused) {
  struct Row {
    std::string name;
    std::optional<Algorithm> algorithm;  // nothing: refused
  };
  // 64 characters pass and 65 fail, so names are capped at 64. The domain must be labels of
  // letters, digits and inner hyphens joined by single dots, with no trailing dot. Commas, a
  // second "@" and non-ASCII bytes are refused. Known names match only in their exact case.
  const std::vector<Row> rows{
      {"ssh-ed25519-cert-v01@openssh.com", Algorithm::unknown},
      {"foo@example.com", Algorithm::unknown},
      {"x-y.z@a-b.example.org", Algorithm::unknown},
      {"k@localhost", Algorithm::unknown},
      {std::string(54, 'a') + "@b.example", Algorithm::unknown},  // 64 characters
      {std::string(55, 'a') + "@b.example", std::nullopt},        // 65 characters
      {"ssh-foo", std::nullopt},
      {"SSH-ED25519", std::nullopt},
      {"ssh-ed448", std::nullopt},
      {"@example.com", std::nullopt},
      {"foo@", std::nullopt},
      {"a@b@example.com", std::nullopt},
      {"foo@exa_mple.com", std::nullopt},
      {"foo@-example.com", std::nullopt},
      {"foo@example-.com", std::nullopt},
      {"foo@example..com", std::nullopt},
      {"foo@example.com.", std::nullopt},
      {"a,b@example.com", std::nullopt},
      {"caf\xc3\xa9@example.com", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "AAAA" gives three zero bytes. A name of the unknown kind keeps that blob without structural
    // checks, which the blob comparison below confirms.
    const auto key = parse_openssh_public_key(row.name + " AAAA comment");
    ASSERT_EQ(key.has_value(), row.algorithm.has_value()) << (key ? "" : key.error().message);
    if (!key) continue;
    EXPECT_EQ(key->algorithm, *row.algorithm);
    EXPECT_EQ(key->name, row.name);
    EXPECT_EQ(key->blob, (Bytes{0, 0, 0}));
    EXPECT_EQ(key->comment, "comment");
  }
  EXPECT_EQ(parse_openssh_public_key("ssh-foo AAAA").error().message, "unrecognised algorithm name");
}

// Strict base64, seen through an extension-named key whose blob is not
// otherwise checked.
TEST(SshkeyBase64, StrictAlphabetAndPadding) {
  struct Row {
    std::string text;
    std::optional<Bytes> bytes;  // nothing: refused
  };
  // Length must be a multiple of four, with at most two "=" and only at the end. The last
  // character's spare bits must be zero, which "AR==" and "AQJ=" break. URL-alphabet characters,
  // tab, dot, NUL and bytes above 0x7f are refused.
  const std::vector<Row> rows{
      {"AQID", Bytes{1, 2, 3}},
      {"AQI=", Bytes{1, 2}},
      {"AQ==", Bytes{1}},
      {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
      {"AAAAAQ==", Bytes{0, 0, 0, 1}},
      {"AQI", std::nullopt},
      {"AQ", std::nullopt},
      {"AQIDB", std::nullopt},
      {"AQ=", std::nullopt},
      {"AQ=D", std::nullopt},
      {"A===", std::nullopt},
      {"====", std::nullopt},
      {"AQ==AQID", std::nullopt},
      {"AQID====", std::nullopt},
      {"AR==", std::nullopt},  // padding bits set
      {"AQJ=", std::nullopt},  // padding bits set
      {"-_-_", std::nullopt},
      {"AQ\tD", std::nullopt},
      {"AQ.D", std::nullopt},
      {std::string("AQ\0D", 4), std::nullopt},
      {"AQ\xff" "D", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    // An extension name leaves the blob unchecked beyond decoding, so each row tests base64 alone,
    // and every refusal must give the same message.
    const auto key = parse_openssh_public_key("x@example.com " + row.text);
    ASSERT_EQ(key.has_value(), row.bytes.has_value()) << (key ? "" : key.error().message);
    if (key) {
      EXPECT_EQ(key->blob, *row.bytes);
    } else {
      EXPECT_EQ(key.error().message, "malformed base64 in key blob");
    }
  }
}

}  // namespace
