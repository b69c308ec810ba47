// A JSON text reader that reports what it reads as events, for the answers
// that carry records. It exists for speed: a listing of thousands of records
// is several megabytes, and this reader scans strings in runs, sizes each
// string once and moves it to the handler, several times faster than a
// general-purpose JSON library's character-at-a-time lexer.
//
// It reads exactly RFC 8259 JSON in UTF-8: no comments, no byte-order mark,
// no trailing commas, one value with only white space around it. Strings are
// checked to be well-formed UTF-8, escapes are decoded (a "\u" surrogate must
// come in a proper pair). It never recurses, so no input can exhaust the
// stack; nesting is limited to max_json_depth, and a number that is not a
// 64-bit integer to max_token_size bytes of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace atproto {

inline constexpr std::size_t max_json_depth = 1024;

// The handler's side. Each event returns false to stop reading.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  // An integer written without fraction or exponent that fits 64 bits:
  // signed when it fits int64, else unsigned.
  virtual bool number_integer(std::int64_t value) = 0;
  virtual bool number_unsigned(std::uint64_t value) = 0;
  // Any other number, with its text as written.
  virtual bool number_float(double value, std::string_view written) = 0;
  virtual bool string(std::string& value) = 0;  // may be moved from
  virtual bool start_object() = 0;
  virtual bool key(std::string& key) = 0;  // may be moved from
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

struct JsonReadResult {
  enum class Status {
    done,          // the whole text was read
    stopped,       // an event returned false; the handler knows why
    syntax_error,  // the text is no JSON; `error` says where and why
  };
  Status status = Status::done;
  std::string error;
};

JsonReadResult read_json_events(std::string_view text, JsonEvents& events);

}  // namespace atproto
