/*
 * Tests the rt base64 codec. Encoding is checked without padding in both the standard and URL
 * alphabets. Decoding follows a Base64Rules value that fixes the alphabet, whether padding is
 * required, absent or ignored, whether the spare low bits of the last character must be zero, and
 * whether empty input is accepted. Three rule sets are run against rows of the same kinds of text.
 * Each decode goes into both a string and a byte vector so the two result types must agree.
 */
#include "rt/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// With allow_empty false, "" is refused. Unpadded text is refused. "Zm9vYh==" fails because its
// last character leaves nonzero bits that no byte uses.
constexpr rt::Base64Rules padded_strict{.alphabet = rt::Base64Alphabet::Standard,
                                        .padding = rt::Base64Padding::Required,
                                        .zero_unused_bits = true,
                                        .allow_empty = false};
constexpr rt::Base64Rules url_unpadded{.alphabet = rt::Base64Alphabet::Url,
                                       .padding = rt::Base64Padding::Absent,
                                       .zero_unused_bits = true,
                                       .allow_empty = true};
// Trailing padding of any length is skipped, so "===" gives nothing and "Zm9vYg=====" gives
// "foob". Stray bits are dropped, so "Zh" gives "f". A five-character group such as "Zm9vY" still
// fails because a lone final character holds six bits, too few for a byte. An "=" in the middle,
// as in "Zg=A", is also refused.
constexpr rt::Base64Rules lenient{.alphabet = rt::Base64Alphabet::Standard,
                                  .padding = rt::Base64Padding::Ignored,
                                  .zero_unused_bits = false,
                                  .allow_empty = true};

TEST(Base64Test, EncodesUnpaddedInEitherAlphabet) {
  // Four bytes make one full three-byte group (four characters) plus one leftover byte, which
  // becomes two characters with no "=": six in all. The two expected strings differ only where the
  // alphabets do.
  EXPECT_EQ(rt::base64_encode("\xfb\xff\xbf\xfb", rt::Base64Alphabet::Standard), "+/+/+w");
  EXPECT_EQ(rt::base64_encode("\xfb\xff\xbf\xfb", rt::Base64Alphabet::Url), "-_-_-w");
  EXPECT_EQ(rt::base64_encode("", rt::Base64Alphabet::Url), "");
}

TEST(Base64Test, EachRuleSetAcceptsExactlyItsOwnSpellings) {
  struct Row {
    const char* name;
    rt::Base64Rules rules;
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Row> rows = {
      {"padded", padded_strict, "Zm9vYg==", "foob"},
      {"padded", padded_strict, "Zm9vYmE=", "fooba"},
      {"padded", padded_strict, "+/+/", "\xfb\xff\xbf"},
      {"padded", padded_strict, "", std::nullopt},
      {"padded", padded_strict, "Zm9vYg", std::nullopt},
      {"padded", padded_strict, "Zm9vYh==", std::nullopt},  // stray bits
      {"padded", padded_strict, "Zm9v====", std::nullopt},
      {"padded", padded_strict, "Zm9vY===", std::nullopt},
      {"padded", padded_strict, "Zg=AZm9v", std::nullopt},
      {"padded", padded_strict, "-_-_", std::nullopt},
      {"padded", padded_strict, "Zm9 v", std::nullopt},
      {"url", url_unpadded, "", ""},
      {"url", url_unpadded, "Zm9vYg", "foob"},
      {"url", url_unpadded, "-_-_", "\xfb\xff\xbf"},
      {"url", url_unpadded, "Zm9vYg==", std::nullopt},
      {"url", url_unpadded, "Zm9vY", std::nullopt},
      {"url", url_unpadded, "Zh", std::nullopt},
      {"url", url_unpadded, "+/+/", std::nullopt},
      {"lenient", lenient, "", ""},
      {"lenient", lenient, "===", ""},
      {"lenient", lenient, "Zm9vYg", "foob"},
      {"lenient", lenient, "Zm9vYg=====", "foob"},
      {"lenient", lenient, "Zh", "f"},  // stray bits dropped
      {"lenient", lenient, "Zm9vY", std::nullopt},
      {"lenient", lenient, "Zg=A", std::nullopt},
      {"lenient", lenient, "-_-_", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " \"" + row.text + "\"");
    // Both result types must agree on success and, when decoding succeeds, on every byte.
    EXPECT_EQ(rt::decode_base64<std::string>(row.text, row.rules), row.bytes);
    const auto as_vector = rt::decode_base64<std::vector<std::uint8_t>>(row.text, row.rules);
    ASSERT_EQ(as_vector.has_value(), row.bytes.has_value());
    if (as_vector) {
      EXPECT_EQ(std::string(as_vector->begin(), as_vector->end()), *row.bytes);
    }
  }
}

}  // namespace
