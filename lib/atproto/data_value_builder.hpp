// Builds a data value from JSON events, so that a larger JSON document can
// hand one of its members to it without first building a JSON tree. Strings
// are moved in, not copied. Used by parse_data_value_json (defined beside the
// builder, with the JSON object forms it reads) and by readers of XRPC
// answers that carry data values. What it builds is charged to a
// DecodeBudget (decode_budget.hpp), so no answer costs more than that bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/data_value.hpp"
#include "atproto/decode_budget.hpp"
#include "atproto/json_reader.hpp"

namespace atproto {

class DataValueBuilder final : public JsonEvents {
 public:
  // Charges what it builds to `budget`, which a reader of a larger answer
  // shares with what it builds itself; every value read counts until the
  // budget is gone (take() gives nothing back).
  explicit DataValueBuilder(DecodeBudget& budget) : budget_(budget) {}

  // Each event returns false when the input is refused; error() then says why
  // and the builder takes no further events.
  bool null() override;
  bool boolean(bool value) override;
  bool number_integer(std::int64_t value) override;
  bool number_unsigned(std::uint64_t value) override;
  bool number_float(double value, std::string_view written) override;
  bool string(std::string& value) override;  // moved from
  bool start_object() override;
  bool key(std::string& key) override;  // moved from
  bool end_object() override;
  bool start_array() override;
  bool end_array() override;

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

  bool open(bool is_object);
  bool complete(DataValue value);
  bool refuse(std::string message);
  bool charge_allocation(std::size_t bytes);
  bool charge_text(const std::string& text);
  template <class Item>
  bool push(std::vector<Item>& items, Item item);
  template <class Item>
  bool take_items(std::vector<Item>& gathered, std::vector<Item>& out);

  // frames_[0, depth_) are the open containers. Closed frames stay for their
  // capacity: members gather there and move into an exactly sized vector when
  // the container ends, so a page of records allocates each map only once. A
  // large container gives its vector away instead, so it is never copied.
  DecodeBudget& budget_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::optional<DataValue> result_;
  std::string error_;
};

}  // namespace atproto
