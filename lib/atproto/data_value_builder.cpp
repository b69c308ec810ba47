// Reading JSON into data values: the builder that takes JSON events and the
// object forms it recognises ($link, $bytes, blob).
#include "atproto/data_value_builder.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "rt/base64.hpp"
#include "rt/text.hpp"

namespace atproto {
namespace {

// Record bytes are read leniently: padding or none, and stray bits in the
// last letter are dropped.
std::optional<ByteString> decode_base64(std::string_view text) {
  // Ignored padding accepts the text with or without trailing "=". With zero_unused_bits false, a
  // last letter whose leftover bits are not zero is still taken. An empty text gives zero bytes.
  static constexpr rt::Base64Rules record_bytes{.alphabet = rt::Base64Alphabet::Standard,
                                                .padding = rt::Base64Padding::Ignored,
                                                .zero_unused_bits = false,
                                                .allow_empty = true};
  return rt::decode_base64<ByteString>(text, record_bytes);
}

// ---- JSON object forms ----

std::expected<DataValue, DataJsonError> json_refusal(std::string message) {
  return std::unexpected(DataJsonError(std::move(message)));
}

// finish_object calls this only when $type is "blob". So once ref, mimeType and size are found, a
// size of 4 leaves $type as the only other key. Any missing or extra key is refused before the
// members' types are checked.
std::expected<DataValue, DataJsonError> finish_blob(DataMap& map) {
  const DataValue* ref = map.find("ref");
  const DataValue* mime_type = map.find("mimeType");
  const DataValue* size = map.find("size");
  if (map.size() != 4 || !ref || !mime_type || !size) {
    return json_refusal("a blob must have exactly the keys $type, ref, mimeType and size");
  }
  if (!ref->as_link()) return json_refusal("a blob's ref must be a CID link");
  if (!mime_type->as_text()) return json_refusal("a blob's mimeType must be a string");
  // A size of 0 passes; -1, or a size that is text or a link, is refused.
  if (!size->as_integer() || *size->as_integer() < 0) {
    return json_refusal("a blob's size must be an integer of at least 0");
  }
  return DataValue::blob(Blob{*ref->as_link(), *mime_type->as_text(), *size->as_integer()});
}

// Turns the members of one JSON object into a link, bytes, a blob or a map.
std::expected<DataValue, DataJsonError> finish_object(std::vector<DataMapEntry> entries) {
  // The marker keys are tried in a fixed order: $link, then $bytes, then $type. So an object
  // holding both $link and $bytes fails as a $link object with another key. A $type other than
  // "blob" leaves an ordinary map, but an empty or non-text $type is refused whatever the other
  // keys.
  DataMap map = DataMap::from_entries(std::move(entries));
  if (const DataValue* link = map.find("$link")) {
    if (map.size() != 1) return json_refusal("a $link object must have no other key");
    const std::string* text = link->as_text();
    if (!text) return json_refusal("$link must be a string");
    auto cid = CidLink::parse(*text);
    if (!cid) return json_refusal("invalid CID in $link: " + rt::shown_text(*text));
    return DataValue::link(std::move(*cid));
  }
  if (const DataValue* bytes = map.find("$bytes")) {
    if (map.size() != 1) return json_refusal("a $bytes object must have no other key");
    const std::string* text = bytes->as_text();
    if (!text) return json_refusal("$bytes must be a string");
    auto decoded = decode_base64(*text);
    if (!decoded) return json_refusal("invalid base64 in $bytes");
    return DataValue::bytes(std::move(*decoded));
  }
  if (const DataValue* type = map.find("$type")) {
    const std::string* text = type->as_text();
    if (!text || text->empty()) return json_refusal("$type must be a non-empty string");
    if (*text == "blob") return finish_blob(map);
  }
  return DataValue::map(std::move(map));
}

// Only finite doubles with no fraction that fit in int64 pass. 100.0 becomes the integer 100, and
// -9223372036854775808.0 (equal to -limit) also passes. 1.5, NaN and 9.3e18 are refused, with the
// number quoted as it was written.
std::expected<DataValue, DataJsonError> integer_from_float(double value, std::string_view written) {
  // 2^63 is exact as a double; anything from there up does not fit.
  constexpr double limit = 9223372036854775808.0;
  if (std::isfinite(value) && std::trunc(value) == value && value >= -limit && value < limit) {
    return DataValue::integer(static_cast<std::int64_t>(value));
  }
  return json_refusal("floating-point numbers are not allowed: " + rt::shown_text(written));
}

}  // namespace

// ---- DataValueBuilder ----

bool DataValueBuilder::refuse(std::string message) {
  // Always returns false, so callers write `return refuse(...)` or `ok || refuse(...)` and pass
  // the refusal straight up the chain of events.
  error_ = std::move(message);
  return false;
}

bool DataValueBuilder::charge_allocation(std::size_t bytes) {
  // refuse runs only when the charge fails; the || short-circuits on success.
  return budget_.charge_allocation(bytes) || refuse(DecodeBudget::refusal());
}

bool DataValueBuilder::charge_text(const std::string& text) {
  return budget_.charge_text(text) || refuse(DecodeBudget::refusal());
}

template <class Item>
bool DataValueBuilder::push(std::vector<Item>& items, Item item) {
  // make_room charges for and reserves the doubled storage first. So push_back below never grows
  // the vector past what was charged.
  if (!budget_.make_room(items)) return refuse(DecodeBudget::refusal());
  items.push_back(std::move(item));
  return true;
}

// A closed container's members: copied into an exactly sized vector while
// they are few (a record's keys), so that the frame keeps its storage for the
// next one; given away whole when they are many, never copied once more.
template <class Item>
bool DataValueBuilder::take_items(std::vector<Item>& gathered, std::vector<Item>& out) {
  // A record of 5 keys is charged one allocation of 5 entries and copied out, and the frame's
  // vector keeps its capacity. 200 array items are moved out as they stand, since make_room
  // already charged their storage as it grew.
  constexpr std::size_t copied_at_most = 64;
  if (gathered.size() > copied_at_most) {
    out = std::exchange(gathered, {});
    return true;
  }
  // An empty container allocates nothing, so nothing is charged.
  if (!gathered.empty() && !charge_allocation(gathered.size() * sizeof(Item))) return false;
  out.assign(std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end()));
  gathered.clear();
  return true;
}

