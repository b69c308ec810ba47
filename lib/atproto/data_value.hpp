// The AT Protocol data value: the generic value that records travel in.
//
// Kinds: null, boolean, signed 64-bit integer, text, bytes, CID link, array,
// map and blob. A map holds each text key once and keeps its keys in the order
// of their bytes, whatever the order they were added in. There are no floats.
//
// Its JSON form follows the AT Protocol conventions: a CID link is
// {"$link": "<cid>"}, bytes are {"$bytes": "<base64>"}, a blob is
// {"$type": "blob", "ref": {"$link": ...}, "mimeType": ..., "size": ...}.
// This file holds the value, its JSON reader and writer, the checked map
// writer used to turn records into values, and the debug rendering. It does
// not know any record type or any network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rt/utf8.hpp"

namespace atproto {

// A content identifier as the text of a CID link. Accepted forms: CIDv1 in
// base32 ("b" followed by lower-case base32) whose bytes are a version 1, a
// codec and a complete multihash; or a CIDv0 ("Qm" and 44 base58 characters).
class CidLink {
 public:
  static std::optional<CidLink> parse(std::string_view text);

  const std::string& str() const { return text_; }

  friend bool operator==(const CidLink&, const CidLink&) = default;

 private:
  explicit CidLink(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using ByteString = std::vector<std::uint8_t>;

struct Blob {
  CidLink ref;
  std::string mime_type;
  std::int64_t size = 0;

  friend bool operator==(const Blob&, const Blob&) = default;
};

// A blob behind a pointer: blobs are rare and large, and keeping them out of
// line keeps every other value (and so every map entry) small.
class BoxedBlob {
 public:
  explicit BoxedBlob(Blob blob) : blob_(std::make_unique<Blob>(std::move(blob))) {}
  BoxedBlob(const BoxedBlob& other)
      : blob_(other.blob_ ? std::make_unique<Blob>(*other.blob_) : nullptr) {}
  BoxedBlob(BoxedBlob&&) noexcept = default;
  BoxedBlob& operator=(const BoxedBlob& other) {
    if (this != &other) blob_ = other.blob_ ? std::make_unique<Blob>(*other.blob_) : nullptr;
    return *this;
  }
  BoxedBlob& operator=(BoxedBlob&&) noexcept = default;
  ~BoxedBlob() = default;

  const Blob* get() const { return blob_.get(); }

  friend bool operator==(const BoxedBlob& a, const BoxedBlob& b) {
    if (!a.blob_ || !b.blob_) return a.blob_ == b.blob_;
    return *a.blob_ == *b.blob_;
  }

 private:
  std::unique_ptr<Blob> blob_;  // empty only after a move
};

class DataValue;
struct DataMapEntry;
using DataArray = std::vector<DataValue>;

// Entries kept sorted by key bytes (a key that is a prefix of another comes
// first); adding a key that is already there replaces its value.
class DataMap {
 public:
  DataMap() = default;
  // Sorts the entries; of entries with equal keys the last one stays.
  static DataMap from_entries(std::vector<DataMapEntry> entries);

  void insert_or_assign(std::string key, DataValue value);
  const DataValue* find(std::string_view key) const;
  DataValue* find(std::string_view key);

  std::span<const DataMapEntry> entries() const;
  std::size_t size() const;
  bool empty() const;
  // Gives the entries up, in key order, so that their values can be moved on.
  std::vector<DataMapEntry> release() &&;

  friend bool operator==(const DataMap&, const DataMap&);

 private:
  std::vector<DataMapEntry> entries_;
};

enum class DataKind { null, boolean, integer, text, bytes, link, array, map, blob };

class DataValue {
 public:
  // Alternatives in the order of DataKind.
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::string, ByteString, CidLink,
                               DataArray, DataMap, BoxedBlob>;

  DataValue() = default;  // null

  static DataValue null();
  static DataValue boolean(bool value);
  static DataValue integer(std::int64_t value);
  static DataValue text(std::string value);
  static DataValue bytes(ByteString value);
  static DataValue link(CidLink value);
  static DataValue array(DataArray value);
  static DataValue map(DataMap value);
  static DataValue blob(Blob value);

  DataKind kind() const { return static_cast<DataKind>(storage_.index()); }
  bool is_null() const { return kind() == DataKind::null; }

  // Each gives the content when the value is of that kind, else nullptr.
  const bool* as_boolean() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&storage_); }
  const std::string* as_text() const { return std::get_if<std::string>(&storage_); }
  const ByteString* as_bytes() const { return std::get_if<ByteString>(&storage_); }
  const CidLink* as_link() const { return std::get_if<CidLink>(&storage_); }
  const DataArray* as_array() const { return std::get_if<DataArray>(&storage_); }
  const DataMap* as_map() const { return std::get_if<DataMap>(&storage_); }
  const Blob* as_blob() const {
    const BoxedBlob* boxed = std::get_if<BoxedBlob>(&storage_);
    return boxed ? boxed->get() : nullptr;
  }
  std::string* as_text() { return std::get_if<std::string>(&storage_); }
  DataArray* as_array() { return std::get_if<DataArray>(&storage_); }
  DataMap* as_map() { return std::get_if<DataMap>(&storage_); }

  const Storage& storage() const { return storage_; }

  friend bool operator==(const DataValue&, const DataValue&) = default;

