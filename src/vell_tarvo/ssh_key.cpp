/*
 * Converts key records between SshKey and the library's data values. Decoding walks a map's
 * entries once, takes four known fields, and rejects duplicates and wrong types with messages.
 * Every other entry becomes extra data pointing into the source value, and the text fields borrow
 * from it too, except createdAt. into_owned copies whatever is borrowed so a key can outlive its
 * record, which the listing functions do record by record. The builder makes keys for writing: it
 * owns the key string and tags but borrows the name, and serialize writes the fields, then the
 * extra entries.
 */
#include "vell_tarvo/ssh_key.hpp"

#include <algorithm>
#include <stdexcept>

#include "rt/text.hpp"
#include "rt/try.hpp"
#include "rt/utf8.hpp"

namespace pellarin::vell_tarvo {
namespace {

using atproto::DataKind;
using atproto::DataValue;

// Wraps a message so each helper can return it straight as the failure of any std::expected
// result.
std::unexpected<RecordDecodingError> decoding_error(std::string message) {
  return std::unexpected(RecordDecodingError(std::move(message)));
}

// How an invalid-type message names the value it got.
std::string describe(const DataValue& value) {
  // Each kind gives the wording that follows "invalid type: "; an integer 7 gives "integer `7`".
  switch (value.kind()) {
    case DataKind::null:
      return "unit value";
    case DataKind::boolean:
      return *value.as_boolean() ? "boolean `true`" : "boolean `false`";
    case DataKind::integer:
      return "integer `" + std::to_string(*value.as_integer()) + "`";
    case DataKind::text:
      return "string " + atproto::debug_quoted(*value.as_text(), rt::max_shown_text);
    case DataKind::link:
      // A link is named as a string, matching read_text, which accepts a link's text as a string.
      return "string " + atproto::debug_quoted(value.as_link()->str(), rt::max_shown_text);
    case DataKind::bytes:
      return "byte array";
    case DataKind::array:
      return "sequence";
    case DataKind::map:
    // A blob is named as a map, as deserialize treats it like one.
    case DataKind::blob:
      return "map";
  }
  // Gives the map wording when the kind matched none of the cases above.
  return "map";
}

std::unexpected<RecordDecodingError> invalid_type(const DataValue& value,
                                                  std::string_view expected) {
  // An integer 5 where a string was wanted gives "invalid type: integer `5`, expected a string".
  return decoding_error("invalid type: " + describe(value) + ", expected " +
                        std::string(expected));
}

std::unexpected<RecordDecodingError> missing_field(std::string_view name) {
  return decoding_error("missing field `" + std::string(name) + "`");
}

std::unexpected<RecordDecodingError> duplicate_field(std::string_view name) {
  return decoding_error("duplicate field `" + std::string(name) + "`");
}

// keyString, name and each tag: borrowed from the value.
std::expected<Text, RecordDecodingError> read_text(const DataValue& value) {
  // No copy is made: the Text views the value's bytes, so the value must outlive the result unless
  // the key is later made owned.
  if (const std::string* text = value.as_text()) return Text::borrowed(*text);
  if (const atproto::CidLink* link = value.as_link()) return Text::borrowed(link->str());
  return invalid_type(value, "a string");
}

std::expected<std::vector<Text>, RecordDecodingError> read_tags(const DataValue& value) {
  const atproto::DataArray* items = value.as_array();
  // A non-array fails the whole field, and the first item that is not text ends the read with that
  // item's error.
  if (!items) return invalid_type(value, "a sequence");
  std::vector<Text> tags;
  tags.reserve(items->size());
  for (const DataValue& item : *items) {
    auto tag = read_text(item);
    RT_TRY(tag);
    tags.push_back(std::move(*tag));
  }
  return tags;
}

// createdAt: the only field that gets its own copy of the text, which the
// datetime value keeps.
std::expected<atproto::Datetime, RecordDecodingError> read_datetime(const DataValue& value) {
  // The text is copied because the Datetime keeps it, so a parsed createdAt does not depend on the
  // source value.
  std::string text;
  if (const std::string* t = value.as_text()) {
    text = *t;
  } else if (const atproto::CidLink* link = value.as_link()) {
    text = link->str();
  } else if (const atproto::ByteString* bytes = value.as_bytes()) {
    text.assign(bytes->begin(), bytes->end());
    // Bytes pass only as valid UTF-8; otherwise the message speaks of an invalid value, not an
    // invalid type.
    if (!rt::is_valid_utf8(text)) {
      return decoding_error("invalid value: byte array, expected a string");
    }
  } else {
    return invalid_type(value, "a string");
  }
  auto datetime = atproto::Datetime::parse(std::move(text));
  // The parser's own message is passed on as it is.
  if (!datetime) return decoding_error(std::string(datetime.error().message()));
  return std::move(*datetime);
}

}  // namespace

atproto::Nsid key_collection_nsid() {
  auto nsid = atproto::Nsid::parse(key_collection);
  // key_collection is a fixed text, so a failed parse is a programming error and throws instead of
  // returning an error.
  if (!nsid) throw std::logic_error("should be valid NSID");
  return std::move(*nsid);
}

// ---- Text ----

Text Text::into_owned() && {
  // An owned string is moved, not copied; a view is copied into a new string, after which the Text
  // no longer depends on the viewed bytes.
  if (auto* owned = std::get_if<std::string>(&value_)) return Text(std::move(*owned));
  return Text(std::string(std::get<std::string_view>(value_)));
}

// ---- ExtraData ----

ExtraData ExtraData::borrowed(std::vector<Entry> entries) {
  const auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  // Entries from a data value's map arrive sorted and unique; only other
  // sources pay for the sort.
  if (!std::is_sorted(entries.begin(), entries.end(), by_key) ||
      std::adjacent_find(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key == b.key;
      }) != entries.end()) {
    // A stable sort keeps entries with equal keys in their arrival order, so the loop lets the
    // last one win: keys b, a, b2 sort to a, b, b2 and leave a, b2.
    std::stable_sort(entries.begin(), entries.end(), by_key);
    std::vector<Entry> unique;
    unique.reserve(entries.size());
    for (const Entry& entry : entries) {
      if (!unique.empty() && unique.back().key == entry.key) {
        unique.back() = entry;  // a later value replaces an earlier one
      } else {
        unique.push_back(entry);
      }
    }
    entries = std::move(unique);
  }
  // From here the entries are sorted by key and unique, which the binary search in find relies on.
  return ExtraData(std::move(entries));
}

