/*
 * Parses a listRecords answer in one streaming pass. read_json_events drives ListRecordsEvents,
 * which tracks the nesting level and the member whose value comes next. It stores the uri, cid and
 * cursor strings itself and routes each record's value through a DataValueBuilder. One
 * DecodeBudget, owned by the events object, is charged for record slots, texts and values alike. A
 * handler stop or a syntax error becomes a DataJsonError carrying the handler's or the reader's
 * message.
 */
#include "atproto/list_records.hpp"

#include <algorithm>

#include "atproto/data_value_builder.hpp"
#include "atproto/http_client.hpp"
#include "atproto/json_reader.hpp"

namespace atproto {
namespace {

// Follows the reader's events through the two known levels (the output
// object, then each record object) and hands every record's "value" to a
// DataValueBuilder. Members it does not know are skipped by depth counting,
// and cost nothing. The records and their texts are charged to the budget
// that the builder charges the values to.
class ListRecordsEvents final : public JsonEvents {
 public:
  explicit ListRecordsEvents(std::size_t text_size) : text_size_(text_size) {}

  ListRecordsOutput output;
  std::string error;

  bool null() override {
    // Every event first asks whether a record value is being built or starts now; only otherwise
    // is the event this handler's own.
    if (building_ || begin_value()) return forward(builder_.null());
    return scalar(Scalar::null, nullptr);
  }
  bool boolean(bool value) override {
    if (building_ || begin_value()) return forward(builder_.boolean(value));
    return scalar(Scalar::other, nullptr);
  }
  bool number_integer(std::int64_t value) override {
    if (building_ || begin_value()) return forward(builder_.number_integer(value));
    return scalar(Scalar::other, nullptr);
  }
  bool number_unsigned(std::uint64_t value) override {
    if (building_ || begin_value()) return forward(builder_.number_unsigned(value));
    return scalar(Scalar::other, nullptr);
  }
  bool number_float(double value, std::string_view written) override {
    if (building_ || begin_value()) return forward(builder_.number_float(value, written));
    return scalar(Scalar::other, nullptr);
  }
  bool string(std::string& value) override {
    if (building_ || begin_value()) return forward(builder_.string(value));
    return scalar(Scalar::string, &value);
  }
  bool start_object() override {
    if (building_ || begin_value()) return forward(builder_.start_object());
    // Inside a skipped member only the depth is counted; the matching end event decrements it back
    // to zero.
    if (skip_depth_ > 0) return ++skip_depth_, true;
    switch (take_pending()) {
      case Pending::none:
      case Pending::value:  // taken by begin_value()
        break;
      case Pending::skip:
        skip_depth_ = 1;
        return true;
      case Pending::cursor:
        return fail("invalid type for `cursor`: expected a string");
      case Pending::records:
        return fail("invalid type for `records`: expected a sequence");
      case Pending::uri:
        return fail("invalid type for `uri`: expected a string");
      case Pending::cid:
        return fail("invalid type for `cid`: expected a string");
    }
    if (level_ == Level::start) {
      level_ = Level::output;
      return true;
    }
    if (level_ == Level::records) {
      level_ = Level::record;
      // Resetting clears the seen flags and the moved-from parts of the previous record.
      record_ = {};
      return true;
    }
    return fail("invalid JSON structure");
  }

  bool key(std::string& key) override {
    if (building_) return forward(builder_.key(key));
    if (skip_depth_ > 0) return true;
    if (level_ == Level::output) {
      if (key == "cursor") return expect(Pending::cursor, seen_cursor_, "cursor");
      if (key == "records") return expect(Pending::records, seen_records_, "records");
    } else if (level_ == Level::record) {
      if (key == "uri") return expect(Pending::uri, record_.seen_uri, "uri");
      if (key == "cid") return expect(Pending::cid, record_.seen_cid, "cid");
      if (key == "value") return expect(Pending::value, record_.seen_value, "value");
    }
    pending_ = Pending::skip;
    return true;
  }

  bool end_object() override {
    if (building_) return forward(builder_.end_object());
    if (skip_depth_ > 0) return --skip_depth_, true;
    if (level_ == Level::record) {
      if (!record_.seen_uri) return fail("missing field `uri`");
      if (!record_.seen_cid) return fail("missing field `cid`");
      if (!record_.seen_value) return fail("missing field `value`");
      // Each record slot is charged on top of its texts and value, so a page of many tiny records
      // still meets the budget.
      if (!budget_.charge(sizeof(ListedRecord))) return fail(DecodeBudget::refusal());
      output.records.push_back(std::move(record_.record));
      level_ = Level::records;
      return true;
    }
    // Here the output object closes; the cursor may be absent, but the records array may not.
    if (!seen_records_) return fail("missing field `records`");
    level_ = Level::done;
    return true;
  }

