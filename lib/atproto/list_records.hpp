// The output of com.atproto.repo.listRecords, read straight from the answer's
// JSON text in one pass: the record values are built from the reader's events
// and their texts moved in, so a page of thousands of records costs one parse
// and no copies. Status codes and error bodies are the XRPC layer's business.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/data_value.hpp"

namespace atproto {

struct ListedRecord {
  std::string uri;  // the record's AT URI
  std::string cid;  // the record's content identifier
  DataValue value;  // the record itself

  friend bool operator==(const ListedRecord&, const ListedRecord&) = default;
};

struct ListRecordsOutput {
  std::optional<std::string> cursor;  // present when the PDS has more records
  std::vector<ListedRecord> records;

  friend bool operator==(const ListRecordsOutput&, const ListRecordsOutput&) = default;
};

// The body must be one JSON object with "records" (an array of objects, each
// with the strings "uri" and "cid" and the data value "value") and optionally
// "cursor" (a string or null). Other members, at either level, are skipped
// whatever they hold; a known member given twice is refused. A record value
// follows the data value's JSON rules (parse_data_value_json).
std::expected<ListRecordsOutput, DataJsonError> parse_list_records_output(
    std::string_view json_text);

}  // namespace atproto