ExtraData ExtraData::owned(atproto::DataMap map) { return ExtraData(std::move(map)); }

std::size_t ExtraData::size() const {
  if (const auto* entries = std::get_if<std::vector<Entry>>(&value_)) return entries->size();
  return std::get<atproto::DataMap>(value_).size();
}

const DataValue* ExtraData::find(std::string_view key) const {
  if (const auto* entries = std::get_if<std::vector<Entry>>(&value_)) {
    // With keys a, c and e, looking up c lands on c; looking up d lands on e, whose key differs,
    // so the result is null.
    auto it = std::lower_bound(entries->begin(), entries->end(), key,
                               [](const Entry& entry, std::string_view k) { return entry.key < k; });
    return it != entries->end() && it->key == key ? it->value : nullptr;
  }
  // An owned set looks up through the map's own find.
  return std::get<atproto::DataMap>(value_).find(key);
}

ExtraData ExtraData::into_owned() && {
  // Already owned data is moved as it is, with no copy.
  if (is_owned()) return std::move(*this);
  std::vector<atproto::DataMapEntry> copies;
  copies.reserve(size());
  // Each key gets its own string, so the rebuilt map no longer points into the decoded value's
  // keys.
  for_each([&](std::string_view key, const DataValue& value) {
    copies.push_back(atproto::DataMapEntry{std::string(key), value});
  });
  return ExtraData(atproto::DataMap::from_entries(std::move(copies)));
}

