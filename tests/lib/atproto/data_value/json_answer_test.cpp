#include "atproto/json_answer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "atproto/decode_budget.hpp"
#include "atproto/http_client.hpp"
#include "rt/text.hpp"
#include "support/allocation_meter.hpp"
#include "support/tiny_values.hpp"

namespace {

using atproto::parse_json_answer;
using Json = nlohmann::json;

// The tree and the failures are nlohmann's own: the same values (numbers of
// the same kind), the same error texts.
TEST(JsonAnswerTest, ReadsAsNlohmannReads) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,true,null,"t\u00e9"],"b":{"c":{}},"a2":18446744073709551615})",
      R"({"k":1,"k":2})",
      "  [ ]  ",
      "7",
      R"({"a":)",
      "[1,]",
      "{} x",
      "1e400",
      "\"\xff\"",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto read = parse_json_answer(text);
    try {
      const Json expected = Json::parse(text);
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, expected);
      EXPECT_EQ(read->dump(), expected.dump());  // unsigned stays unsigned, 3.5 a float
    } catch (const Json::exception& e) {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().within_bounds);
      EXPECT_EQ(read.error().message, e.what());
    }
  }
}

TEST(JsonAnswerTest, NestingAndCostAreBounded) {
  using pellarin::test_support::filled_json;
  EXPECT_TRUE(parse_json_answer(std::string(128, '[') + std::string(128, ']')).has_value());

  struct Row {
    const char* what;
    std::string text;
    std::string refusal;
  };
  const Row rows[] = {
      {"129 levels", std::string(129, '[') + std::string(129, ']'), "nesting deeper than 128 levels"},
      {"8 MiB of [", std::string(atproto::max_answer_body_size, '['), "nesting deeper than 128 levels"},
      {"zeros", filled_json("[", "0", "]"), atproto::DecodeBudget::refusal()},
      {"empty texts", filled_json("[", R"("")", "]"), atproto::DecodeBudget::refusal()},
      {"members", filled_json("{", pellarin::test_support::zero_member, "}"), atproto::DecodeBudget::refusal()},
      // No string or number starts anew: the lexer would hold the whole run of "{},".
      {"empty objects", filled_json("[", "{}", "]"), atproto::DecodeBudget::token_refusal()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto read = parse_json_answer(row.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().within_bounds);
    EXPECT_EQ(read.error().message, row.refusal);
  }
}

// An answer whose weight is one token. The lexer never holds more of it than
// the token bound, nor quotes more of it in an error text, so reading it
// stays far below the answer's own size.
TEST(JsonAnswerTest, OneLongTokenIsRefusedBeforeTheLexerHoldsIt) {
  const std::size_t size = atproto::max_answer_body_size;
  const auto padded = [size](const std::string& head, char fill, const std::string& tail) {
    return head + std::string(size - head.size() - tail.size(), fill) + tail;
  };
  struct Row {
    const char* what;
    std::string text;
  };
  const Row rows[] = {
      {"an integer", padded(R"({"id":"did:plc:x","x":1)", '0', "}")},
      {"a fraction", padded(R"({"x":0.)", '0', "1}")},
      {"a text that ends in a control character", padded(R"({"x":")", 'e', "\x01\"}")},
      {"a plain text", padded(R"({"error":")", 'e', "\"}")},
      {"a key", padded(R"({")", 'k', R"(":1})")},
      {"white space", padded("[", ' ', "]")},
      {"a lone integer", padded("1", '0', "")},
      {"literals", pellarin::test_support::filled_json("[", "true", "]")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_LE(row.text.size(), size);
    pellarin::test_support::AllocationMeter meter;
    auto read = parse_json_answer(row.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().within_bounds);
    EXPECT_EQ(read.error().message, atproto::DecodeBudget::token_refusal());
    EXPECT_LE(meter.peak(), std::size_t{1} << 20);
  }
}

// A token within the bound is read whole, and an error that quotes it
// quotes at most what any server text shows.
TEST(JsonAnswerTest, AQuotedTokenIsCutInTheErrorText) {
  const std::size_t long_run = atproto::max_token_size - 16;
  EXPECT_TRUE(parse_json_answer(R"({"t":")" + std::string(long_run, 'a') + R"("})").has_value());

  const std::string texts[] = {
      R"({"t":")" + std::string(long_run, 'a') + "\x01\"}",  // the last read byte is shown as <U+0001>
      "[" + std::string(long_run, '\n') + "x]",                 // six bytes shown for each newline
      R"({"x":1)" + std::string(long_run, '0') + "e}",
  };
  for (const std::string& text : texts) {
    std::string expected;
    try {
      const Json read = Json::parse(text);
      FAIL() << "nlohmann read " << read.dump();
    } catch (const Json::exception& e) {
      expected = e.what();
    }
    ASSERT_GT(expected.size(), rt::max_shown_text);
    auto read = parse_json_answer(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().within_bounds);
    EXPECT_EQ(read.error().message, rt::shown_text(expected));
  }
}

}  // namespace
