/*
 * Checks CID texts (a base58 alphabet test for the "Qm" form; base32 decoding and a varint walk
 * for the "b" form), keeps DataMap entries sorted so that lookups can use binary search, and turns
 * values into compact JSON or a debug rendering through two recursive walks over DataKind. The
 * debug walk writes into DebugOut, which holds at most the limit plus one byte whatever the
 * rendering's full length. DataMapWriter checks every key and nested text for UTF-8 before
 * inserting, so the JSON writer's replacement path is reached only by values built some other way.
 */
#include "atproto/data_value.hpp"

#include <algorithm>
#include <array>

#include "rt/base64.hpp"
#include "rt/text.hpp"

namespace atproto {
namespace {

// Written in place of a byte that begins no UTF-8 sequence.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// ---- base32 and base58 for CIDs ----

constexpr std::string_view base32_alphabet = "abcdefghijklmnopqrstuvwxyz234567";
// Used only to test membership: a CIDv0 text is never decoded.
constexpr std::string_view base58_alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Each character adds 5 bits; as soon as 8 have gathered, the top 8 are written out. For "ae":
// a=0, e=4, so buffer 4 with 10 bits, byte 4>>2 = 1, and the 2 bits left are zero, giving the
// single byte 1.
std::optional<ByteString> decode_base32_lower(std::string_view text) {
  ByteString out;
  // Only a size hint: 5 bits per character, rounded down.
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t value = base32_alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Drops the bits just written, so the buffer never holds more than 12 bits and cannot
      // overflow.
      buffer &= (1u << bits) - 1;
    }
  }
  // Left-over bits only pad the last byte: fewer than one character, all zero.
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

// Reads an unsigned LEB128 varint of at most 9 bytes from the front of `bytes`.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t>& bytes) {
  std::uint64_t value = 0;
  // The span is advanced past every byte read, even when the read fails. For 0x80 0x01 the value
  // is 0 | (1 << 7) = 128. Nine bytes give at most 63 bits, so no shift reaches 64; input that
  // ends before a byte without the high bit gives nullopt.
  for (int i = 0; i < 9 && !bytes.empty(); ++i) {
    const std::uint8_t byte = bytes.front();
    bytes = bytes.subspan(1);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// ---- writing ----

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    // A well-formed sequence is copied whole. A length of 0 means the byte begins no sequence:
    // only that one byte is replaced, and the scan goes on from the next.
    if (c >= 0x80) {
      const std::size_t length = rt::utf8_sequence_length(text);
      if (length == 0) {
        out += replacement_character;
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

// Map entries come out in their stored, sorted order, so keys are written in byte order without
// any sorting here.
void append_json(std::string& out, const DataValue& value) {
  switch (value.kind()) {
    case DataKind::null:
      out += "null";
      return;
    case DataKind::boolean:
      out += *value.as_boolean() ? "true" : "false";
      return;
    case DataKind::integer:
      out += std::to_string(*value.as_integer());
      return;
    case DataKind::text:
      append_json_string(out, *value.as_text());
      return;
    case DataKind::bytes:
      out += "{\"$bytes\":\"";
      rt::append_base64(out, *value.as_bytes(), rt::Base64Alphabet::Standard);
      out += "\"}";
      return;
    case DataKind::link:
      out += "{\"$link\":";
      append_json_string(out, value.as_link()->str());
      out += '}';
      return;
    case DataKind::array: {
      out += '[';
      bool first = true;
      for (const DataValue& item : *value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case DataKind::map: {
      out += '{';
      bool first = true;
      for (const DataMapEntry& entry : value.as_map()->entries()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, entry.key);
        out += ':';
        append_json(out, entry.value);
      }
      out += '}';
      return;
    }
    case DataKind::blob: {
      const Blob& blob = *value.as_blob();
      // The keys are written in the fixed order $type, mimeType, ref, size, which is also their
      // byte order, so a blob's JSON matches how a map with those keys would be written.
      out += "{\"$type\":\"blob\",\"mimeType\":";
      append_json_string(out, blob.mime_type);
      out += ",\"ref\":{\"$link\":";
      append_json_string(out, blob.ref.str());
      out += "},\"size\":";
      out += std::to_string(blob.size);
      out += '}';
      return;
    }
  }
}

// Where a debug rendering goes: the first `limit` bytes and one more (to
// tell where a cut may fall) are kept, and the whole length is counted, so a
// rendering cut short costs no more than what it shows.
class DebugOut {
 public:
  // keep_ is one past the limit, except that npos stays npos, because npos + 1 would wrap to 0 and
  // keep nothing.
  explicit DebugOut(std::size_t limit)
      : limit_(limit), keep_(limit == std::string::npos ? limit : limit + 1) {}

  DebugOut& operator+=(std::string_view text) {
    size_ += text.size();
    // size_ counts every byte, while kept_ stops growing at keep_, so a huge rendering costs only
    // the counting.
    if (kept_.size() < keep_) kept_.append(text.substr(0, keep_ - kept_.size()));
    return *this;
  }
  DebugOut& operator+=(char c) { return *this += std::string_view(&c, 1); }

  // The rendering, or its first bytes and how many were left out.
  std::string finish() && {
    if (size_ <= limit_) return std::move(kept_);
    // With limit 10 and a 25-byte rendering, kept_ holds 11 bytes; if the cut falls at 10, the
    // marker reports 15 bytes left out.
    const std::size_t cut = rt::cut_point(kept_, limit_);
    kept_.resize(cut);
    kept_ += rt::left_out_marker(size_ - cut);
    return std::move(kept_);
  }

 private:
  std::size_t limit_;
  std::size_t keep_;
  std::size_t size_ = 0;
  std::string kept_;
};

// Works byte by byte with no UTF-8 check: bytes of 0x80 and above pass through unchanged, even
// when they form no valid sequence.
void append_debug_string(DebugOut& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >> 4) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_debug(DebugOut& out, const DataValue& value) {
  switch (value.kind()) {
    case DataKind::null:
      out += "Null";
      return;
    case DataKind::boolean:
      out += *value.as_boolean() ? "Boolean(true)" : "Boolean(false)";
      return;
    case DataKind::integer:
      out += "Integer(" + std::to_string(*value.as_integer()) + ")";
      return;
    case DataKind::text:
      out += "String(";
      append_debug_string(out, *value.as_text());
      out += ')';
      return;
    case DataKind::bytes: {
      out += "Bytes([";
      bool first = true;
      // Bytes are listed in decimal, for example Bytes([1, 255]).
      for (std::uint8_t byte : *value.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(byte);
      }
      out += "])";
      return;
    }
    case DataKind::link:
      out += "Link(";
      append_debug_string(out, value.as_link()->str());
      out += ')';
      return;
    case DataKind::array: {
      out += "Array([";
      bool first = true;
      for (const DataValue& item : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "])";
      return;
    }
    case DataKind::map: {
      out += "Object({";
      bool first = true;
      for (const DataMapEntry& entry : value.as_map()->entries()) {
        if (!first) out += ", ";
        first = false;
        append_debug_string(out, entry.key);
        out += ": ";
        append_debug(out, entry.value);
      }
      out += "})";
      return;
    }
    case DataKind::blob: {
      const Blob& blob = *value.as_blob();
      out += "Blob({\"mimeType\": String(";
      append_debug_string(out, blob.mime_type);
      out += "), \"ref\": Link(";
      append_debug_string(out, blob.ref.str());
      out += "), \"size\": Integer(" + std::to_string(blob.size) + ")})";
      return;
    }
  }
}

// The first text (key or value) inside `value` that is no UTF-8, if any.
std::optional<std::string> first_invalid_text(const DataValue& value) {
  // Depth first: in a map, each key is checked before its value, and the first failure found is
  // the one named. Links, bytes and integers hold no free text and are not checked.
  switch (value.kind()) {
    case DataKind::text:
      if (!rt::is_valid_utf8(*value.as_text())) return "a text";
      return std::nullopt;
    case DataKind::blob:
      if (!rt::is_valid_utf8(value.as_blob()->mime_type)) return "a blob's mimeType";
      return std::nullopt;
    case DataKind::array:
      for (const DataValue& item : *value.as_array()) {
        if (auto found = first_invalid_text(item)) return found;
      }
      return std::nullopt;
    case DataKind::map:
      for (const DataMapEntry& entry : value.as_map()->entries()) {
        if (!rt::is_valid_utf8(entry.key)) return "a map key";
        if (auto found = first_invalid_text(entry.value)) return found;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

// ---- CidLink ----

std::optional<CidLink> CidLink::parse(std::string_view text) {
  // Only the length, the prefix and the alphabet are checked; the base58 content is not decoded.
  if (text.size() == 46 && text.starts_with("Qm")) {
    for (char c : text) {
      if (base58_alphabet.find(c) == std::string_view::npos) return std::nullopt;
    }
    return CidLink(std::string(text));
  }
  // A lone "b" (size 1) is refused here, before decoding.
  if (text.size() < 2 || text.front() != 'b') return std::nullopt;
  const auto bytes = decode_base32_lower(text.substr(1));
  if (!bytes) return std::nullopt;
  std::span<const std::uint8_t> rest(*bytes);
  const auto version = read_varint(rest);
  const auto codec = read_varint(rest);
  const auto hash_code = read_varint(rest);
  const auto digest_length = read_varint(rest);
  // The version must be 1; the codec and the hash code may be any value that reads as a varint.
  if (!version || *version != 1 || !codec || !hash_code || !digest_length) return std::nullopt;
  // The digest must fill exactly what is left: a version of 1, a codec, a hash code and a length
  // of 32 must be followed by exactly 32 bytes, no more and no fewer.
  if (rest.size() != *digest_length) return std::nullopt;
  return CidLink(std::string(text));
}

// ---- DataMap ----

DataMap DataMap::from_entries(std::vector<DataMapEntry> entries) {
  DataMap map;
  const auto by_key = [](const DataMapEntry& a, const DataMapEntry& b) { return a.key < b.key; };
  if (entries.size() <= 16) {
    // Records have a handful of keys: an insertion sort, stable and without
    // the scratch buffer that std::stable_sort allocates.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // An entry moves back only past entries with strictly greater keys, so entries with equal
      // keys keep their input order, as stable_sort would keep it.
      for (auto at = it; at != entries.begin() && by_key(*at, *(at - 1)); --at) {
        std::swap(*at, *(at - 1));
      }
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), by_key);
  }
  // Of equal keys keep the last, which stable sorting left last in its run.
  auto out = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    auto next = it + 1;
    // An entry is dropped when the next one has the same key, so only the last of each run stays.
    // Keys a(1), a(2), b give a(2), b.
    if (next != entries.end() && next->key == it->key) continue;
    // Skips moving an entry onto itself while nothing has been dropped yet.
    if (out != it) *out = std::move(*it);
    ++out;
  }
  entries.erase(out, entries.end());
  map.entries_ = std::move(entries);
  return map;
}

void DataMap::insert_or_assign(std::string key, DataValue value) {
  // Finds the first entry whose key is not less than the new key, so an insert there keeps the
  // entries sorted; the vector insert shifts the entries that follow.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const DataMapEntry& entry, const std::string& k) {
                               return entry.key < k;
                             });
  if (it != entries_.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    entries_.insert(it, DataMapEntry{std::move(key), std::move(value)});
  }
}

const DataValue* DataMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const DataMapEntry& entry, std::string_view k) {
                               return std::string_view(entry.key) < k;
                             });
  // The lower bound is only a candidate: it may hold a greater key, or be the end.
  if (it == entries_.end() || it->key != key) return nullptr;
  return &it->value;
}

DataValue* DataMap::find(std::string_view key) {
  // Only the const lookup is written once; casting away const is sound here because *this is
  // non-const.
  return const_cast<DataValue*>(std::as_const(*this).find(key));
}

std::span<const DataMapEntry> DataMap::entries() const { return entries_; }

// Leaves this map's entries moved from; the map should not be used afterwards.
std::vector<DataMapEntry> DataMap::release() && { return std::move(entries_); }

bool operator==(const DataMap& a, const DataMap& b) { return a.entries_ == b.entries_; }

// ---- JSON ----

std::string nesting_refusal() { return "nesting deeper than " + std::to_string(max_data_depth) + " levels"; }

std::string write_json(const DataValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string debug_string(const DataValue& value, std::size_t limit) {
  DebugOut out(limit);
  append_debug(out, value);
  // finish() applies the limit, so the walk itself never has to check it.
  return std::move(out).finish();
}

std::string debug_quoted(std::string_view text, std::size_t limit) {
  DebugOut out(limit);
  append_debug_string(out, text);
  return std::move(out).finish();
}

// ---- DataMapWriter ----

DataMapWriter& DataMapWriter::text(std::string_view key, std::string_view value) {
  return this->value(key, DataValue::text(std::string(value)));
}

DataMapWriter& DataMapWriter::value(std::string_view key, DataValue value) {
  // Once a refusal is kept, every later call changes nothing, so finish() reports the first
  // refusal.
  if (error_) return *this;
  if (!rt::is_valid_utf8(key)) {
    error_ = DataWriteError("a map key is not valid UTF-8");
  } else if (auto found = first_invalid_text(value)) {
    // For example, a bad text nested under the key "name" gives: a text in "name" is not valid
    // UTF-8.
    error_ = DataWriteError(*found + " in \"" + std::string(key) + "\" is not valid UTF-8");
  } else {
    // A key given twice keeps the value of the later call.
    map_.insert_or_assign(std::string(key), std::move(value));
  }
  return *this;
}

std::expected<DataValue, DataWriteError> DataMapWriter::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return DataValue::map(std::move(map_));
}

}  // namespace atproto