bool operator==(const ExtraData& a, const ExtraData& b) {
  // Sizes are compared first so that the index i below never runs past the end of left.
  if (a.size() != b.size()) return false;
  std::vector<std::pair<std::string_view, const DataValue*>> left;
  left.reserve(a.size());
  a.for_each([&](std::string_view key, const DataValue& value) { left.emplace_back(key, &value); });
  std::size_t i = 0;
  bool equal = true;
  b.for_each([&](std::string_view key, const DataValue& value) {
    // Pairs are compared by position in each side's for_each order; once one differs, equal stays
    // false while the walk finishes.
    equal = equal && left[i].first == key && *left[i].second == value;
    ++i;
  });
  return equal;
}

// ---- SshKey ----

bool SshKey::is_owned() const {
  // A key counts as owned only when every text part owns its bytes; createdAt is not checked here.
  if (!key_string_.is_owned() || !name_.is_owned()) return false;
  // Absent tags or absent extra data count as owned.
  if (tags_ && !std::all_of(tags_->begin(), tags_->end(), [](const Text& t) { return t.is_owned(); })) {
    return false;
  }
  return !extra_data_ || extra_data_->is_owned();
}

std::expected<DataValue, atproto::DataWriteError> SshKey::serialize(
    atproto::DataMapWriter writer) const {
  // The four fields come first, then the extra entries; entries from deserialize never use one of
  // these four keys, since decoding takes those out.
  writer.text("createdAt", created_at_.text());
  writer.text("keyString", key_string_.view());
  writer.text("name", name_.view());
  if (tags_) {
    atproto::DataArray items;
    items.reserve(tags_->size());
    // Each tag is copied into a new text value, whether the Text owns or borrows.
    for (const Text& tag : *tags_) items.push_back(DataValue::text(std::string(tag.view())));
    writer.value("tags", DataValue::array(std::move(items)));
  }
  if (extra_data_) {
    extra_data_->for_each(
        [&](std::string_view key, const DataValue& value) { writer.value(key, value); });
  }
  return std::move(writer).finish();
}

std::expected<SshKey, RecordDecodingError> SshKey::deserialize(const DataValue& value) {
  if (const atproto::DataMap* map = value.as_map()) return deserialize_entries(map->entries());
  // A blob reads as the map of "$type", "ref", "mimeType" and "size": no known
  // field is among them, so the first required one is missing.
  if (value.kind() == DataKind::blob) return missing_field("createdAt");
  // Any other kind fails with the type message naming what expecting() describes.
  return invalid_type(value, expecting());
}

std::expected<SshKey, RecordDecodingError> SshKey::deserialize_entries(
    std::span<const atproto::DataMapEntry> entries) {
  std::optional<atproto::Datetime> created_at;
  std::optional<Text> key_string;
  std::optional<Text> name;
  std::optional<std::vector<Text>> tags;
  // Marks a tags key even when its value is null, so a null followed by a list is still a
  // duplicate; tags alone cannot tell, as null leaves it empty.
  bool tags_seen = false;
  std::vector<ExtraData::Entry> extra;

  for (const atproto::DataMapEntry& entry : entries) {
    const std::string& key = entry.key;
    if (key == "createdAt") {
      if (created_at) return duplicate_field("createdAt");
      auto read = read_datetime(entry.value);
      RT_TRY(read);
      created_at = std::move(*read);
    } else if (key == "keyString") {
      if (key_string) return duplicate_field("keyString");
      auto read = read_text(entry.value);
      RT_TRY(read);
      key_string = std::move(*read);
    } else if (key == "name") {
      if (name) return duplicate_field("name");
      auto read = read_text(entry.value);
      RT_TRY(read);
      name = std::move(*read);
    } else if (key == "tags") {
      if (tags_seen) return duplicate_field("tags");
      tags_seen = true;
      // A null tags value decodes the same as no tags key at all.
      if (entry.value.is_null()) continue;
      auto read = read_tags(entry.value);
      RT_TRY(read);
      tags = std::move(*read);
    } else {
      // The extra entry keeps a pointer to the value inside the map, so it stays valid only while
      // the decoded value lives.
      extra.push_back(ExtraData::Entry{key, &entry.value});
    }
  }

  // Required fields are checked in this fixed order after the walk: a map lacking both name and
  // createdAt reports createdAt.
  if (!created_at) return missing_field("createdAt");
  if (!key_string) return missing_field("keyString");
  if (!name) return missing_field("name");
  return SshKey(std::move(*created_at), std::move(*key_string), std::move(*name), std::move(tags),
                ExtraData::borrowed(std::move(extra)));
}

