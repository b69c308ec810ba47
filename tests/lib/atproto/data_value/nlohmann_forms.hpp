// A data value to and from an nlohmann JSON document: the second opinion the
// data value tests compare the project's own JSON reader and writer with.
// The program itself never goes through nlohmann for data values.
#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "atproto/data_value.hpp"

namespace data_value_test {

// Feeds the document's values to the data value builder, so it follows the
// same rules as parse_data_value_json; only the tokenizer differs.
std::expected<atproto::DataValue, atproto::DataJsonError> from_nlohmann(const nlohmann::json& document);

// The value as an nlohmann document: texts that are no UTF-8 get U+FFFD for
// each bad byte, bytes become {"$bytes": base64 without padding}.
nlohmann::json to_nlohmann(const atproto::DataValue& value);

}  // namespace data_value_test
