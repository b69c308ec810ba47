#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "atproto/syntax.hpp"
#include "vector_file.hpp"

namespace {

using atproto::AtIdentifier;
using atproto::Did;
using atproto::Handle;
using atproto::Nsid;

// The reason every pattern mismatch reports, whatever part of the text failed.
constexpr std::string_view regex_reason = "regex failure - invalid";

// A handle of exactly `length` bytes (197 to 258): three labels of 63
// letters, a shorter fourth one and ".test".
std::string name_of_length(std::size_t length) {
  std::string name;
  for (int i = 0; i < 3; ++i) name += std::string(63, 'a') + ".";
  // For 253: three 63-letter labels with dots take 192 bytes, so the fourth label gets 253 - 192 -
  // 5 = 56 letters.
  return name + std::string(length - name.size() - 5, 'b') + ".test";
}

// `handle` is the text the parser checked, which is also what its error names.
struct HandleRow {
  std::string input;
  std::string handle;  // the text checked, prefix removed
  std::string reason;  // empty: accepted
};

// Limits shown: 253 bytes is the most a handle may have and 63 letters the most a label may have;
// case is kept, and ASCII letters, digits and inner hyphens are all a label accepts.
TEST(HandleTest, PrefixesLengthPatternAndReservedEndings) {
  const std::string h253 = name_of_length(253);
  const std::string h254 = name_of_length(254);
  ASSERT_EQ(h253.size(), 253u);
  ASSERT_EQ(h254.size(), 254u);
  // Reserved endings match only in lowercase, so "laptop.LOCAL" passes; "handle.invalid" is
  // accepted bare but refused once a prefix is removed.
  const HandleRow rows[] = {
      {"alice.test", "alice.test", ""},
      {"@alice.test", "alice.test", ""},
      {"at://alice.test", "alice.test", ""},
      // Only one prefix goes: "@" after "at://" stays and fails the pattern.
      {"at://@alice.test", "@alice.test", std::string(regex_reason)},
      {"@@alice.test", "@alice.test", std::string(regex_reason)},
      {"at:/", "at:/", std::string(regex_reason)},
      {"Alice.Test", "Alice.Test", ""},
      {"XX.LCS.MIT.EDU", "XX.LCS.MIT.EDU", ""},
      {h253, h253, ""},
      {"@" + h253, h253, ""},
      {h254, h254, "string too long (allowed: 253, actual: 254)"},
      {"", "", std::string(regex_reason)},
      {"@", "", std::string(regex_reason)},
      {"jo_hn.test", "jo_hn.test", std::string(regex_reason)},
      {" alice.test", " alice.test", std::string(regex_reason)},
      {"alice.test ", "alice.test ", std::string(regex_reason)},
      {"alice.test\n", "alice.test\n", std::string(regex_reason)},
      {"alice", "alice", std::string(regex_reason)},
      {"alice.0", "alice.0", std::string(regex_reason)},
      {"alice-.test", "alice-.test", std::string(regex_reason)},
      {"-alice.test", "-alice.test", std::string(regex_reason)},
      {"alice..test", "alice..test", std::string(regex_reason)},
      {"b\xc3\xbc" "cher.test", "b\xc3\xbc" "cher.test", std::string(regex_reason)},
      {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test", ""},
      {std::string(64, 'a') + ".test", std::string(64, 'a') + ".test", std::string(regex_reason)},
      {"laptop.local", "laptop.local", "disallowed - `.local`"},
      {"laptop.LOCAL", "laptop.LOCAL", ""},
      {"LAPTOP.LOCAL", "LAPTOP.LOCAL", ""},
      {"foo.arpa", "foo.arpa", "disallowed - `.arpa`"},
      {"foo.localhost", "foo.localhost", "disallowed - `.local`"},
      {"foo.internal", "foo.internal", "disallowed - `.internal`"},
      {"foo.example", "foo.example", "disallowed - `.example`"},
      {"foo.alt", "foo.alt", "disallowed - `.alt`"},
      {"foo.onion", "foo.onion", "disallowed - `.onion`"},
      // The reason names the first reserved entry found anywhere in the handle.
      {"my.alt.onion", "my.alt.onion", "disallowed - `.alt`"},
      {"a.local.onion", "a.local.onion", "disallowed - `.local`"},
      {"foo.invalid", "foo.invalid", "disallowed - `.invalid`"},
      {"handle.invalid", "handle.invalid", ""},
      {"@handle.invalid", "handle.invalid", "disallowed - `.invalid`"},
      {"at://handle.invalid", "handle.invalid", "disallowed - `.invalid`"},
      {"local.test", "local.test", ""},
  };
  for (const HandleRow& row : rows) {
    SCOPED_TRACE("input [" + row.input + "]");
    const auto handle = Handle::parse(row.input);
    if (row.reason.empty()) {
      ASSERT_TRUE(handle.has_value()) << handle.error().message();
      EXPECT_EQ(handle->str(), row.handle);
    } else {
      ASSERT_FALSE(handle.has_value()) << handle->str();
      // The error names the text after prefix removal, not the raw input.
      EXPECT_EQ(handle.error().text(), row.handle);
      EXPECT_EQ(handle.error().reason(), row.reason);
    }
  }
}

// The message reads "error in `text`: reason" with the "@" already gone; to_error adds the reason
// as the single cause, so text() shows it twice.
TEST(HandleTest, ErrorValueRepeatsTheReasonAsItsCause) {
  const auto handle = Handle::parse("@jo_hn.test");
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "error in `jo_hn.test`: regex failure - invalid");
  const rt::Error error = to_error(handle.error());
  EXPECT_EQ(error.message(), "error in `jo_hn.test`: regex failure - invalid");
  ASSERT_EQ(error.causes().size(), 1u);
  EXPECT_EQ(error.causes()[0], "regex failure - invalid");
  EXPECT_EQ(error.text(),
            "error in `jo_hn.test`: regex failure - invalid: regex failure - invalid");

  // A length failure follows the same doubled form.
  const auto too_long = Handle::parse(name_of_length(254));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(to_error(too_long.error()).text(),
            "error in `" + name_of_length(254) +
                "`: string too long (allowed: 253, actual: 254): string too long (allowed: 253, "
                "actual: 254)");
}

TEST(DidTest, SyntaxAndMethod) {
  struct Row {
    std::string input;
    std::string reason;  // empty: accepted
  };
  const std::string long_id(2048 - 6, 'v');  // "did:m:" and 2042 bytes: 2048
  // The method must be lowercase letters only; the identifier may not be empty, end in ":" or "%",
  // or hold "/", and a "%" followed by two hex digits is accepted.
  const Row rows[] = {
      {"did:plc:7iza6de2dwap2sbkpav7c6c6", ""},
      {"did:web:example.com", ""},
      {"did:web:localhost%3A1234", ""},
      {"did:method:-:_:.:%ab", ""},
      {"did:m:" + long_id, ""},
      {"did:m:" + long_id + "v", "string too long (allowed: 2048, actual: 2049)"},
      {"did:PLC:abc", std::string(regex_reason)},
      {"DID:plc:abc", std::string(regex_reason)},
      {"did:plc:", std::string(regex_reason)},
      {"did:plc:abc:", std::string(regex_reason)},
      {"did:plc:abc%", std::string(regex_reason)},
      {"did:plc:abc/def", std::string(regex_reason)},
      {"did:m1:abc", std::string(regex_reason)},
      {"did::abc", std::string(regex_reason)},
      {"did:plc", std::string(regex_reason)},
      {"", std::string(regex_reason)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input [" + row.input.substr(0, 60) + "]");
    const auto did = Did::parse(row.input);
    if (row.reason.empty()) {
      ASSERT_TRUE(did.has_value()) << did.error().message();
      EXPECT_EQ(did->str(), row.input);
    } else {
      ASSERT_FALSE(did.has_value());
      EXPECT_EQ(did.error().reason(), row.reason);
      // Unlike a handle, a DID error names the whole input, since no prefix is removed.
      EXPECT_EQ(did.error().text(), row.input);
    }
  }
  EXPECT_EQ(Did::parse("did:plc:abc")->method(), "plc");
  // method() is the part between the first and second colons, so later colons stay in the
  // identifier.
  EXPECT_EQ(Did::parse("did:web:a.b:c")->method(), "web");
}

TEST(NsidTest, SyntaxAuthorityAndName) {
  const auto nsid = Nsid::parse("vell.tarvo.sshKey");
  ASSERT_TRUE(nsid.has_value());
  EXPECT_EQ(nsid->str(), "vell.tarvo.sshKey");
  // The authority is every segment but the last, and the name is the last segment.
  EXPECT_EQ(nsid->authority(), "vell.tarvo");
  EXPECT_EQ(nsid->name(), "sshKey");

  // "com." + segments + ".foo" of exactly the given length.
  const auto of_length = [](std::size_t length) {
    // Adds "." and up to 60 m's while the text plus 4 is still short; for 10: "com", room 2,
    // "com.mm", then ".foo" gives "com.mm.foo".
    std::string text = "com";
    while (text.size() + 4 < length) {
      const std::size_t room = length - 4 - text.size() - 1;
      text += '.';
      text.append(std::min<std::size_t>(room, 60), 'm');
    }
    return text + ".foo";
  };
  ASSERT_EQ(of_length(317).size(), 317u);
  // 317 bytes is the most an NSID may have; one more gives a length reason instead of the pattern
  // reason.
  EXPECT_TRUE(Nsid::parse(of_length(317)).has_value());
  const auto too_long = Nsid::parse(of_length(318));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().reason(), "string too long (allowed: 317, actual: 318)");

  // Refused forms: only two segments, a name with a hyphen or leading digit, an authority with a
  // leading digit, an empty or trailing segment, a label ending in a hyphen, and empty text.
  for (const char* bad : {"vell.tarvo", "vell.tarvo.ssh-key", "vell.tarvo.2key", "1vell.tarvo.key",
                          "vell..tarvo.key", "vell.tarvo.key.", "vell.tarvo-.key", ""}) {
    SCOPED_TRACE(bad);
    const auto refused = Nsid::parse(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason(), regex_reason);
  }
}

TEST(AtIdentifierTest, DidFirstThenHandle) {
  struct Row {
    std::string input;
    bool is_did;
    std::string text;    // the identifier, or the text named by the error
    bool accepted;
  };
  const Row rows[] = {
      {"did:plc:abc", true, "did:plc:abc", true},
      {"at://did:plc:abc", true, "did:plc:abc", true},
      {"alice.test", false, "alice.test", true},
      {"@Alice.Test", false, "Alice.Test", true},
      {"at://alice.test", false, "alice.test", true},
      // "@" is a handle prefix only: the rest is tried as a handle and fails.
      {"@did:plc:abc", false, "did:plc:abc", false},
      {"at://", false, "", false},
      {"alice.local", false, "alice.local", false},
      {"john", false, "john", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input [" + row.input + "]");
    const auto id = AtIdentifier::parse(row.input);
    if (row.accepted) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(id->is_did(), row.is_did);
      EXPECT_EQ(id->is_handle(), !row.is_did);
      EXPECT_EQ(id->str(), row.text);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().text(), row.text);
    }
  }
  const auto refused = AtIdentifier::parse("@did:plc:abc");
  // An AtIdentifier error converts the same way as a handle error, reason doubled.
  EXPECT_EQ(to_error(refused.error()).text(),
            "error in `did:plc:abc`: regex failure - invalid: regex failure - invalid");
}

