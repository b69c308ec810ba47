// Builds a data value from a stream of JSON events (the shape of a SAX
// reader's callbacks), so that a larger JSON document can hand one of its
// members to it without first building a JSON tree. Strings are moved in, not
// copied. Used by parse_data_value_json and by readers of XRPC answers that
// carry data values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/data_value.hpp"

namespace atproto {

class DataValueBuilder {
 public:
  // Each event returns false when the input is refused; error() then says why
  // and the builder takes no further events.
  bool null();
  bool boolean(bool value);
  bool number_integer(std::int64_t value);
  bool number_unsigned(std::uint64_t value);
  bool number_float(double value, std::string_view written);
  bool string(std::string& value);  // moved from
  bool start_object();
  bool key(std::string& key);  // moved from
  bool end_object();
  bool start_array();
  bool end_array();

  // True once one whole value has been read.
  bool done() const { return result_.has_value(); }
  // The value read; only after done(). The builder may then start anew.
  DataValue take();
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool is_object = false;
    DataArray items;
    std::vector<DataMapEntry> entries;
    std::string key;
  };

  bool complete(DataValue value);
  bool refuse(std::string message);

  std::vector<Frame> stack_;
  std::optional<DataValue> result_;
  std::string error_;
};

}  // namespace atproto
