// The record type vell.tarvo.sshKey: one SSH public key with a name, optional
// tags and its creation time, as `put` writes it and `get`/`akc` read it back.
// Reading is strict about the three required fields and the types of the four
// known ones, and carries every other field along in `extra_data`.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "atproto/data_value.hpp"
#include "atproto/datetime.hpp"
#include "atproto/list_records.hpp"
#include "atproto/syntax.hpp"
#include "rt/error.hpp"

namespace pellarin::vell_tarvo {

inline constexpr std::string_view key_collection = "vell.tarvo.sshKey";

// The collection's NSID (always valid; a refusal would be a programming error).
atproto::Nsid key_collection_nsid();

// A text that either borrows from something that outlives it (the data value
// a record was read from, the caller's -n text) or owns its bytes.
class Text {
 public:
  static Text borrowed(std::string_view text) { return Text(text); }
  static Text owned(std::string text) { return Text(std::move(text)); }

  std::string_view view() const {
    return std::visit([](const auto& text) { return std::string_view(text); }, value_);
  }
  bool is_owned() const { return std::holds_alternative<std::string>(value_); }
  // The same text, owning its bytes (copied when borrowed).
  Text into_owned() &&;

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }

 private:
  explicit Text(std::string_view text) : value_(text) {}
  explicit Text(std::string text) : value_(std::move(text)) {}
  std::variant<std::string_view, std::string> value_;
};

// The fields of a record that SshKey does not name, in byte order of their
// keys. Borrowed from the value a record was read from, or owned.
class ExtraData {
 public:
  struct Entry {
    std::string_view key;
    const atproto::DataValue* value;
  };

  ExtraData() = default;  // owned and empty
  // Entries pointing into a value that outlives this; sorted here, and of
  // equal keys the last stays.
  static ExtraData borrowed(std::vector<Entry> entries);
  static ExtraData owned(atproto::DataMap map);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const atproto::DataValue* find(std::string_view key) const;
  // Calls each(key, value) for every entry, in byte order of the keys.
  template <class F>
  void for_each(F each) const {
    if (const auto* entries = std::get_if<std::vector<Entry>>(&value_)) {
      for (const Entry& entry : *entries) each(entry.key, *entry.value);
    } else {
      for (const auto& entry : std::get<atproto::DataMap>(value_).entries()) {
        each(std::string_view(entry.key), entry.value);
      }
    }
  }
  bool is_owned() const { return std::holds_alternative<atproto::DataMap>(value_); }
  // Copies every key and value (with everything nested in it) when borrowed.
  ExtraData into_owned() &&;

  friend bool operator==(const ExtraData& a, const ExtraData& b);

 private:
  explicit ExtraData(std::vector<Entry> entries) : value_(std::move(entries)) {}
  explicit ExtraData(atproto::DataMap map) : value_(std::move(map)) {}
  std::variant<atproto::DataMap, std::vector<Entry>> value_;
};

// Why a record value does not read as an SshKey: one message, no cause.
class RecordDecodingError {
 public:
  explicit RecordDecodingError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  friend bool operator==(const RecordDecodingError&, const RecordDecodingError&) = default;

 private:
  std::string message_;
};

// The error value: the message alone.
inline rt::Error to_error(const RecordDecodingError& error) { return rt::Error(error.message()); }

class SshKey {
 public:
  const atproto::Datetime& created_at() const { return created_at_; }
  // The OpenSSH public-key line as stored, not trimmed.
  std::string_view key_string() const { return key_string_.view(); }
  std::string_view name() const { return name_.view(); }
  // Absent and empty are different: absent means the record has no tags.
  const std::optional<std::vector<Text>>& tags() const { return tags_; }
  // Absent in a record made by SshKeyBuilder; present (maybe empty) in one read.
  const std::optional<ExtraData>& extra_data() const { return extra_data_; }
  // True when the record refers to nothing outside itself.
  bool is_owned() const;

