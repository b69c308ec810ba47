// The lexicon document that publishes the record type and the record writer
// must describe the same record.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vell_tarvo/ssh_key.hpp"

namespace {

using namespace std::chrono;

// Loads the lexicon as JSON from under PELLARIN_SOURCE_DIR. A missing file only fails the EXPECT;
// parsing still runs on the empty text, and nlohmann::json::parse then throws, which ends the
// test.
nlohmann::json read_lexicon() {
  std::ifstream in(std::string(PELLARIN_SOURCE_DIR) + "/lexicons/vell/tarvo/sshKey.json");
  EXPECT_TRUE(in.good()) << "lexicon file missing";
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Checks a written field against its lexicon property.
void expect_matches(const nlohmann::json& property, const atproto::DataValue& value) {
  // Only two property types are checked. A string must be text, and if its format is datetime it
  // must parse as an atproto::Datetime. An array must be an array, and each item is checked
  // recursively against the "items" schema. Any other type fails, because the writer is expected
  // to make only these two.
  const std::string type = property.at("type");
  if (type == "string") {
    // ASSERT inside a void helper returns from this helper alone, so the calling test goes on to
    // the next field.
    ASSERT_NE(value.as_text(), nullptr);
    if (property.value("format", "") == "datetime") {
      EXPECT_TRUE(atproto::Datetime::parse(*value.as_text()).has_value()) << *value.as_text();
    }
  } else if (type == "array") {
    ASSERT_NE(value.as_array(), nullptr);
    for (const auto& item : *value.as_array()) expect_matches(property.at("items"), item);
  } else {
    ADD_FAILURE() << "property type the writer never makes: " << type;
  }
}

TEST(SshKeyLexiconTest, WriterAndLexiconAgree) {
  const nlohmann::json lexicon = read_lexicon();
  EXPECT_EQ(lexicon.at("lexicon"), 1);
  EXPECT_EQ(lexicon.at("id"), pellarin::vell_tarvo::key_collection_nsid().str());
  const nlohmann::json& main = lexicon.at("defs").at("main");
  EXPECT_EQ(main.at("type"), "record");
  const nlohmann::json& record = main.at("record");
  EXPECT_EQ(record.at("type"), "object");
  const nlohmann::json& properties = record.at("properties");

  // Runs twice because tags is optional. Without tags the writer leaves the field out, so only the
  // run with tags can demand that every declared property is written.
  for (const bool with_tags : {false, true}) {
    SCOPED_TRACE(with_tags ? "with tags" : "without tags");
    std::optional<std::vector<std::string>> tags;
    if (with_tags) tags = std::vector<std::string>{"a", "b"};
    const auto key = pellarin::vell_tarvo::SshKeyBuilder()
                         .name("n")
                         .key_string("ssh-ed25519 AAAA\n")
                         .tags(tags)
                         .created_at(atproto::datetime_from_utc(sys_days{2026y / 1 / 2}))
                         .build();
    const auto data = pellarin::vell_tarvo::key_record_to_data(key);
    ASSERT_TRUE(data.has_value());
    const atproto::DataMap& map = *data->as_map();

    std::set<std::string> written_keys;
    for (const auto& entry : map.entries()) {
      written_keys.insert(entry.key);
      // A key the writer emits but the lexicon does not declare stops this run, because its
      // property could not be looked up by expect_matches.
      ASSERT_TRUE(properties.contains(entry.key)) << "written but not in the lexicon: " << entry.key;
      expect_matches(properties.at(entry.key), entry.value);
    }
    // Each entry of the lexicon's "required" array converts to a std::string as the loop reads it.
    for (const std::string required : record.at("required")) {
      EXPECT_TRUE(written_keys.count(required)) << "required but not written: " << required;
    }
    // Every property is one the writer knows how to fill.
    std::set<std::string> declared;
    for (const auto& [name, property] : properties.items()) declared.insert(name);
    // In the run without tags, the written keys lack "tags". The full equality therefore holds
    // only when tags are given.
    if (with_tags) {
      EXPECT_EQ(written_keys, declared);
    }
  }
}

}  // namespace