 private:
  // Builds the alternative in place: no temporary variant is made and moved.
  template <std::size_t index, class... Args>
  explicit DataValue(std::in_place_index_t<index> which, Args&&... args)
      : storage_(which, std::forward<Args>(args)...) {}
  Storage storage_;
};

struct DataMapEntry {
  std::string key;
  DataValue value;

  friend bool operator==(const DataMapEntry&, const DataMapEntry&) = default;
};

// Defined here, where DataMapEntry is complete: clang instantiates the
// constexpr members of std::vector<DataMapEntry> (size, the destructor) where
// they are first used, not at the end of the file as GCC does.
inline std::size_t DataMap::size() const { return entries_.size(); }
inline bool DataMap::empty() const { return entries_.empty(); }

inline DataValue DataValue::null() { return DataValue(); }
inline DataValue DataValue::boolean(bool value) { return DataValue(std::in_place_index<1>, value); }
inline DataValue DataValue::integer(std::int64_t value) {
  return DataValue(std::in_place_index<2>, value);
}
inline DataValue DataValue::text(std::string value) {
  return DataValue(std::in_place_index<3>, std::move(value));
}
inline DataValue DataValue::bytes(ByteString value) {
  return DataValue(std::in_place_index<4>, std::move(value));
}
inline DataValue DataValue::link(CidLink value) {
  return DataValue(std::in_place_index<5>, std::move(value));
}
inline DataValue DataValue::array(DataArray value) {
  return DataValue(std::in_place_index<6>, std::move(value));
}
inline DataValue DataValue::map(DataMap value) {
  return DataValue(std::in_place_index<7>, std::move(value));
}
inline DataValue DataValue::blob(Blob value) {
  return DataValue(std::in_place_index<8>, BoxedBlob(std::move(value)));
}

// ---- JSON ----

// Why a JSON text or document is no data value.
class DataJsonError {
 public:
  explicit DataJsonError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  friend bool operator==(const DataJsonError&, const DataJsonError&) = default;

 private:
  std::string message_;
};

// Deepest nesting of arrays and maps the reader accepts. Values are freed and
// copied recursively, so input from the network must not nest without bound.
inline constexpr std::size_t max_data_depth = 128;

// Why input nested deeper than that is refused: "nesting deeper than 128 levels".
std::string nesting_refusal();

// Reading JSON, by the JSON kind:
// - null, true, false and strings become null, booleans and texts.
// - Numbers must be whole and within the signed 64-bit range; a number written
//   with a fraction or exponent passes only when its value is whole (123.0).
// - Arrays become arrays.
// - An object with a "$link" key must have no other key and give a CID text.
//   One with "$bytes" must have no other key and give base64 text (standard
//   alphabet, padding optional).
// - An object with a "$type" key must give it as a non-empty text; "$type"
//   "blob" makes a blob, which needs exactly the keys "$type", "ref" (a link),
//   "mimeType" (text) and "size" (an integer of at least 0).
// - Any other object becomes a map; of a key given twice the last value stays.
// - Nesting deeper than max_data_depth is refused.
// parse_data_value_json reads the text with read_json_events: each text is
// decoded once into its final string.
std::expected<DataValue, DataJsonError> parse_data_value_json(std::string_view json_text);

// The compact JSON text: no white space, map keys in byte order. In strings a
// quotation mark and a backslash get a backslash; backspace, form feed, line
// feed, carriage return and tab are written \b \f \n \r \t; other bytes below
// 0x20 as \u00xx with lower-case hex digits; everything else, non-ASCII
// included, as its UTF-8 bytes. Texts are UTF-8 when the value came from the
// reader or DataMapWriter; a byte sequence that is no UTF-8 is written as
// U+FFFD so the output is always valid JSON.
std::string write_json(const DataValue& value);

// For error texts: the kind's name, then the content in parentheses, for
// example Object({"error": String("InvalidRequest")}). Null renders as Null.
// A rendering longer than `limit` bytes is cut as rt::shown_text cuts a text,
// without ever being held whole.
std::string debug_string(const DataValue& value, std::size_t limit = std::string::npos);
// A text in double quotation marks for error texts: a backslash before a
// quotation mark or a backslash; \n, \r, \t, \0 and \u{..} for the other
// control characters; everything else as it is. Cut to `limit` bytes as
// debug_string is.
std::string debug_quoted(std::string_view text, std::size_t limit = std::string::npos);

// ---- Writing records into values ----

// Why a value was refused by DataMapWriter.
class DataWriteError {
 public:
  explicit DataWriteError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  friend bool operator==(const DataWriteError&, const DataWriteError&) = default;

 private:
  std::string message_;
};

// Builds one map value from a record's fields. It refuses keys and texts (also
// nested ones) that are not UTF-8, so every value it gives can be sent as JSON.
// The first refusal is kept and given by finish().
class DataMapWriter {
 public:
  DataMapWriter& text(std::string_view key, std::string_view value);
  DataMapWriter& value(std::string_view key, DataValue value);
  std::expected<DataValue, DataWriteError> finish() &&;

 private:
  DataMap map_;
  std::optional<DataWriteError> error_;
};

// A record type R turns itself into a data value with
// `R::serialize(DataMapWriter) const`.
template <class Record>
std::expected<DataValue, DataWriteError> record_to_data(const Record& record) {
  return record.serialize(DataMapWriter{});
}

}  // namespace atproto