// ---- public interop vectors ----

bool has_reserved_ending(std::string_view handle) {
  for (std::string_view ending : {".local", ".arpa", ".invalid", ".localhost", ".internal",
                                  ".example", ".alt", ".onion"}) {
    if (handle.ends_with(ending)) return true;
  }
  return false;
}

TEST(SyntaxVectorsTest, Handles) {
  LOAD_SYNTAX_VECTORS(valid, "handle_syntax_valid.txt");
  for (const std::string& line : valid) {
    SCOPED_TRACE("valid [" + line + "]");
    const auto handle = Handle::parse(line);
    // Syntactically valid handles with a reserved ending are still refused.
    if (has_reserved_ending(line)) {
      ASSERT_FALSE(handle.has_value());
      // Only the reason's start is checked, since which reserved entry it names depends on the
      // handle.
      EXPECT_TRUE(handle.error().reason().starts_with("disallowed - ")) << handle.error().reason();
    } else {
      EXPECT_TRUE(handle.has_value()) << handle.error().message();
    }
  }
  LOAD_SYNTAX_VECTORS(invalid, "handle_syntax_invalid.txt");
  for (const std::string& line : invalid) {
    SCOPED_TRACE("invalid [" + line + "]");
    // Invalid vectors need only be refused; their reasons are not compared.
    EXPECT_FALSE(Handle::parse(line).has_value());
  }
}