// With no container open, the value is the whole result. Inside an object it pairs with the key
// last set by key(); inside an array it is appended.
bool DataValueBuilder::complete(DataValue value) {
  if (depth_ == 0) {
    result_ = std::move(value);
    return true;
  }
  Frame& top = frames_[depth_ - 1];
  if (top.is_object) return push(top.entries, DataMapEntry{std::move(top.key), std::move(value)});
  return push(top.items, std::move(value));
}

bool DataValueBuilder::open(bool is_object) {
  // Refuses a container past max_data_depth before any frame is touched.
  if (depth_ >= max_data_depth) return refuse(nesting_refusal());
  // A frame is added only when depth_ reaches frames_.size(). The clears below keep the vectors'
  // capacity for the next container at this depth.
  if (frames_.size() == depth_) frames_.emplace_back();
  Frame& frame = frames_[depth_++];
  frame.is_object = is_object;
  frame.entries.clear();
  frame.items.clear();
  return true;
}

bool DataValueBuilder::null() { return complete(DataValue::null()); }
bool DataValueBuilder::boolean(bool value) { return complete(DataValue::boolean(value)); }
bool DataValueBuilder::number_integer(std::int64_t value) {
  return complete(DataValue::integer(value));
}

bool DataValueBuilder::number_unsigned(std::uint64_t value) {
  // 9223372036854775807 passes. 9223372036854775808 and above are refused, because a data value
  // integer is signed 64-bit.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return refuse("integer out of range: " + std::to_string(value));
  }
  return complete(DataValue::integer(static_cast<std::int64_t>(value)));
}

bool DataValueBuilder::number_float(double value, std::string_view written) {
  auto integer = integer_from_float(value, written);
  if (!integer) return refuse(integer.error().message());
  return complete(std::move(*integer));
}

bool DataValueBuilder::string(std::string& value) {
  // The text's heap storage, if it has any, is charged before the string is moved out, and the
  // caller's string is left moved-from.
  if (!charge_text(value)) return false;
  return complete(DataValue::text(std::move(value)));
}

bool DataValueBuilder::start_object() { return open(true); }

bool DataValueBuilder::key(std::string& key) {
  if (!charge_text(key)) return false;
  // The key waits in the frame until the member's value arrives in complete(), which moves it into
  // the entry.
  frames_[depth_ - 1].key = std::move(key);
  return true;
}

bool DataValueBuilder::end_object() {
  // depth_ drops first, so complete() below sees the parent as the top frame. The closed frame
  // stays in frames_ for reuse.
  Frame& frame = frames_[--depth_];
  std::vector<DataMapEntry> entries;
  if (!take_items(frame.entries, entries)) return false;
  // Sorting more than a handful of keys takes a scratch buffer as large.
  if (entries.size() > 16 && !charge_allocation(entries.size() * sizeof(DataMapEntry))) return false;
  auto value = finish_object(std::move(entries));
  if (!value) return refuse(value.error().message());
  const ByteString* bytes = value->as_bytes();
  // Decoded bytes are a new allocation, uncharged while reading, so their capacity is charged
  // here. The text of a parsed link is charged in the same way.
  if (bytes && !bytes->empty() && !charge_allocation(bytes->capacity())) return false;
  if (const CidLink* link = value->as_link(); link && !charge_text(link->str())) return false;
  return complete(std::move(*value));
}

bool DataValueBuilder::start_array() { return open(false); }

bool DataValueBuilder::end_array() {
  Frame& frame = frames_[--depth_];
  DataArray items;
  if (!take_items(frame.items, items)) return false;
  return complete(DataValue::array(std::move(items)));
}

DataValue DataValueBuilder::take() {
  // Leaves result_ empty, so done() turns false again and the builder can read another value.
  DataValue value = std::move(*result_);
  result_.reset();
  return value;
}

// ---- reading JSON ----

std::expected<DataValue, DataJsonError> parse_data_value_json(std::string_view json_text) {
  // Each call has a fresh budget, so each document is bounded on its own.
  DecodeBudget budget;
  DataValueBuilder builder(budget);
  const JsonReadResult read = read_json_events(json_text, builder);
  // stopped means a builder event returned false and error() holds the reason. A syntax error
  // takes the reader's own message.
  switch (read.status) {
    case JsonReadResult::Status::done:
      return builder.take();
    case JsonReadResult::Status::stopped:
      return json_refusal(builder.error());
    case JsonReadResult::Status::syntax_error:
      break;
  }
  return json_refusal(read.error);
}

}  // namespace atproto
