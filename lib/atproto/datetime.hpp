// AT Protocol datetime: an RFC 3339 text, kept exactly as made or read, and
// the instant it denotes. Reading is strict about the form and then about the
// calendar; making one from a clock reading gives the canonical form with six
// fraction digits and "Z".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace atproto {

// Why a text is no datetime.
class DatetimeError {
 public:
  enum class Kind {
    premature_end,  // the text does not have the datetime form
    out_of_range,   // the form is right but no such date, time or offset exists
  };

  explicit DatetimeError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // "premature end of input" or "input is out of range".
  std::string_view message() const;

  friend bool operator==(const DatetimeError&, const DatetimeError&) = default;

 private:
  Kind kind_;
};

// A point in time in UTC, to the nanosecond, over the years 0000 to 9999.
struct UtcInstant {
  std::chrono::sys_seconds seconds;
  std::uint32_t nanoseconds = 0;  // 0 to 999999999

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

class Datetime {
 public:
  // Rules, in two stages:
  // 1. Form: "YYYY-MM-DDTHH:MM:SS", optionally "." and one or more digits, then
  //    "Z" or a sign, two hour digits, ":" and two minute digits. Upper-case
  //    "T" and "Z" only; the offset "-00:00" (unknown local offset) is refused.
  //    Anything else fails with "premature end of input".
  // 2. Range: the date must exist, hour <= 23, minute <= 59, second <= 60
  //    (60 is a leap second, folded into the next second), offset hours <= 23,
  //    offset minutes <= 59, and the instant in UTC must fall within the years
  //    0000 to 9999. Anything else fails with "input is out of range".
  // Fraction digits beyond the ninth are kept in the text but ignored for the
  // instant.
  static std::expected<Datetime, DatetimeError> parse(std::string text);

  // The text exactly as stored.
  const std::string& text() const { return text_; }
  UtcInstant instant() const { return instant_; }
  // The stored offset from UTC in minutes, east positive ("Z" is 0).
  int offset_minutes() const { return offset_minutes_; }

  friend bool operator==(const Datetime&, const Datetime&) = default;

 private:
  Datetime(std::string text, UtcInstant instant, int offset_minutes)
      : text_(std::move(text)), instant_(instant), offset_minutes_(offset_minutes) {}

  friend Datetime datetime_from_utc(std::chrono::sys_time<std::chrono::nanoseconds> instant);

  std::string text_;
  UtcInstant instant_;
  int offset_minutes_ = 0;
};

// The datetime of a clock reading: rounded to the nearest microsecond (exactly
// 500 ns rounds up, and a carry runs on into the year) and written as
// "YYYY-MM-DDTHH:MM:SS.ffffffZ", always six fraction digits.
Datetime datetime_from_utc(std::chrono::sys_time<std::chrono::nanoseconds> instant);

// The system clock's current UTC time to the nanosecond.
std::chrono::sys_time<std::chrono::nanoseconds> current_utc_time();

}  // namespace atproto
