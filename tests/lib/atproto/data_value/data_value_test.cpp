/*
 * Tests for the atproto data value: how DataMap orders and replaces keys, how JSON text is read
 * into a DataValue or refused, how values are written back as compact JSON and as debug strings,
 * and which CID texts count as whole. Many checks also hold the text path against nlohmann:
 * data_value_test::from_nlohmann must refuse what the text reader refuses, and to_nlohmann must
 * dump the same text that write_json writes. The last tests load public data-model vector files
 * from the test data folder and fail, rather than skip, when a file is missing or reads as empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "atproto/data_value.hpp"
#include "rt/text.hpp"
#include "nlohmann_forms.hpp"

namespace {

using atproto::DataKind;
using atproto::DataMap;
using atproto::DataValue;

constexpr std::string_view cid_text = "bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2a";

// Uses EXPECT rather than ASSERT so that it can return a value; on a refusal the failure is
// recorded and a default DataValue comes back, which then fails the caller's comparison instead of
// crashing. The streamed error() is only evaluated when the expectation fails, that is, only when
// there is no value.
DataValue parsed(std::string_view json) {
  auto value = atproto::parse_data_value_json(json);
  EXPECT_TRUE(value.has_value()) << json << ": " << value.error().message();
  return value ? std::move(*value) : DataValue();
}

// Collects the keys in the order entries() yields them, so a test can check the stored order.
std::vector<std::string> keys_of(const DataMap& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map.entries()) keys.push_back(entry.key);
  return keys;
}

TEST(DataMapTest, KeysStayInByteOrderAndALaterValueReplaces) {
  DataMap map;
  // The keys go in unsorted and come out ordered by their bytes: '$' (0x24) before 'Z' (0x5a)
  // before the lower-case letters, a prefix such as "a" before "ab", and the two-byte key starting
  // with 0xc3 after every ASCII key.
  for (const char* key : {"tags", "b", "\xc3\xa9", "ab", "$type", "a", "Zeta", "createdAt"}) {
    map.insert_or_assign(key, DataValue::text(key));
  }
  // Assigning to an existing key replaces its text value with an integer and adds no second entry,
  // as the key list below shows.
  map.insert_or_assign("a", DataValue::integer(2));
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"$type", "Zeta", "a", "ab", "b", "createdAt",
                                                    "tags", "\xc3\xa9"}));
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), DataValue::integer(2));
  EXPECT_EQ(map.find("missing"), nullptr);

  // From unordered entries with a repeated key: sorted, the last value stays.
  std::vector<atproto::DataMapEntry> entries;
  entries.push_back({"k", DataValue::integer(1)});
  entries.push_back({"j", DataValue::null()});
  entries.push_back({"k", DataValue::integer(3)});
  // from_entries sorts and collapses duplicates: of the two "k" entries the later one, 3, is kept.
  const DataMap built = DataMap::from_entries(std::move(entries));
  EXPECT_EQ(keys_of(built), (std::vector<std::string>{"j", "k"}));
  EXPECT_EQ(*built.find("k"), DataValue::integer(3));
}

TEST(DataJsonReadTest, KindsAndObjectForms) {
  EXPECT_EQ(parsed("null"), DataValue::null());
  EXPECT_EQ(parsed("true"), DataValue::boolean(true));
  // The int64 extremes read exactly; one past the top is refused in the next test.
  EXPECT_EQ(parsed("-9223372036854775808"), DataValue::integer(INT64_MIN));
  EXPECT_EQ(parsed("9223372036854775807"), DataValue::integer(INT64_MAX));
  // A number written with a fraction or an exponent is still an integer when its value is whole:
  // 123.0 reads as 123 and 1e2 as 100.
  EXPECT_EQ(parsed("123.0"), DataValue::integer(123));
  EXPECT_EQ(parsed("1e2"), DataValue::integer(100));
  // The escaped NUL is kept inside the text; the length argument keeps all 3 bytes, since a plain
  // literal would end at the NUL.
  EXPECT_EQ(parsed("\"a\\u0000b\""), DataValue::text(std::string("a\0b", 3)));

  const DataValue link = parsed(R"({"$link": ")" + std::string(cid_text) + "\"}");
  ASSERT_EQ(link.kind(), DataKind::link);
  EXPECT_EQ(link.as_link()->str(), cid_text);

  // Base64 without padding is accepted, and the padded form of the same bytes reads as an equal
  // value.
  const DataValue bytes = parsed(R"({"$bytes": "AAEC/w"})");
  ASSERT_EQ(bytes.kind(), DataKind::bytes);
  EXPECT_EQ(*bytes.as_bytes(), (atproto::ByteString{0, 1, 2, 255}));
  EXPECT_EQ(parsed(R"({"$bytes": "AAEC/w=="})"), bytes);

  // An object whose $type is "blob" and that carries ref, mimeType and size becomes the blob kind
  // rather than a map.
  const DataValue blob = parsed(R"({"$type": "blob", "ref": {"$link": ")" +
                                std::string(cid_text) +
                                R"("}, "mimeType": "image/png", "size": 12})");
  ASSERT_EQ(blob.kind(), DataKind::blob);
  EXPECT_EQ(blob.as_blob()->mime_type, "image/png");
  EXPECT_EQ(blob.as_blob()->size, 12);

  // A record's own "$type" keeps it a map; a repeated key keeps its last value.
  const DataValue record = parsed(R"({"$type": "vell.tarvo.sshKey", "a": 1, "a": 2})");
  ASSERT_EQ(record.kind(), DataKind::map);
  EXPECT_EQ(*record.as_map()->find("a"), DataValue::integer(2));
}

TEST(DataJsonReadTest, RefusesWhatIsNoDataValue) {
  struct Row {
    std::string json;
    std::string message;  // empty: only the refusal is checked
  };
  // 1e300 has a whole value past the int64 range and is refused; 1e400, beyond what a double
  // holds, is already refused by the JSON layer with a byte position. A blob without ref is
  // refused, as is one whose size is a text.
  const Row rows[] = {
      {"1.5", "floating-point numbers are not allowed: 1.5"},
      {"9223372036854775808", "integer out of range: 9223372036854775808"},
      {"1e300", ""},
      {"1e400", "invalid JSON at byte 5: number out of range"},
      {R"({"$link": "bafy", "x": 1})", "a $link object must have no other key"},
      {R"({"$link": 5})", "$link must be a string"},
      {R"({"$link": "."})", "invalid CID in $link: ."},
      {R"({"$bytes": [1]})", "$bytes must be a string"},
      {R"({"$bytes": "!!!"})", "invalid base64 in $bytes"},
      {R"({"$bytes": "AAEC", "x": 1})", "a $bytes object must have no other key"},
      {R"({"$type": null})", "$type must be a non-empty string"},
      {R"({"$type": ""})", "$type must be a non-empty string"},
      {R"({"$type": 3})", "$type must be a non-empty string"},
      {R"({"$type": "blob", "mimeType": "a/b", "size": 1})", ""},
      {R"({"$type": "blob", "ref": {"$link": ")" + std::string(cid_text) +
           R"("}, "mimeType": "a/b", "size": "1"})",
       "a blob's size must be an integer of at least 0"},
      {"", ""},
      {"{", ""},
      {"[1] 2", ""},
      {"\"\xff\"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const auto value = atproto::parse_data_value_json(row.json);
    ASSERT_FALSE(value.has_value());
    EXPECT_FALSE(value.error().message().empty());
    if (!row.message.empty()) {
      EXPECT_EQ(value.error().message(), row.message);
    }
    // The reader of an nlohmann document agrees where the text is JSON.
    if (nlohmann::json::accept(row.json)) {
      EXPECT_FALSE(data_value_test::from_nlohmann(nlohmann::json::parse(row.json)).has_value());
    }
  }
}

TEST(DataJsonReadTest, NestingIsBoundedAndDeepInputDoesNotCrash) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Exactly max_data_depth nested arrays are accepted and one more is refused with a message
  // naming 128 levels; a million levels must be refused without crashing.
  EXPECT_TRUE(atproto::parse_data_value_json(nested(atproto::max_data_depth)).has_value());
  const auto too_deep = atproto::parse_data_value_json(nested(atproto::max_data_depth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "nesting deeper than 128 levels");
  EXPECT_FALSE(atproto::parse_data_value_json(nested(1'000'000)).has_value());
  // nlohmann itself parses the too-deep text, so the depth bound has to be kept by from_nlohmann
  // as well.
  EXPECT_FALSE(
      data_value_test::from_nlohmann(nlohmann::json::parse(nested(atproto::max_data_depth + 1)))
          .has_value());
}

TEST(DataJsonWriteTest, CompactWithExactEscapesAndRawUtf8) {
  DataMap map;
  map.insert_or_assign("text", DataValue::text(std::string("q\"b\\ \b\f\n\r\t \x01\x1f\x7f "
                                                           "\xc3\xa9\xf0\x9f\x98\x80/")));
  map.insert_or_assign("n", DataValue::integer(-5));
  map.insert_or_assign("list", DataValue::array({DataValue::boolean(false), DataValue::null()}));
  map.insert_or_assign("bytes", DataValue::bytes({0, 1, 2, 255}));
  map.insert_or_assign("link", DataValue::link(*atproto::CidLink::parse(cid_text)));
  // Keys appear in byte order whatever the insertion order, and bytes are written as unpadded
  // base64.
  EXPECT_EQ(atproto::write_json(DataValue::map(map)),
            "{\"bytes\":{\"$bytes\":\"AAEC/w\"},\"link\":{\"$link\":\"" + std::string(cid_text) +
                "\"},\"list\":[false,null],\"n\":-5,"
                "\"text\":\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f "
                "\xc3\xa9\xf0\x9f\x98\x80/\"}");
  // nlohmann's compact form is the same text.
  EXPECT_EQ(data_value_test::to_nlohmann(DataValue::map(map)).dump(), atproto::write_json(DataValue::map(map)));
}

TEST(DataJsonWriteTest, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  // The literal is split so that the hex escape \xff cannot swallow the following 'b'. The stray
  // 0xff and the lone lead byte 0xc3 at the end each become one U+FFFD (EF BF BD).
  const DataValue value = DataValue::text("a\xff" "b\xc3");
  EXPECT_EQ(atproto::write_json(value), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
  EXPECT_EQ(data_value_test::to_nlohmann(value).dump(), atproto::write_json(value));
}

TEST(DataMapWriterTest, GivesTheMapOrTheFirstRefusal) {
  atproto::DataMapWriter writer;
  // Keys are given as b, a, c; the finished map holds them sorted.
  writer.text("b", "two").text("a", "one").value("c", DataValue::array({DataValue::text("x")}));
  // finish is called on an rvalue, so the writer is used up by it.
  const auto written = std::move(writer).finish();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(atproto::write_json(*written), R"({"a":"one","b":"two","c":["x"]})");

  atproto::DataMapWriter refusing;
  // Both "tags" and "name" carry invalid UTF-8; calls keep chaining after the first refusal, and
  // only that first one, for "tags", is reported.
  refusing.text("keyString", "ok")
      .value("tags", DataValue::array({DataValue::text("bad\xff")}))
      .text("name", "\xc0");
  const auto refused = std::move(refusing).finish();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "a text in \"tags\" is not valid UTF-8");
}

TEST(DataDebugTest, VariantNameThenContent) {
  // Each value prints as its variant name with its content in parentheses: a map as Object with
  // quoted keys, a text as String with its escapes kept, bytes as a list of numbers.
  EXPECT_EQ(atproto::debug_string(
                parsed(R"({"error": "RepoNotFound", "message": "Could not find repo: \"x\""})")),
            R"(Object({"error": String("RepoNotFound"), "message": String("Could not find repo: \"x\"")}))");
  EXPECT_EQ(atproto::debug_string(parsed(R"([null, true, -1, "a\nb", {"$bytes": "AAE"}])")),
            R"(Array([Null, Boolean(true), Integer(-1), String("a\nb"), Bytes([0, 1])]))");
  EXPECT_EQ(atproto::debug_string(DataValue::link(*atproto::CidLink::parse(cid_text))),
            "Link(\"" + std::string(cid_text) + "\")");
}

// A rendering cut to a limit is the whole rendering as rt::shown_text cuts it,
// without the whole ever being held.
TEST(DataDebugTest, ALimitedRenderingIsTheWholeOneCutShort) {
  // A 1000-element array gives a rendering far longer than the small limits tested.
  std::string zeros = "[0";
  for (int i = 1; i < 1000; ++i) zeros += ",0";
  zeros += "]";
  const DataValue values[] = {
      parsed(R"({"error": "X", "message": "a\nb"})"),
      parsed(R"(["\u00e9\u00e9\u00e9", 1, [2, {"k": null}]])"),
      parsed(zeros),
  };
  for (const DataValue& value : values) {
    const std::string whole = atproto::debug_string(value);
    // Limits cover zero, one character, small cuts within the rendering, and the boundaries one
    // below, at and one above the whole length.
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{24}, std::size_t{25},
                              whole.size() - 1, whole.size(), whole.size() + 1}) {
      SCOPED_TRACE(whole + " cut at " + std::to_string(limit));
      EXPECT_EQ(atproto::debug_string(value, limit), rt::shown_text(whole, limit));
    }
  }
}

TEST(CidLinkTest, AcceptsWholeCidsOnly) {
  for (const char* good : {"bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2a",
                           "bafkreiccldh766hwcnuxnf2wh6jgzepf2nlu2lvcllt63eww5p6chi4ity",
                           "QmY7Yh4UquoXHLPFo2XbhXkhBvFoPwmQUSa92pxnxjQuPU"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(atproto::CidLink::parse(good).has_value());
  }
  // Each refused text differs from an accepted form: empty or too short, one character short or
  // one too many, an upper-case first letter, or a Qm form of the right length with other
  // characters.
  for (const char* bad : {"", ".", "b", "bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2",
                          "Bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2a",
                          "bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2aa",
                          "Qm0000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(atproto::CidLink::parse(bad).has_value());
  }
}

// ---- public interop vectors ----

std::filesystem::path data_model_path(const std::string& name) {
  // The vectors live under PELLARIN_TESTDATA_DIR, which is set outside this file, in the
  // atproto-data-model folder.
  return std::filesystem::path(PELLARIN_TESTDATA_DIR) / "atproto-data-model" / name;
}

// Nothing when the file cannot be opened or is no JSON. The vectors belong to
// the repository, so the caller fails instead of skipping.
std::optional<nlohmann::json> read_vector_json(const std::string& name) {
  std::ifstream in(data_model_path(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, nlohmann yields a discarded value on malformed text instead of
  // throwing.
  nlohmann::json cases = nlohmann::json::parse(text.str(), nullptr, false);
  if (cases.is_discarded()) return std::nullopt;
  return cases;
}

// A macro because ASSERT_* returns from the enclosing test body; var##_loaded keeps the optional
// alive while var refers into it. The emptiness check stops a vector file that reads as [] or {}
// from passing with no case run.
#define LOAD_DATA_MODEL_VECTORS(var, name)                                                  \
  const auto var##_loaded = read_vector_json(name);                                         \
  ASSERT_TRUE(var##_loaded.has_value()) << "cannot read " << data_model_path(name);         \
  const nlohmann::json& var = *var##_loaded;                                                \
  ASSERT_FALSE(var.empty()) << "no vectors read from " << name

TEST(DataModelVectorsTest, ValidValuesReadAsRecordMaps) {
  LOAD_DATA_MODEL_VECTORS(cases, "data-model-valid.json");
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.at("note").get<std::string>());
    // The document is dumped back to text so that the text reader and the document reader see the
    // same value and must agree on it.
    const std::string text = entry.at("json").dump();
    const auto value = atproto::parse_data_value_json(text);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(value->kind(), DataKind::map);
    const auto from_document = data_value_test::from_nlohmann(entry.at("json"));
    ASSERT_TRUE(from_document.has_value());
    EXPECT_EQ(*from_document, *value);
  }
}

TEST(DataModelVectorsTest, InvalidValuesAreRefused) {
  LOAD_DATA_MODEL_VECTORS(cases, "data-model-invalid.json");
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.at("note").get<std::string>());
    const auto value = atproto::parse_data_value_json(entry.at("json").dump());
    // A value that is fine on its own but not an object is no record: the
    // record reader refuses it by its kind.
    EXPECT_TRUE(!value.has_value() || value->kind() != DataKind::map);
  }
}

TEST(DataModelVectorsTest, FixturesWriteBackToTheSameJson) {
  LOAD_DATA_MODEL_VECTORS(cases, "data-model-fixtures.json");
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.at("cid").get<std::string>());
    const nlohmann::json& original = entry.at("json");
    const auto value = atproto::parse_data_value_json(original.dump());
    ASSERT_TRUE(value.has_value()) << value.error().message();
    // Each fixture must survive a parse and a write_json unchanged, byte for byte.
    const std::string written = atproto::write_json(*value);
    // nlohmann orders object keys by bytes too, so equal documents dump equal.
    EXPECT_EQ(written, original.dump());
  }
}

}  // namespace
