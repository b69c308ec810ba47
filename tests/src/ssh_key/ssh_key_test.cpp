/*
 * Tests SshKey end to end: building with SshKeyBuilder, writing through key_record_to_data and
 * atproto::write_json, and reading back with SshKey::deserialize and deserialize_entries. Writing
 * is checked byte for byte: keys in byte order, unknown fields kept in extra_data and merged among
 * the known ones, and no tags field when tags are unset. Reading is checked against a table of
 * inputs, each with the exact error message it must produce. Read keys borrow their text from the
 * source DataValue until into_owned copies it. A written record must read back equal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "vell_tarvo/ssh_key.hpp"

namespace {

using namespace std::chrono;
using atproto::DataValue;
using pellarin::vell_tarvo::SshKey;
using pellarin::vell_tarvo::SshKeyBuilder;
using pellarin::vell_tarvo::Text;

// The line ends in a newline, which the writer must escape as \n in the JSON.
constexpr std::string_view key_line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGr2 me@host\n";
constexpr std::string_view cid_text = "bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2a";

atproto::Datetime fixed_time() {
  // Microseconds are included so the written form shows six fraction digits:
  // 2026-01-02T03:04:05.678901Z.
  return atproto::datetime_from_utc(sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 678901us);
}

// On a write failure the expectation fails and an empty string is returned, so the caller's
// comparison fails as well.
std::string written(const SshKey& key) {
  const auto data = pellarin::vell_tarvo::key_record_to_data(key);
  EXPECT_TRUE(data.has_value()) << data.error().message();
  return data ? atproto::write_json(*data) : std::string();
}

// On a parse failure an empty DataValue is returned after the expectation fails.
DataValue value_of(std::string_view json) {
  auto value = atproto::parse_data_value_json(json);
  EXPECT_TRUE(value.has_value()) << json << ": " << value.error().message();
  return value ? std::move(*value) : DataValue();
}

// ---- building and writing ----

TEST(SshKeyWriteTest, RecordMadeByPutWritesExactJson) {
  const std::string name = "Mein Schl\xc3\xbcssel \xf0\x9f\x94\x91";
  const SshKey without_tags = SshKeyBuilder()
                                  .name(name)
                                  .key_string(std::string(key_line))
                                  .tags(std::nullopt)
                                  .created_at(fixed_time())
                                  .build();
  // Keys come out in byte order (createdAt, keyString, name), and tags is absent because it was
  // set to nullopt.
  EXPECT_EQ(written(without_tags),
            "{\"createdAt\":\"2026-01-02T03:04:05.678901Z\","
            "\"keyString\":\"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGr2 me@host\\n\","
            "\"name\":\"Mein Schl\xc3\xbcssel \xf0\x9f\x94\x91\"}");
  EXPECT_FALSE(without_tags.tags().has_value());
  // A built key has no extra_data at all, whereas a read key has it present but empty.
  EXPECT_FALSE(without_tags.extra_data().has_value());

  // The setters are called in a different order here, yet the output order stays the same, since
  // it follows the key bytes.
  const SshKey with_tags = SshKeyBuilder()
                               .created_at(fixed_time())
                               .tags(std::vector<std::string>{"work", "a\"b"})
                               .key_string("k")
                               .name("n")
                               .build();
  EXPECT_EQ(written(with_tags),
            R"({"createdAt":"2026-01-02T03:04:05.678901Z","keyString":"k","name":"n",)"
            R"("tags":["work","a\"b"]})");

  // An empty list is a list: it writes an empty array.
  const SshKey empty_tags = SshKeyBuilder()
                                .created_at(fixed_time())
                                .key_string("k")
                                .name("n")
                                .tags(std::vector<std::string>{})
                                .build();
  EXPECT_EQ(written(empty_tags),
            R"({"createdAt":"2026-01-02T03:04:05.678901Z","keyString":"k","name":"n","tags":[]})");
}

// A later setter call replaces the earlier value. The name is kept as a view into the caller's
// string, so that string must outlive the key.
TEST(SshKeyWriteTest, SettersReplaceAndTheNameIsLent) {
  const std::string name = "laptop";
  const SshKey key = SshKeyBuilder()
                         .name("first")
                         .key_string("old")
                         .tags(std::vector<std::string>{"x"})
                         .created_at(atproto::datetime_from_utc(sys_days{2020y / 1 / 1}))
                         .name(name)
                         .key_string("new")
                         .tags(std::nullopt)
                         .created_at(fixed_time())
                         .build();
  EXPECT_EQ(key.name(), "laptop");
  EXPECT_EQ(key.name().data(), name.data());  // borrowed, not copied
  EXPECT_EQ(key.key_string(), "new");
  EXPECT_FALSE(key.tags().has_value());
  EXPECT_EQ(key.created_at().text(), "2026-01-02T03:04:05.678901Z");
}

TEST(SshKeyWriteTest, BuildWithoutARequiredSlotIsAProgrammingError) {
  // build is called on an rvalue builder and throws std::logic_error naming the slot left unset.
  // Each case below leaves out exactly one slot.
  const auto message_of = [](SshKeyBuilder builder) -> std::string {
    try {
      (void)std::move(builder).build();
    } catch (const std::logic_error& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(message_of(SshKeyBuilder().name("n").key_string("k")),
            "SshKeyBuilder::build: createdAt is not set");
  EXPECT_EQ(message_of(SshKeyBuilder().name("n").created_at(fixed_time())),
            "SshKeyBuilder::build: keyString is not set");
  EXPECT_EQ(message_of(SshKeyBuilder().key_string("k").created_at(fixed_time())),
            "SshKeyBuilder::build: name is not set");
}

// build accepts any bytes. Only the writer checks UTF-8, and its message names the field.
TEST(SshKeyWriteTest, KeyTextThatIsNoUtf8IsRefusedByTheWriter) {
  const SshKey key =
      SshKeyBuilder().name("n").key_string("ssh-ed25519 \xff").created_at(fixed_time()).build();
  const auto data = pellarin::vell_tarvo::key_record_to_data(key);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), "a text in \"keyString\" is not valid UTF-8");
}

// Unknown fields go to extra_data and are written merged with the known ones in byte order: '$'
// sorts before 'Z', which sorts before lowercase, so "$type" and "Zeta" come before "createdAt".
// Keys of the nested map are sorted too. The createdAt text is written back exactly as it was
// read, with its one fraction digit and its offset.
TEST(SshKeyWriteTest, ExtraFieldsWriteInByteOrderAmongTheKnownOnes) {
  const DataValue value = value_of(
      R"({"zz": true, "name": "n", "Zeta": 1, "keyString": "k", "$type": "vell.tarvo.sshKey",)"
      R"( "createdAt": "2024-01-01T00:00:00.1+05:30", "nested": {"b": [1], "a": null}})");
  const auto key = SshKey::deserialize(value);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const std::string expected =
      R"({"$type":"vell.tarvo.sshKey","Zeta":1,"createdAt":"2024-01-01T00:00:00.1+05:30",)"
      R"("keyString":"k","name":"n","nested":{"a":null,"b":[1]},"zz":true})";
  EXPECT_EQ(written(*key), expected);
  // The owned copy writes the same, after the value it was read from is gone.
  std::optional<SshKey> owned;
  {
    const DataValue copy = value;
    // into_owned copies out of copy, so the key is still valid after copy is destroyed at the
    // closing brace.
    owned = std::move(*SshKey::deserialize(copy)).into_owned();
  }
  EXPECT_EQ(written(*owned), expected);
}

TEST(SshKeyTest, CollectionNsid) {
  const atproto::Nsid nsid = pellarin::vell_tarvo::key_collection_nsid();
  EXPECT_EQ(nsid.str(), "vell.tarvo.sshKey");
  // The NSID text vell.tarvo.sshKey is 17 bytes.
  EXPECT_EQ(nsid.str().size(), 17u);
}

// ---- reading ----

struct ReadRow {
  std::string label;
  DataValue value;
  // An empty error means the row must read successfully. Otherwise it is the exact message
  // expected.
  std::string error;  // empty: reads
};

// Each row reads one value and checks its exact message. The rows also show the order of checks: a
// present field of the wrong type is reported before a missing required field, and among faulty
// fields the first in key order wins.
TEST(SshKeyReadTest, EveryDecodingMessage) {
  const std::string base = R"("createdAt": "2024-01-01T00:00:00Z", "keyString": "k", "name": "n")";
  // record wraps the given members in braces; with_created puts the given JSON as createdAt beside
  // valid keyString and name.
  const auto record = [&](std::string members) { return value_of("{" + members + "}"); };
  const auto with_created = [&](std::string created) {
    return value_of(R"({"createdAt": )" + created + R"(, "keyString": "k", "name": "n"})");
  };
  // A blob is a map. As createdAt it is refused as a map, and as the whole record it reads as a
  // struct that then lacks createdAt.
  const DataValue blob = value_of(R"({"$type": "blob", "ref": {"$link": ")" +
                                  std::string(cid_text) +
                                  R"("}, "mimeType": "text/plain", "size": 3})");
  // createdAt as bytes: a text's UTF-8 bytes, or bytes that are no UTF-8.
  atproto::DataMap bytes_created;
  bytes_created.insert_or_assign("keyString", DataValue::text("k"));
  bytes_created.insert_or_assign("name", DataValue::text("n"));
  atproto::DataMap bad_bytes_created = bytes_created;
  const std::string when = "2024-01-01T00:00:00Z";
  // Bytes that hold valid UTF-8 datetime text read as createdAt. Bytes that are not UTF-8 are
  // refused as "invalid value: byte array".
  bytes_created.insert_or_assign("createdAt", DataValue::bytes({when.begin(), when.end()}));
  bad_bytes_created.insert_or_assign("createdAt", DataValue::bytes({0xff, 0xfe}));

  const std::vector<ReadRow> rows = {
      {"three fields", record(base), ""},
      {"$type kept", record(base + R"(, "$type": "vell.tarvo.sshKey")"), ""},
      {"tags null", record(base + R"(, "tags": null)"), ""},
      {"tags empty", record(base + R"(, "tags": [])"), ""},
      {"tags text", record(base + R"(, "tags": "work")"),
       R"(invalid type: string "work", expected a sequence)"},
      {"tag number", record(base + R"(, "tags": ["a", 1])"),
       "invalid type: integer `1`, expected a string"},
      {"tag null", record(base + R"(, "tags": [null])"),
       "invalid type: unit value, expected a string"},
      {"tag map", record(base + R"(, "tags": [{}])"), "invalid type: map, expected a string"},
      {"tags map", record(base + R"(, "tags": {})"), "invalid type: map, expected a sequence"},
      {"tags true", record(base + R"(, "tags": true)"),
       "invalid type: boolean `true`, expected a sequence"},
      {"no fraction", with_created(R"("2024-01-01T00:00:00Z")"), ""},
      {"offset", with_created(R"("2024-01-01T00:00:00.1+05:30")"), ""},
      {"negative offset", with_created(R"("2024-01-01T00:00:00-10:00")"), ""},
      {"space for T", with_created(R"("2024-01-01 00:00:00Z")"), "premature end of input"},
      {"lower z", with_created(R"("2024-01-01T00:00:00z")"), "premature end of input"},
      {"-00:00", with_created(R"("2024-01-01T00:00:00-00:00")"), "premature end of input"},
      {"30 February", with_created(R"("2024-02-30T00:00:00Z")"), "input is out of range"},
      {"createdAt link", with_created(R"({"$link": ")" + std::string(cid_text) + "\"}"),
       "premature end of input"},
      {"createdAt bytes", DataValue::map(bytes_created), ""},
      {"createdAt bad bytes", DataValue::map(bad_bytes_created),
       "invalid value: byte array, expected a string"},
      {"createdAt false", with_created("false"), "invalid type: boolean `false`, expected a string"},
      {"createdAt negative", with_created("-7"), "invalid type: integer `-7`, expected a string"},
      {"createdAt array", with_created("[]"), "invalid type: sequence, expected a string"},
      {"createdAt blob", with_created(atproto::write_json(blob)), "invalid type: map, expected a string"},
      {"no createdAt, no name", record(R"("keyString": "k")"), "missing field `createdAt`"},
      {"no keyString", record(R"("createdAt": "2024-01-01T00:00:00Z", "name": "n")"),
       "missing field `keyString`"},
      {"no name", record(R"("createdAt": "2024-01-01T00:00:00Z", "keyString": "k")"),
       "missing field `name`"},
      {"wrong name before missing createdAt", record(R"("keyString": "k", "name": 5)"),
       "invalid type: integer `5`, expected a string"},
      {"first faulty field in key order", record(R"("keyString": 1, "name": 2, "tags": 3)"),
       "invalid type: integer `1`, expected a string"},
      {"faulty tags before missing name",
       record(R"("createdAt": "2024-01-01T00:00:00Z", "keyString": "k", "tags": 3)"),
       "invalid type: integer `3`, expected a sequence"},
      {"CreatedAt is another field",
       record(R"("CreatedAt": "2024-01-01T00:00:00Z", "keyString": "k", "name": "n")"),
       "missing field `createdAt`"},
      {"keyString bytes",
       record(R"("createdAt": "2024-01-01T00:00:00Z", "keyString": {"$bytes": "AAE"}, "name": "n")"),
       "invalid type: byte array, expected a string"},
      {"null record", DataValue::null(), "invalid type: unit value, expected struct SshKey"},
      {"text record", DataValue::text("a\"b\\c\n\x01"),
       R"(invalid type: string "a\"b\\c\n\u{1}", expected struct SshKey)"},
      // A server's long text is cut in the message, with the count of what was left out.
      {"long text record", DataValue::text(std::string(10000, 'x')),
       "invalid type: string \"" + std::string(4095, 'x') + " [... 5906 bytes left out], expected struct SshKey"},
      {"link record", DataValue::link(*atproto::CidLink::parse(cid_text)),
       R"(invalid type: string ")" + std::string(cid_text) + R"(", expected struct SshKey)"},
      {"array record", value_of("[1]"), "invalid type: sequence, expected struct SshKey"},
      {"integer record", DataValue::integer(-12), "invalid type: integer `-12`, expected struct SshKey"},
      {"bytes record", DataValue::bytes({1}), "invalid type: byte array, expected struct SshKey"},
      {"blob record", blob, "missing field `createdAt`"},
  };
  // SCOPED_TRACE attaches the row's label to any failure reported inside this iteration.
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.label);
    const auto key = SshKey::deserialize(row.value);
    if (row.error.empty()) {
      EXPECT_TRUE(key.has_value()) << key.error().message();
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message(), row.error);
      // The error value is the message alone.
      EXPECT_EQ(to_error(key.error()).text(), row.error);
      EXPECT_TRUE(to_error(key.error()).causes().empty());
    }
  }
}

// Covers three reads: the minimal record, a full record with unknown fields, and an empty tags
// list.
TEST(SshKeyReadTest, FieldsTagsAndExtraData) {
  const DataValue minimal =
      value_of(R"({"createdAt": "2024-01-01T00:00:00.1+05:30", "keyString": "k\n", "name": "n"})");
  const auto key = SshKey::deserialize(minimal);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->created_at().text(), "2024-01-01T00:00:00.1+05:30");
  EXPECT_EQ(key->key_string(), "k\n");
  EXPECT_EQ(key->name(), "n");
  EXPECT_FALSE(key->tags().has_value());
  // A read key always gets extra_data, empty here because all three fields are known.
  ASSERT_TRUE(key->extra_data().has_value());
  EXPECT_TRUE(key->extra_data()->empty());

  // "CreatedAt" differs from "createdAt" by case, so it is an unknown field kept in extra_data.
  // keyString given as a link reads as the link's text. Tags keep their order and duplicates.
  const DataValue full = value_of(
      R"({"$type": "vell.tarvo.sshKey", "CreatedAt": 1, "createdAt": "2024-01-01T00:00:00Z",)"
      R"( "keyString": {"$link": ")" + std::string(cid_text) +
      R"("}, "name": "n", "tags": ["b", "a", "b"]})");
  const auto read = SshKey::deserialize(full);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->key_string(), cid_text);
  ASSERT_TRUE(read->tags().has_value());
  EXPECT_EQ(*read->tags(), (std::vector<Text>{Text::borrowed("b"), Text::borrowed("a"),
                                              Text::borrowed("b")}));
  ASSERT_TRUE(read->extra_data().has_value());
  EXPECT_EQ(read->extra_data()->size(), 2u);
  EXPECT_EQ(*read->extra_data()->find("$type"), DataValue::text("vell.tarvo.sshKey"));
  EXPECT_EQ(*read->extra_data()->find("CreatedAt"), DataValue::integer(1));

  const DataValue with_empty_tags = value_of(
      R"({"createdAt": "2024-01-01T00:00:00Z", "keyString": "k", "name": "n", "tags": []})");
  const auto empty_tags = SshKey::deserialize(with_empty_tags);
  ASSERT_TRUE(empty_tags.has_value());
  ASSERT_TRUE(empty_tags->tags().has_value());
  EXPECT_TRUE(empty_tags->tags()->empty());
}

// deserialize_entries takes a list of entries that may repeat a key, which a map cannot hold. A
// known field given twice fails with "duplicate field".
TEST(SshKeyReadTest, RepeatedKeysFromAnEntrySource) {
  const auto entry = [](std::string key, DataValue value) {
    return atproto::DataMapEntry{std::move(key), std::move(value)};
  };
  const DataValue when = DataValue::text("2024-01-01T00:00:00Z");
  struct Row {
    std::vector<atproto::DataMapEntry> entries;
    std::string error;
  };
  const Row rows[] = {
      {{entry("createdAt", when), entry("createdAt", when)}, "duplicate field `createdAt`"},
      {{entry("keyString", DataValue::text("a")), entry("keyString", DataValue::text("b"))},
       "duplicate field `keyString`"},
      {{entry("name", DataValue::text("a")), entry("name", DataValue::text("b"))},
       "duplicate field `name`"},
      // A null list counts as given.
      {{entry("tags", DataValue::null()), entry("tags", DataValue::array({}))},
       "duplicate field `tags`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const auto key = SshKey::deserialize_entries(row.entries);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), row.error);
  }

  // An unknown key given twice keeps its last value in extra_data.
  const std::vector<atproto::DataMapEntry> extra = {
      entry("x", DataValue::integer(1)), entry("name", DataValue::text("n")),
      entry("keyString", DataValue::text("k")), entry("createdAt", when),
      entry("x", DataValue::integer(2)), entry("a", DataValue::null())};
  const auto key = SshKey::deserialize_entries(extra);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  ASSERT_EQ(key->extra_data()->size(), 2u);
  EXPECT_EQ(*key->extra_data()->find("x"), DataValue::integer(2));
  EXPECT_EQ(written(*key),
            R"({"a":null,"createdAt":"2024-01-01T00:00:00Z","keyString":"k","name":"n","x":2})");
}

// Checks that a read key points into the source: the data pointers of its texts and tags, and the
// address of the extra_data entry, are those of the source map.
TEST(SshKeyReadTest, ReadingBorrowsAndIntoOwnedCopiesOnce) {
  const DataValue value =
      value_of(R"({"createdAt": "2024-01-01T00:00:00Z", "keyString": "ssh-ed25519 AAAA",)"
               R"( "name": "laptop", "tags": ["work"], "$type": "vell.tarvo.sshKey"})");
  const atproto::DataMap& map = *value.as_map();
  auto key = SshKey::deserialize(value);
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->is_owned());
  EXPECT_EQ(key->key_string().data(), map.find("keyString")->as_text()->data());
  EXPECT_EQ(key->name().data(), map.find("name")->as_text()->data());
  EXPECT_EQ((*key->tags())[0].view().data(),
            (*map.find("tags")->as_array())[0].as_text()->data());
  EXPECT_EQ(key->extra_data()->find("$type"), map.find("$type"));

  // A copy of a borrowed key is still borrowed. Equality with the owned key compares content, not
  // where the text lives.
  const SshKey borrowed = *key;
  const SshKey owned = std::move(*key).into_owned();
  EXPECT_TRUE(owned.is_owned());
  EXPECT_EQ(owned, borrowed);
  EXPECT_NE(owned.key_string().data(), map.find("keyString")->as_text()->data());
  // After into_owned the pointers differ from the source's, showing the text and extra data were
  // copied.
  EXPECT_NE(owned.extra_data()->find("$type"), map.find("$type"));
}

// The name holds a multi-byte UTF-8 sequence and key_line a trailing newline. Both must survive
// writing and reading back.
TEST(SshKeyReadTest, WrittenRecordsReadBackEqual) {
  const SshKey made = SshKeyBuilder()
                          .name("n\xc3\xa9")
                          .key_string(std::string(key_line))
                          .tags(std::vector<std::string>{"a", "b"})
                          .created_at(fixed_time())
                          .build();
  const DataValue reread = value_of(written(made));
  const auto key = SshKey::deserialize(reread);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->created_at(), made.created_at());
  EXPECT_EQ(key->key_string(), made.key_string());
  EXPECT_EQ(key->name(), made.name());
  EXPECT_EQ(key->tags(), made.tags());
  EXPECT_TRUE(key->extra_data()->empty());
}

}  // namespace