  bool start_array() override {
    if (building_ || begin_value()) return forward(builder_.start_array());
    if (skip_depth_ > 0) return ++skip_depth_, true;
    switch (take_pending()) {
      case Pending::skip:
        skip_depth_ = 1;
        return true;
      case Pending::records:
        // For example, a 100-byte answer reserves 100 / 29 + 1 = 4 slots, and an answer longer
        // than the HTTP client's limit is sized by that limit.
        level_ = Level::records;
        // No record takes fewer than 29 bytes of JSON, so this is enough and
        // the vector never moves its records. A large reservation is mapped
        // lazily: pages that no record reaches cost nothing. No answer is
        // longer than the HTTP client accepts, nor is the reservation.
        output.records.reserve(std::min(text_size_, max_answer_body_size) / 29 + 1);
        return true;
      case Pending::none:
        // With nothing pending, an array is either the top-level value or an element of records,
        // and both are refused.
        return fail(level_ == Level::start ? "invalid type: sequence, expected an object"
                                           : "invalid JSON structure");
      // The remaining pendings are the string members cursor, uri and cid.
      default:
        return fail("invalid type: sequence, expected a string");
    }
  }

  bool end_array() override {
    if (building_) return forward(builder_.end_array());
    if (skip_depth_ > 0) return --skip_depth_, true;
    // Nested arrays end in the skip or builder branches above, so reaching here means the records
    // array closed and the output object resumes.
    level_ = Level::output;  // only the records array is followed
    return true;
  }

 private:
  enum class Level { start, output, records, record, done };
  enum class Pending { none, skip, cursor, records, uri, cid, value };
  enum class Scalar { null, string, other };

  struct RecordState {
    ListedRecord record;
    bool seen_uri = false, seen_cid = false, seen_value = false;
  };

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  bool charge_text(const std::string& text) {
    // fail returns false, so a refused charge stops reading with the budget's refusal as the
    // error.
    return budget_.charge_text(text) || fail(DecodeBudget::refusal());
  }

  Pending take_pending() {
    const Pending pending = pending_;
    pending_ = Pending::none;
    return pending;
  }

  bool expect(Pending pending, bool& seen, std::string_view name) {
    // The flag is set at the key, before the value arrives, so a second occurrence is refused even
    // when the first value was a null cursor.
    if (seen) return fail("duplicate field `" + std::string(name) + "`");
    seen = true;
    pending_ = pending;
    return true;
  }

  // A record's "value" starts here: its events go to the builder until it is whole.
  bool begin_value() {
    // Inside a skipped member no key sets pending_, so only a record's value key can start
    // building.
    if (skip_depth_ > 0 || pending_ != Pending::value) return false;
    pending_ = Pending::none;
    building_ = true;
    return true;
  }

  // A builder event; when the value is whole it becomes the record's value.
  bool forward(bool accepted) {
    if (!accepted) return fail(builder_.error());
    // building_ stays set until the builder reports done, so every event in between, keys and ends
    // included, goes to the builder.
    if (builder_.done()) {
      record_.record.value = builder_.take();
      building_ = false;
    }
    return true;
  }

  bool scalar(Scalar kind, std::string* text) {
    if (skip_depth_ > 0) return true;
    switch (take_pending()) {
      case Pending::skip:
        return true;
      case Pending::cursor:
        // A null cursor is accepted and leaves the optional cursor absent.
        if (kind == Scalar::null) return true;
        if (kind != Scalar::string) return fail("invalid type for `cursor`: expected a string");
        // The string is moved out of the reader's buffer, then its size is charged to the budget.
        output.cursor = std::move(*text);
        return charge_text(*output.cursor);
      case Pending::uri:
        if (kind != Scalar::string) return fail("invalid type for `uri`: expected a string");
        record_.record.uri = std::move(*text);
        return charge_text(record_.record.uri);
      case Pending::cid:
        if (kind != Scalar::string) return fail("invalid type for `cid`: expected a string");
        record_.record.cid = std::move(*text);
        return charge_text(record_.record.cid);
      case Pending::records:
        return fail("invalid type for `records`: expected a sequence");
      // Without a pending member a scalar is either the whole top-level value or an element of
      // records.
      case Pending::none:
      case Pending::value:  // taken by begin_value()
        break;
    }
    return fail(level_ == Level::start ? "invalid type: expected an object"
                                       : "invalid type: expected a record object");
  }

  std::size_t text_size_;
  Level level_ = Level::start;
  Pending pending_ = Pending::none;
  // Counts the open containers of an unknown member; zero means not skipping.
  std::size_t skip_depth_ = 0;
  bool building_ = false;
  bool seen_cursor_ = false, seen_records_ = false;
  RecordState record_;
  // budget_ is declared before builder_, which is given it at construction, so it is constructed
  // first and destroyed last.
  DecodeBudget budget_;
  DataValueBuilder builder_{budget_};
};

}  // namespace

std::expected<ListRecordsOutput, DataJsonError> parse_list_records_output(
    std::string_view json_text) {
  // The text size is used only to size the records reservation.
  ListRecordsEvents events(json_text.size());
  const JsonReadResult read = read_json_events(json_text, events);
  switch (read.status) {
    case JsonReadResult::Status::done:
      // A done read implies the top-level object closed with records seen, since every other
      // top-level shape stops the handler.
      return std::move(events.output);
    case JsonReadResult::Status::stopped:
      // Builder refusals, budget refusals and shape errors all arrive here through the handler's
      // error.
      return std::unexpected(DataJsonError(std::move(events.error)));
    case JsonReadResult::Status::syntax_error:
      break;
  }
  return std::unexpected(DataJsonError(read.error));
}

}  // namespace atproto