  // Writes the record as one map: "createdAt" (the datetime's text),
  // "keyString", "name", "tags" when present, then the extra fields; the map
  // orders all keys by their bytes. Gives the writer's result.
  std::expected<atproto::DataValue, atproto::DataWriteError> serialize(
      atproto::DataMapWriter writer) const;

  // Reads a record value. The key borrows texts from `value` (only createdAt
  // is copied), so it must not outlive it; into_owned() lifts that.
  //
  // A map is walked in key order. "createdAt" is read as a datetime,
  // "keyString" and "name" as texts, "tags" as a list of texts (null: no
  // tags); a text field also takes a CID link as its text. A known field that
  // comes twice or has the wrong kind fails at once, so the first faulty field
  // in key order decides the message; missing fields are reported afterwards,
  // createdAt, then keyString, then name. Every other key goes to extra_data.
  // A blob reads as a map of keys none of which is known; any other kind of
  // value fails as an invalid type against "struct SshKey".
  static std::expected<SshKey, RecordDecodingError> deserialize(const atproto::DataValue& value);
  static std::expected<SshKey, RecordDecodingError> deserialize(atproto::DataValue&&) = delete;
  // The map walk over entries from any source, in the order given (a source
  // may repeat a key, which gives the duplicate-field message).
  static std::expected<SshKey, RecordDecodingError> deserialize_entries(
      std::span<const atproto::DataMapEntry> entries);

  // What the reader expects of a record value, for invalid-type messages.
  static std::string_view expecting() { return "struct SshKey"; }

  // The same record owning all its texts and extra values.
  SshKey into_owned() &&;

  friend bool operator==(const SshKey&, const SshKey&) = default;

 private:
  friend class SshKeyBuilder;
  SshKey(atproto::Datetime created_at, Text key_string, Text name,
         std::optional<std::vector<Text>> tags, std::optional<ExtraData> extra_data)
      : created_at_(std::move(created_at)),
        key_string_(std::move(key_string)),
        name_(std::move(name)),
        tags_(std::move(tags)),
        extra_data_(std::move(extra_data)) {}

  atproto::Datetime created_at_;
  Text key_string_;
  Text name_;
  std::optional<std::vector<Text>> tags_;
  std::optional<ExtraData> extra_data_;
};

// Collects the fields of a new record. Each setter consumes the builder and
// gives it back with that slot replaced; the last value wins.
class SshKeyBuilder {
 public:
  SshKeyBuilder() = default;

  // Lends the text: it must outlive the record that is built.
  SshKeyBuilder name(std::string_view text) &&;
  SshKeyBuilder key_string(std::string text) &&;
  // No list and unset are the same: the record gets no tags.
  SshKeyBuilder tags(std::optional<std::vector<std::string>> tags) &&;
  SshKeyBuilder created_at(atproto::Datetime value) &&;

  // Precondition: createdAt, keyString and name are set. Breaking it is a
  // programming error (std::logic_error naming the first unset slot).
  SshKey build() &&;

 private:
  std::optional<atproto::Datetime> created_at_;
  std::optional<std::string> key_string_;
  std::optional<std::string_view> name_;
  std::optional<std::vector<std::string>> tags_;
};

// The typed-record step of record creation: the record as a data value.
inline std::expected<atproto::DataValue, atproto::DataWriteError> key_record_to_data(
    const SshKey& key) {
  return atproto::record_to_data(key);
}

// One listed record into the listing: reads its value, makes the key owned
// and appends it. A record that does not read gives its error value (the
// decoding message alone) and appends nothing.
rt::Result<void> convert_key_record(const atproto::ListedRecord& record,
                                    std::vector<SshKey>& listing);

// Every listed record, in order, into owned keys; the first record that does
// not read fails the whole listing and no later record is read. Each record
// is released as soon as its key is made.
rt::Result<std::vector<SshKey>> collect_key_records(std::vector<atproto::ListedRecord> records);

}  // namespace pellarin::vell_tarvo
