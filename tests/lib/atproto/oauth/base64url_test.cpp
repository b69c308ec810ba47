/*
 * Checks the unpadded URL-safe base64 codec. The RFC 4648 vectors and a row using the URL-safe
 * characters round-trip both ways. Decoding refuses padding, impossible lengths, leftover bits,
 * standard-alphabet characters and whitespace.
 */
#include "atproto/oauth/base64url.hpp"

#include <gtest/gtest.h>

namespace atproto::oauth {
namespace {

TEST(OAuthBase64url, EncodesAndDecodesTheRfc4648Vectors) {
  struct Row {
    std::string bytes;
    std::string text;
  };
  const Row rows[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(base64url_encode(row.bytes), row.text);
    EXPECT_EQ(base64url_decode(row.text), row.bytes);
  }
}

TEST(OAuthBase64url, DecodingRefusesAnythingButCanonicalUnpaddedText) {
  // "Zh" has the valid length of "Zg" but non-zero bits past the last whole byte, so it is not
  // canonical.
  for (const char* text : {"Zg==", "Zm9v=", "Z", "Zh", "Zm+v", "Zm/v", "Zm 9v", "Zm9\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64url_decode(text));
  }
}

}  // namespace
}  // namespace atproto::oauth
