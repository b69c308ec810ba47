/*
 * Tests collect_key_records and convert_key_record on listings built from JSON text through
 * atproto::parse_list_records_output, the same parser a listRecords answer goes through.
 * record_json wraps a value in uri, cid and value members. good_value makes a readable record
 * whose texts carry its number. The tests check four things: the answer's order is kept and the
 * keys own their text after the answer is freed; an empty listing reads as empty; the first
 * unreadable record fails the whole listing with its message alone; and convert_key_record appends
 * only records that read.
 */
#include <gtest/gtest.h>

#include <string>

#include "atproto/list_records.hpp"
#include "vell_tarvo/ssh_key.hpp"

namespace {

using pellarin::vell_tarvo::collect_key_records;

// n becomes the record key at the end of the URI, so listed() numbers records 1, 2, 3… in listing
// order.
std::string record_json(int n, std::string_view value) {
  return R"({"uri": "at://did:plc:a/vell.tarvo.sshKey/)" + std::to_string(n) +
         R"(", "cid": "c", "value": )" + std::string(value) + "}";
}

std::string good_value(int n) {
  return R"({"createdAt": "2024-01-01T00:00:00Z", "keyString": "key )" + std::to_string(n) +
         R"(", "name": "n)" + std::to_string(n) + R"("})";
}

// The listing as the answer's JSON would give it.
std::vector<atproto::ListedRecord> listed(const std::vector<std::string>& values) {
  std::string body = R"({"records": [)";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) body += ',';
    body += record_json(static_cast<int>(i) + 1, values[i]);
  }
  body += "]}";
  auto output = atproto::parse_list_records_output(body);
  EXPECT_TRUE(output.has_value()) << output.error().message();
  // On a parse failure an empty vector is returned, so the caller's own size and value assertions
  // fail too.
  return output ? std::move(output->records) : std::vector<atproto::ListedRecord>{};
}

TEST(KeyListingTest, KeysComeOwnedAndInTheAnswersOrder) {
  std::optional<rt::Result<std::vector<pellarin::vell_tarvo::SshKey>>> listing;
  {
    // The answer is released before the listing is used.
    const auto records = listed({good_value(3), good_value(1), good_value(2)});
    // records is destroyed at the end of this block. The keys are used after that, so they must
    // hold copies, which is_owned confirms below.
    listing = collect_key_records(records);
  }
  ASSERT_TRUE(listing->has_value()) << listing->error().text();
  const auto& keys = listing->value();
  ASSERT_EQ(keys.size(), 3u);
  // Values were given as 3, 1, 2 and come back in that order, not sorted by name or key.
  EXPECT_EQ(keys[0].key_string(), "key 3");
  EXPECT_EQ(keys[1].name(), "n1");
  EXPECT_EQ(keys[2].key_string(), "key 2");
  for (const auto& key : keys) EXPECT_TRUE(key.is_owned());
}

TEST(KeyListingTest, NoRecordsGiveAnEmptyListing) {
  const auto listing = collect_key_records({});
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
}

// The third record lacks keyString and the fourth has a numeric name. Only the third one's message
// is reported, with no causes attached, so reading stops at the first failure.
TEST(KeyListingTest, TheFirstUnreadableRecordFailsTheWholeListing) {
  const auto records =
      listed({good_value(1), good_value(2), R"({"createdAt": "2024-01-01T00:00:00Z", "name": "x"})",
              R"({"name": 5})", good_value(5)});
  const auto listing = collect_key_records(records);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().text(), "missing field `keyString`");
  EXPECT_TRUE(listing.error().causes().empty());
}

TEST(KeyListingTest, ConvertAppendsOnlyWhatReads) {
  // "null" is valid JSON for a record's value but is not a struct, so the second conversion fails
  // and leaves keys at size 1.
  const auto records = listed({good_value(1), "null"});
  std::vector<pellarin::vell_tarvo::SshKey> keys;
  ASSERT_TRUE(pellarin::vell_tarvo::convert_key_record(records[0], keys).has_value());
  const auto refused = pellarin::vell_tarvo::convert_key_record(records[1], keys);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "invalid type: unit value, expected struct SshKey");
  EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
