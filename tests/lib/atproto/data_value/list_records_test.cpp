/*
 * Tests parse_list_records_output, which reads a list-records answer body into an optional cursor
 * and a sequence of records, each with a uri, a cid and a DataValue. Known members are checked for
 * presence, type and duplicates, unknown ones are skipped at any depth, and a record's value may
 * be a valid data value of any kind. Bodies made of many tiny values are refused at the decoding
 * budget, while a large realistic listing is read whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "atproto/decode_budget.hpp"
#include "atproto/list_records.hpp"
#include "records_json.hpp"
#include "support/tiny_values.hpp"

namespace {

using atproto::DataValue;

constexpr std::string_view cid_text = "bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2a";

TEST(ListRecordsTest, ReadsRecordsInOrderAndSkipsUnknownMembers) {
  // The unknown "extra" and "more" members hold floats and an empty $type, which a data value
  // would refuse; the read still succeeds, so unknown members are skipped without being decoded as
  // data values.
  const std::string body = R"({
    "extra": {"deep": [1.5, {"$type": ""}, null]},
    "cursor": "3k",
    "records": [
      {"uri": "at://did:plc:a/vell.tarvo.sshKey/1", "cid": "c1", "other": [[{}]],
       "value": {"name": "first", "tags": ["a"], "ref": {"$link": ")" +
                           std::string(cid_text) + R"("}}},
      {"value": "second", "cid": "c2", "uri": "u2"},
      {"uri": "u3", "cid": "c3", "value": null},
      {"uri": "u4", "cid": "c4", "value": 7}
    ],
    "more": 2.5
  })";
  const auto output = atproto::parse_list_records_output(body);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->cursor, "3k");
  ASSERT_EQ(output->records.size(), 4u);
  EXPECT_EQ(output->records[0].uri, "at://did:plc:a/vell.tarvo.sshKey/1");
  EXPECT_EQ(output->records[0].cid, "c1");
  // The value is written back with its keys sorted: name, ref, tags.
  EXPECT_EQ(atproto::write_json(output->records[0].value),
            R"({"name":"first","ref":{"$link":")" + std::string(cid_text) +
                R"("},"tags":["a"]})");
  EXPECT_EQ(output->records[1].uri, "u2");
  EXPECT_EQ(output->records[1].value, DataValue::text("second"));
  EXPECT_EQ(output->records[2].value, DataValue::null());
  EXPECT_EQ(output->records[3].value, DataValue::integer(7));
}

TEST(ListRecordsTest, EmptyAndCursorless) {
  // A null cursor reads as no cursor.
  const auto output = atproto::parse_list_records_output(R"({"records": [], "cursor": null})");
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_FALSE(output->cursor.has_value());
  EXPECT_TRUE(output->records.empty());
}

TEST(ListRecordsTest, RefusesWhatIsNoListRecordsOutput) {
  struct Row {
    std::string body;
    std::string message;  // empty: only the refusal is checked
  };
  // Messages name the member in backquotes; a float inside a record's value is reported with the
  // data-value message, while a non-object body, a cut-off body or trailing text is refused
  // without a fixed message.
  const Row rows[] = {
      {R"({"cursor": "x"})", "missing field `records`"},
      {R"({"records": [{"cid": "c", "value": {}}]})", "missing field `uri`"},
      {R"({"records": [{"uri": "u", "value": {}}]})", "missing field `cid`"},
      {R"({"records": [{"uri": "u", "cid": "c"}]})", "missing field `value`"},
      {R"({"records": [{"uri": 1, "cid": "c", "value": {}}]})",
       "invalid type for `uri`: expected a string"},
      {R"({"records": {}})", "invalid type for `records`: expected a sequence"},
      {R"({"records": [], "records": []})", "duplicate field `records`"},
      {R"({"records": [{"uri": "u", "uri": "v", "cid": "c", "value": {}}]})",
       "duplicate field `uri`"},
      {R"({"records": [], "cursor": 5})", "invalid type for `cursor`: expected a string"},
      {R"({"records": ["x"]})", ""},
      {R"({"records": [{"uri": "u", "cid": "c", "value": {"a": 1.5}}]})",
       "floating-point numbers are not allowed: 1.5"},
      {R"([])", ""},
      {R"("records")", ""},
      {"", ""},
      {R"({"records": [)", ""},
      {R"({"records": []} x)", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const auto output = atproto::parse_list_records_output(row.body);
    ASSERT_FALSE(output.has_value());
    EXPECT_FALSE(output.error().message().empty());
    if (!row.message.empty()) {
      EXPECT_EQ(output.error().message(), row.message);
    }
  }
}

// Within the 8 MiB answer limit, tiny values would cost tens of bytes for
// every two bytes of text; each of these listings stops at the decoding bound
// instead of being built (and, in the first three, its one key printed).
TEST(ListRecordsTest, AListingOfTinyValuesStopsAtTheDecodingBound) {
  using pellarin::test_support::filled_json;
  const std::string record = R"({"records":[{"uri":"at://did:plc:a/vell.tarvo.sshKey/1","cid":"c","value":)"
                             R"({"$type":"vell.tarvo.sshKey","name":"n","keyString":"ssh-ed25519 AAAA",)"
                             R"("createdAt":"2024-01-01T00:00:00Z","junk":)";
  struct Row {
    const char* what;
    std::string body;
  };
  // Three rows put the cost in an unknown member of a single record, the fourth in records that
  // are each as small as possible; every one must end with DecodeBudget::refusal instead of a
  // built listing.
  const Row rows[] = {
      {"an unknown member of zeros", filled_json(record + "[", "0", "]}}]}")},
      {"an unknown member of empty texts", filled_json(record + "[", R"("")", "]}}]}")},
      {"an unknown map of members", filled_json(record + "{", pellarin::test_support::zero_member, "}}}]}")},
      {"minimal records", filled_json(R"({"records":[)", R"({"uri":"","cid":"","value":0})", "]}")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto output = atproto::parse_list_records_output(row.body);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(), atproto::DecodeBudget::refusal());
  }
}

// The bound leaves room for far more than a page: ten thousand realistic
// records (about 4.8 MB of text) are read whole.
TEST(ListRecordsTest, TenThousandRealisticRecordsStayWithinTheBound) {
  // list_records_json builds a listing of the given number of records; all 10000 must come back.
  const auto output = atproto::parse_list_records_output(pellarin::bench::list_records_json(10000));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->records.size(), 10000u);
}

}  // namespace