TEST(SyntaxVectorsTest, Dids) {
  LOAD_SYNTAX_VECTORS(valid, "did_syntax_valid.txt");
  for (const std::string& line : valid) {
    // The trace shows at most 80 characters, so long DIDs do not flood the failure output.
    SCOPED_TRACE("valid [" + line.substr(0, 80) + "]");
    EXPECT_TRUE(Did::parse(line).has_value());
  }
  LOAD_SYNTAX_VECTORS(invalid, "did_syntax_invalid.txt");
  for (const std::string& line : invalid) {
    SCOPED_TRACE("invalid [" + line.substr(0, 80) + "]");
    EXPECT_FALSE(Did::parse(line).has_value());
  }
}

TEST(SyntaxVectorsTest, Nsids) {
  LOAD_SYNTAX_VECTORS(valid, "nsid_syntax_valid.txt");
  for (const std::string& line : valid) {
    SCOPED_TRACE("valid [" + line + "]");
    EXPECT_TRUE(Nsid::parse(line).has_value());
  }
  LOAD_SYNTAX_VECTORS(invalid, "nsid_syntax_invalid.txt");
  for (const std::string& line : invalid) {
    SCOPED_TRACE("invalid [" + line + "]");
    EXPECT_FALSE(Nsid::parse(line).has_value());
  }
}

TEST(SyntaxVectorsTest, AtIdentifiers) {
  LOAD_SYNTAX_VECTORS(valid, "atidentifier_syntax_valid.txt");
  for (const std::string& line : valid) {
    SCOPED_TRACE("valid [" + line + "]");
    EXPECT_TRUE(AtIdentifier::parse(line).has_value());
  }
  LOAD_SYNTAX_VECTORS(invalid, "atidentifier_syntax_invalid.txt");
  for (const std::string& line : invalid) {
    SCOPED_TRACE("invalid [" + line + "]");
    EXPECT_FALSE(AtIdentifier::parse(line).has_value());
  }
}

}  // namespace