SshKey SshKey::into_owned() && {
  // The tag list keeps its storage; each tag gets its own bytes.
  if (tags_) {
    // Each tag is made owned in place, keeping the vector's storage.
    for (Text& tag : *tags_) tag = std::move(tag).into_owned();
  }
  std::optional<ExtraData> extra_data;
  if (extra_data_) extra_data = std::move(*extra_data_).into_owned();
  return SshKey(std::move(created_at_), std::move(key_string_).into_owned(),
                std::move(name_).into_owned(), std::move(tags_), std::move(extra_data));
}

// ---- SshKeyBuilder ----

SshKeyBuilder SshKeyBuilder::name(std::string_view text) && {
  // Only a view is kept and build makes the key's name borrow it, so the viewed text must outlive
  // the built key.
  name_ = text;
  return std::move(*this);
}

SshKeyBuilder SshKeyBuilder::key_string(std::string text) && {
  key_string_ = std::move(text);
  return std::move(*this);
}

SshKeyBuilder SshKeyBuilder::tags(std::optional<std::vector<std::string>> tags) && {
  tags_ = std::move(tags);
  return std::move(*this);
}

SshKeyBuilder SshKeyBuilder::created_at(atproto::Datetime value) && {
  created_at_ = std::move(value);
  return std::move(*this);
}

SshKey SshKeyBuilder::build() && {
  // Each required field must be set before build; a missing one is a programming error and throws.
  if (!created_at_) throw std::logic_error("SshKeyBuilder::build: createdAt is not set");
  if (!key_string_) throw std::logic_error("SshKeyBuilder::build: keyString is not set");
  if (!name_) throw std::logic_error("SshKeyBuilder::build: name is not set");
  std::optional<std::vector<Text>> tags;
  if (tags_) {
    tags.emplace();
    tags->reserve(tags_->size());
    // Each tag string is moved into an owned Text, with no copy of its bytes.
    for (std::string& tag : *tags_) tags->push_back(Text::owned(std::move(tag)));
  }
  return SshKey(std::move(*created_at_), Text::owned(std::move(*key_string_)),
                Text::borrowed(*name_), std::move(tags), std::nullopt);
}

// ---- listing ----

rt::Result<void> convert_key_record(const atproto::ListedRecord& record,
                                    std::vector<SshKey>& listing) {
  // A record that fails to decode ends the conversion, leaving listing as it was.
  auto key = SshKey::deserialize(record.value);
  RT_TRY(key);
  // The key is made owned so it no longer points into record.value, which the caller clears next.
  listing.push_back(std::move(*key).into_owned());
  return {};
}

rt::Result<std::vector<SshKey>> collect_key_records(std::vector<atproto::ListedRecord> records) {
  std::vector<SshKey> listing;
  listing.reserve(records.size());
  for (atproto::ListedRecord& record : records) {
    // The first record that fails ends the whole collection with its error, and the keys gathered
    // so far are dropped.
    RT_TRY(convert_key_record(record, listing));
    // The key owns copies of its texts. Releasing the record now lets the
    // next keys reuse its memory instead of touching fresh pages.
    record = atproto::ListedRecord();
  }
  return listing;
}

}  // namespace pellarin::vell_tarvo
