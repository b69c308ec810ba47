// The tag filter of `akc` and the lines it prints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "authorized_keys.hpp"
#include "atproto/data_value.hpp"

namespace {

using pellarin::vell_tarvo::SshKey;
using Tags = std::vector<std::string>;

// A key whose tags are absent (nullopt) or the given list.
SshKey key_with(std::optional<Tags> tags, const std::string& key_string = "ssh-ed25519 AAAA") {
  // Builds the record as JSON text and runs it through the same parse and deserialize steps as a
  // listed record. EXPECT_TRUE records a failure but does not stop the dereference that follows.
  nlohmann::json value = {{"createdAt", "2024-01-01T00:00:00Z"}, {"keyString", key_string}, {"name", "n"}};
  // The tags member is written only when tags holds a value. So nullopt gives a record without the
  // member, while Tags{} gives an empty list.
  if (tags) value["tags"] = *tags;
  auto data = atproto::parse_data_value_json(value.dump());
  auto key = SshKey::deserialize(*data);
  EXPECT_TRUE(key);
  return std::move(*key).into_owned();
}

// Any tag found in exclude drops the key, even when include matches too. Otherwise an empty
// include keeps the key, and a non-empty include needs at least one matching tag, so a key with no
// tags is dropped. Matching is exact text including letter case, and an empty tag matches an empty
// include entry.
TEST(TagFilter, FollowsTheTruthTable) {
  struct Row {
    std::string name;
    std::optional<Tags> tags;
    Tags exclude;
    Tags include;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"no tags, no include", std::nullopt, {"old"}, {}, true},
      {"empty tags, no include", Tags{}, {}, {}, true},
      {"no tags, include given", std::nullopt, {}, {"work"}, false},
      {"empty tags, include given", Tags{}, {"old"}, {"work"}, false},
      {"tags, no lists", Tags{"work"}, {}, {}, true},
      {"tags, no exclude, include matches", Tags{"home", "work"}, {}, {"work"}, true},
      {"tags, no exclude, include misses", Tags{"home"}, {}, {"work"}, false},
      {"exclude matches, no include", Tags{"work", "old"}, {"old"}, {}, false},
      {"exclude matches, include matches too", Tags{"work", "old"}, {"old"}, {"work"}, false},
      {"same tag in both lists", Tags{"work"}, {"work"}, {"work"}, false},
      {"exclude misses, no include", Tags{"work"}, {"old"}, {}, true},
      {"exclude misses, include matches", Tags{"work"}, {"old"}, {"x", "work"}, true},
      {"exclude misses, include misses", Tags{"work"}, {"old"}, {"home"}, false},
      {"letter case differs from include", Tags{"Work"}, {}, {"work"}, false},
      {"letter case differs from exclude", Tags{"Old"}, {"old"}, {}, true},
      {"empty tag text matches an empty tag", Tags{""}, {}, {""}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pellarin::key_passes_tag_filter(key_with(row.tags), row.exclude, row.include), row.kept);
  }
}

// With exclude {"old"}, the middle key is dropped. Each kept keyString is passed on exactly as
// stored plus one newline, even when it already ends in one, and in listing order. An empty
// listing gives no lines.
TEST(AuthorizedKeyLines, AreTheKeptKeysAsStoredInListingOrderEachWithANewline) {
  std::vector<SshKey> keys = {
      key_with(Tags{"work"}, "ssh-ed25519 AAAA first\n"),
      key_with(Tags{"old"}, "ssh-ed25519 BBBB dropped"),
      key_with(std::nullopt, "ssh-rsa CCCC  spaced  "),
  };
  Tags include;
  Tags exclude = {"old"};
  auto lines_of = [&](std::span<const SshKey> listing) {
    std::vector<std::string> lines;
    pellarin::for_each_authorized_key_line(listing, include, exclude,
                                           [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  };
  EXPECT_EQ(lines_of(keys), (std::vector<std::string>{"ssh-ed25519 AAAA first\n\n", "ssh-rsa CCCC  spaced  \n"}));
  EXPECT_TRUE(lines_of({}).empty());
}

}  // namespace
