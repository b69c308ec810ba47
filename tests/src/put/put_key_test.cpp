// The checks `put` makes on the key file's text, and the createRecord
// request it sends, apart from any network. Key files are made with
// ssh-keygen when the suite starts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "atproto/repo.hpp"
#include "put_key.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using pellarin::KeyTextVerdict;
using pellarin::test_support::read_file;
using pellarin::test_support::write_file;

// One temporary directory and one ed25519 key pair are made for the whole suite. Both files' texts
// are kept in static members that every test reads, and the directory is removed when the suite
// ends.
class KeyText : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "put-key-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, hence pattern.data(). A failure here stops the suite
    // setup.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const fs::path key = dir_ / "id_ed25519";
    // -N "" gives an empty passphrase, -C sets the comment the public line ends with, and -f names
    // the private key file, with ".pub" added for the public one.
    auto made = pellarin::test_support::run_program(
        PELLARIN_SSH_KEYGEN, {"-q", "-t", "ed25519", "-N", "", "-C", "alice@laptop", "-f", key.string()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    public_text_ = read_file(key.string() + ".pub");
    private_text_ = read_file(key);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ignored);
  }

  // The key line without the newline ssh-keygen ends the file with.
  static std::string line() { return public_text_.substr(0, public_text_.find('\n')); }

  static inline fs::path dir_;
  static inline std::string public_text_;
  static inline std::string private_text_;
};

// "PRIVATE KEY" in upper case anywhere in the text means private_key, and this is checked before
// any public-key parse. So a valid public line with that comment is refused. Otherwise the text,
// trimmed of white space (Unicode spaces included, zero-width space not), must be one whole public
// key line.
TEST_F(KeyText, PrivateKeysAnywhereFirstThenThePublicKeyOfTheTrimmedText) {
  ASSERT_TRUE(public_text_.ends_with("alice@laptop\n"));
  struct Row {
    std::string name;
    std::string text;
    KeyTextVerdict verdict;
  };
  const std::vector<Row> rows = {
      {"a .pub file as ssh-keygen writes it", public_text_, KeyTextVerdict::public_key},
      {"blank lines and spaces around the key", "\n\r\n  \t" + line() + "   \n\n", KeyTextVerdict::public_key},
      {"non-ASCII white space around the key", "\u3000\u00a0" + line() + "\u2029\u0085", KeyTextVerdict::public_key},
      {"the words in lower case are no private key", line() + " my private key", KeyTextVerdict::public_key},
      {"an OpenSSH private key file", private_text_, KeyTextVerdict::private_key},
      {"a public key whose comment says PRIVATE KEY", line() + " PRIVATE KEY\n", KeyTextVerdict::private_key},
      {"the words alone", "PRIVATE KEY", KeyTextVerdict::private_key},
      {"an empty file", "", KeyTextVerdict::not_a_public_key},
      {"white space only", " \n\t\u3000", KeyTextVerdict::not_a_public_key},
      {"a zero-width space is no white space", "\u200b" + line(), KeyTextVerdict::not_a_public_key},
      {"the blob cut short", line().substr(0, line().rfind(' ') - 4), KeyTextVerdict::not_a_public_key},
      {"no key at all", "hello world\n", KeyTextVerdict::not_a_public_key},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pellarin::check_key_text(row.text), row.verdict);
  }
}

// A file of exactly max_key_file_size bytes is read whole, and one byte more is refused. The error
// names the path and gives the limit as 64 KiB.
TEST_F(KeyText, TheFileIsReadUpToTheLimitAndRefusedByNameBeyondIt) {
  const std::string at_limit(pellarin::max_key_file_size, 'a');
  write_file(dir_ / "at-limit.pub", at_limit);
  write_file(dir_ / "over-limit.pub", at_limit + "a");

  auto whole = pellarin::read_text_file(dir_ / "at-limit.pub");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, at_limit);

  // Converted to std::string so the path can be joined into the expected message.
  const std::string over = dir_ / "over-limit.pub";
  auto refused = pellarin::read_text_file(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "key file " + over + " is larger than 64 KiB");
}

// Reads /dev/zero, prints what the read gave and exits. It runs in a death
// test's child whose address space is limited, so that a read without a
// bound ends there (std::bad_alloc) and not in the machine's memory.
// AddressSanitizer reserves terabytes of address space up front, so under it
// the child runs without the limit.
[[noreturn]] void read_dev_zero_and_exit() {
#ifndef __SANITIZE_ADDRESS__
  // Limits the child's address space to 256 << 20 bytes, both soft and hard. A read with a bound
  // stops long before this, while one without a bound ends in std::bad_alloc.
  const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
  auto text = pellarin::read_text_file("/dev/zero");
  // Writes to stderr because the death test matches stderr. The child exits 0 whether the read
  // failed or succeeded, so only the message tells the two apart.
  std::fputs(text ? "read to the end" : text.error().text().c_str(), stderr);
  std::exit(0);
}

TEST(KeyFileDeathTest, AnEndlessFileEndsTheReadAtTheLimit) {
  // The anchored pattern requires exactly the error text, with no trailing newline.
  EXPECT_EXIT(read_dev_zero_and_exit(), testing::ExitedWithCode(0), "^key file /dev/zero is larger than 64 KiB$");
}

TEST(CreateRecordRequest, IsACompactBodyWithCollectionRecordAndRepoInThatOrder) {
  const std::string name = "M\u00fcller's \"desk\"";
  // 678901234 ns are added to the time. The body below shows them as .678901, so the fraction is
  // cut to microseconds.
  auto created_at = atproto::datetime_from_utc(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) +
                                               std::chrono::hours(3) + std::chrono::nanoseconds(678901234));
  auto record = pellarin::vell_tarvo::SshKeyBuilder()
                    .name(name)
                    .key_string("ssh-ed25519 AAAA a\\b\x01\n")
                    .tags(std::vector<std::string>{"work", "work"})
                    .created_at(created_at)
                    .build();
  auto data = pellarin::vell_tarvo::key_record_to_data(record);
  ASSERT_TRUE(data);
  auto did = atproto::Did::parse("did:plc:abcdefghijklmnopqrstuvwx");
  ASSERT_TRUE(did);

  auto request = atproto::create_record_request(*did, pellarin::vell_tarvo::key_collection_nsid(), *data);
  EXPECT_EQ(request.kind(), atproto::XrpcRequest::Kind::Procedure);
  EXPECT_EQ(request.nsid().str(), "com.atproto.repo.createRecord");
  EXPECT_TRUE(request.params().empty());
  EXPECT_EQ(request.content_type(), "application/json");
  // The body is compact JSON. Its top-level keys come in the order collection, record, repo, and
  // the record's members as createdAt, keyString, name, tags. Duplicate tags stay. Backslash,
  // newline and the 0x01 byte are escaped, while non-ASCII letters are written as raw UTF-8 bytes.
  EXPECT_EQ(request.body(),
            R"({"collection":"vell.tarvo.sshKey","record":{"createdAt":"2026-01-02T03:00:00.678901Z",)"
            R"("keyString":"ssh-ed25519 AAAA a\\b\u0001\n","name":"M)"
            "\xc3\xbc"
            R"(ller's \"desk\"","tags":["work","work"]},"repo":"did:plc:abcdefghijklmnopqrstuvwx"})");
}

}  // namespace
