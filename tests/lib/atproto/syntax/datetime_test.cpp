/*
 * Tests Datetime parsing and writing: parse checks the form before the range, and every failure
 * gives one of two messages, while accepted text is kept verbatim together with its offset and UTC
 * instant. datetime_from_utc rounds a nanosecond reading to microseconds and writes a 27-character
 * UTC text that parses back to an equal Datetime. The last tests run the public interop vector
 * files through the same parse.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "atproto/datetime.hpp"
#include "vector_file.hpp"

namespace {

using namespace std::chrono;
using atproto::Datetime;
using atproto::DatetimeError;
using atproto::UtcInstant;

// The only two error messages expected: any form failure, and any value that has the right form
// but is not a real date, time or offset.
constexpr std::string_view premature = "premature end of input";
constexpr std::string_view out_of_range = "input is out of range";

// Builds the expected instant as whole seconds since the epoch plus a separate nanosecond part.
UtcInstant utc(sys_days day, seconds time_of_day, std::uint32_t nanoseconds = 0) {
  return UtcInstant{day + time_of_day, nanoseconds};
}

TEST(DatetimeParseTest, FormFirstThenRange) {
  // Rejected rows give only text and error; accepted rows may omit the instant when only text and
  // offset are checked.
  struct Row {
    std::string text;
    std::string_view error;                // empty: accepted
    std::optional<UtcInstant> instant{};   // checked when given
    int offset_minutes = 0;
  };
  // Worked cases: midnight at +05:30 is 18:30 UTC on the day before, offset 330, and ".1" is
  // 100000000 ns; the twelve fraction digits of the 1985 row keep only the first nine, 123456789,
  // without rounding.
  const Row rows[] = {
      {"2024-01-01T00:00:00Z", "", utc(2024y / 1 / 1, 0s)},
      {"2024-01-01T00:00:00.1+05:30", "", utc(2023y / 12 / 31, 18h + 30min, 100'000'000), 330},
      {"2024-01-01T00:00:00-10:00", "", utc(2024y / 1 / 1, 10h), -600},
      {"2024-01-01T00:00:00+00:00", "", utc(2024y / 1 / 1, 0s)},
      {"2024-01-01T00:00:00+23:59", "", utc(2023y / 12 / 31, 1min), 23 * 60 + 59},
      {"1985-04-12T23:20:50.123456789999Z", "", utc(1985y / 4 / 12, 23h + 20min + 50s, 123'456'789)},
      {"2024-02-29T12:00:00Z", "", utc(2024y / 2 / 29, 12h)},
      // A leap second is taken and folded into the next second.
      {"2016-12-31T23:59:60Z", "", utc(2017y / 1 / 1, 0s)},
      {"0000-01-01T00:00:00-01:00", "", utc(0y / 1 / 1, 1h), -60},
      {"2024-01-01 00:00:00Z", premature},
      {"2024-01-01t00:00:00Z", premature},
      {"2024-01-01T00:00:00z", premature},
      {"2024-01-01T00:00:00-00:00", premature},
      {"2024-01-01T00:00:00", premature},
      {"2024-01-01T00:00:00.Z", premature},
      {"2024-01-01T00:00Z", premature},
      {"2024-01-01T00:00:00+0000", premature},
      {"2024-01-01T00:00:00+00", premature},
      {"2024-01-01T00:00:00Z ", premature},
      {" 2024-01-01T00:00:00Z", premature},
      {"+2024-01-01T00:00:00Z", premature},
      {"", premature},
      // The form is checked before the range: a bad form wins over a bad date.
      {"2024-13-45T00:00:00", premature},
      {"2024-02-30T00:00:00Z", out_of_range},
      {"2023-02-29T00:00:00Z", out_of_range},
      {"2024-13-01T00:00:00Z", out_of_range},
      {"2024-00-01T00:00:00Z", out_of_range},
      {"2024-01-00T00:00:00Z", out_of_range},
      {"2024-01-01T24:00:00Z", out_of_range},
      {"2024-01-01T23:60:00Z", out_of_range},
      {"2024-01-01T23:59:61Z", out_of_range},
      {"2024-01-01T00:00:00+24:00", out_of_range},
      {"2024-01-01T00:00:00+05:60", out_of_range},
      // The instant must stay within the four-digit years.
      {"0000-01-01T00:00:00+01:00", out_of_range},
      {"9999-12-31T23:59:59-01:00", out_of_range},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("text [" + row.text + "]");
    const auto datetime = Datetime::parse(row.text);
    // An accepted text must come back character for character, so parse keeps the input rather
    // than rewriting it.
    if (row.error.empty()) {
      ASSERT_TRUE(datetime.has_value()) << datetime.error().message();
      EXPECT_EQ(datetime->text(), row.text);
      EXPECT_EQ(datetime->offset_minutes(), row.offset_minutes);
      if (row.instant) {
        EXPECT_EQ(datetime->instant().seconds, row.instant->seconds);
        EXPECT_EQ(datetime->instant().nanoseconds, row.instant->nanoseconds);
      }
    } else {
      ASSERT_FALSE(datetime.has_value());
      EXPECT_EQ(datetime.error().message(), row.error);
    }
  }
}

// Half a microsecond rounds up: 500 ns gives .000001, 499 ns gives .000000, 1500 ns gives .000002,
// 1499 ns gives .000001.
TEST(DatetimeFromUtcTest, RoundsToMicrosecondsAndWritesSixDigits) {
  struct Row {
    sys_time<nanoseconds> reading;
    std::string text;
  };
  const sys_days day = 2026y / 1 / 2;
  // 23:59:59.9999995 rounds to a full million microseconds, which carries into the second, minute,
  // day and year.
  const Row rows[] = {
      {day + 12h + 500ns, "2026-01-02T12:00:00.000001Z"},
      {day + 12h + 499ns, "2026-01-02T12:00:00.000000Z"},
      {day + 12h + 1500ns, "2026-01-02T12:00:00.000002Z"},
      {day + 12h + 1499ns, "2026-01-02T12:00:00.000001Z"},
      {day + 12h, "2026-01-02T12:00:00.000000Z"},
      {day + 3h + 4min + 5s + 678901us, "2026-01-02T03:04:05.678901Z"},
      // The carry runs on into the next year.
      {sys_days{2025y / 12 / 31} + 23h + 59min + 59s + 999999500ns, "2026-01-01T00:00:00.000000Z"},
      {sys_days{1970y / 1 / 1} + 0ns, "1970-01-01T00:00:00.000000Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Datetime datetime = atproto::datetime_from_utc(row.reading);
    EXPECT_EQ(datetime.text(), row.text);
    // Always 27 characters: 19 for date and time, a dot, six digits and "Z".
    EXPECT_EQ(datetime.text().size(), 27u);
    EXPECT_EQ(datetime.offset_minutes(), 0);
    // The value it gives reads back as the same datetime.
    const auto reread = Datetime::parse(datetime.text());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, datetime);
  }
}

// The exact time is unknown here, so only parsability and the UTC "Z" ending are checked.
TEST(DatetimeFromUtcTest, CurrentTimeGivesAReadableDatetime) {
  const Datetime now = atproto::datetime_from_utc(atproto::current_utc_time());
  EXPECT_TRUE(Datetime::parse(now.text()).has_value()) << now.text();
  EXPECT_TRUE(now.text().ends_with("Z"));
}

// ---- public interop vectors ----

TEST(DatetimeVectorsTest, ValidTextsAreReadAndKept) {
  // Every line of the valid vector file must parse and keep its exact text.
  LOAD_SYNTAX_VECTORS(valid, "datetime_syntax_valid.txt");
  for (const std::string& line : valid) {
    SCOPED_TRACE("valid [" + line + "]");
    const auto datetime = Datetime::parse(line);
    ASSERT_TRUE(datetime.has_value()) << datetime.error().message();
    EXPECT_EQ(datetime->text(), line);
  }
}

TEST(DatetimeVectorsTest, InvalidTextsAreRefused) {
  LOAD_SYNTAX_VECTORS(syntax_invalid, "datetime_syntax_invalid.txt");
  for (const std::string& line : syntax_invalid) {
    SCOPED_TRACE("syntax invalid [" + line + "]");
    const auto datetime = Datetime::parse(line);
    ASSERT_FALSE(datetime.has_value());
    // Every syntax-invalid line fails the form check and every parse-invalid line fails the range
    // check, matching the form-then-range order.
    EXPECT_EQ(datetime.error().message(), premature);
  }
  LOAD_SYNTAX_VECTORS(parse_invalid, "datetime_parse_invalid.txt");
  for (const std::string& line : parse_invalid) {
    SCOPED_TRACE("parse invalid [" + line + "]");
    const auto datetime = Datetime::parse(line);
    ASSERT_FALSE(datetime.has_value());
    EXPECT_EQ(datetime.error().message(), out_of_range);
  }
}

}  // namespace
