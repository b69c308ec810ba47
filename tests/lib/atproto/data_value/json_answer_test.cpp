#include "atproto/json_answer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "atproto/decode_budget.hpp"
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
      {"empty objects", filled_json("[", "{}", "]"), atproto::DecodeBudget::refusal()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto read = parse_json_answer(row.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().within_bounds);
    EXPECT_EQ(read.error().message, row.refusal);
  }
}

}  // namespace
