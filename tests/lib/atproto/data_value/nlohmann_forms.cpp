/*
 * Converts between the project's data values and nlohmann JSON documents for the tests.
 * from_nlohmann walks a parsed document depth first and replays it as events into a
 * DataValueBuilder with a fresh DecodeBudget. Whether the document is valid is decided by the
 * builder alone, and the walk stops at its first refusal. to_nlohmann recurses on the value's kind
 * and writes bytes, links and blobs as small objects keyed by $bytes, $link and $type. On the way
 * out, texts, map keys and MIME types pass through utf8_or_replaced, and bytes pass through
 * base64_unpadded.
 */
#include "nlohmann_forms.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "atproto/data_value_builder.hpp"
#include "rt/utf8.hpp"

namespace data_value_test {
namespace {

using atproto::DataKind;
using atproto::DataValue;

// Stops at the builder's first refusal, so the walk is never deeper than the
// builder's nesting limit.
bool feed(const nlohmann::json& json, atproto::JsonEvents& events) {
  using value_t = nlohmann::json::value_t;
  switch (json.type()) {
    case value_t::null:
    // discarded, the mark nlohmann leaves for a value that a parse callback dropped, goes to the
    // builder as null.
    case value_t::discarded:
      return events.null();
    case value_t::boolean:
      return events.boolean(json.get<bool>());
    case value_t::number_integer:
      return events.number_integer(json.get<std::int64_t>());
    case value_t::number_unsigned:
      return events.number_unsigned(json.get<std::uint64_t>());
    case value_t::number_float:
      // The builder gets the number twice: as a double and as dump()'s serialization of it.
      return events.number_float(json.get<double>(), json.dump());
    case value_t::string: {
      std::string text = json.get<std::string>();
      return events.string(text);
    }
    case value_t::binary:
      return false;  // JSON text has no such value
    case value_t::array:
      if (!events.start_array()) return false;
      for (const auto& element : json) {
        if (!feed(element, events)) return false;
      }
      return events.end_array();
    case value_t::object:
      if (!events.start_object()) return false;
      // nlohmann::json keeps object members in a std::map, so keys are fed in sorted order, not in
      // document order.
      for (const auto& [name, element] : json.items()) {
        std::string key = name;
        if (!events.key(key) || !feed(element, events)) return false;
      }
      return events.end_object();
  }
  return false;
}

// Valid sequences are copied whole. Where utf8_sequence_length gives 0, the first byte is swapped
// for the replacement and only that one byte is skipped, so three bad bytes in a row give three
// replacements.
std::string utf8_or_replaced(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t length = rt::utf8_sequence_length(text);
    out += length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(0, length);
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

// Standard base64 without '=': one byte gives 2 digits, two bytes give 3, and three bytes give 4.
std::string base64_unpadded(const atproto::ByteString& bytes) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    // bits stays below 14 and only the lowest bits are read, so high bits dropped by the unsigned
    // shift never reach the output.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 63];
    }
  }
  // The 2 or 4 leftover bits are zero-filled on the right to make the last 6-bit digit.
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
  return out;
}

}  // namespace

std::expected<DataValue, atproto::DataJsonError> from_nlohmann(const nlohmann::json& document) {
  atproto::DecodeBudget budget;
  atproto::DataValueBuilder builder(budget);
  // done() also catches a builder left unfinished after a walk in which no event was refused. An
  // empty builder error gets a generic text.
  if (!feed(document, builder) || !builder.done()) {
    return std::unexpected(atproto::DataJsonError(builder.error().empty() ? "not a data value" : builder.error()));
  }
  return builder.take();
}

nlohmann::json to_nlohmann(const DataValue& value) {
  switch (value.kind()) {
    case DataKind::null:
      return nullptr;
    case DataKind::boolean:
      return *value.as_boolean();
    case DataKind::integer:
      return *value.as_integer();
    case DataKind::text:
      return utf8_or_replaced(*value.as_text());
    case DataKind::bytes:
      return nlohmann::json{{"$bytes", base64_unpadded(*value.as_bytes())}};
    case DataKind::link:
      return nlohmann::json{{"$link", value.as_link()->str()}};
    case DataKind::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const DataValue& item : *value.as_array()) array.push_back(to_nlohmann(item));
      return array;
    }
    case DataKind::map: {
      nlohmann::json object = nlohmann::json::object();
      for (const atproto::DataMapEntry& entry : value.as_map()->entries()) {
        // Two keys that become equal after replacement end up as one member holding the later
        // entry's value.
        object[utf8_or_replaced(entry.key)] = to_nlohmann(entry.value);
      }
      return object;
    }
    case DataKind::blob: {
      const atproto::Blob& blob = *value.as_blob();
      return nlohmann::json{{"$type", "blob"},
                            {"mimeType", utf8_or_replaced(blob.mime_type)},
                            {"ref", {{"$link", blob.ref.str()}}},
                            {"size", blob.size}};
    }
  }
  return nullptr;
}

}  // namespace data_value_test
