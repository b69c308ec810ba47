/*
 * Reads an RFC 3339 datetime in two stages and writes one from a clock reading. read_form checks
 * the text's shape character by character and gathers the fields without range checks. instant_of
 * then checks the calendar date and the clock and converts to a UTC instant. parse runs the two
 * stages in that order and keeps the text exactly as given. datetime_from_utc goes the other way:
 * it rounds to the microsecond and writes the canonical form ending in "Z".
 */
#include "atproto/datetime.hpp"

#include <utility>

#include "rt/try.hpp"

namespace atproto {
namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` digits at `pos`; the caller has checked they are digits.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + (text[pos + i] - '0');
  return value;
}

// Each position of "YYYY-MM-DDTHH:MM:SS": 'd' is a digit, anything else itself.
constexpr std::string_view date_time_shape = "dddd-dd-ddTdd:dd:dd";

struct Fields {
  int year, month, day, hour, minute, second;
  std::uint32_t nanoseconds;
  int offset_minutes;
};

// Stage 1: the form alone. Gives the fields, unchecked for range.
std::expected<Fields, DatetimeError> read_form(std::string_view text) {
  const auto premature = std::unexpected(DatetimeError(DatetimeError::Kind::premature_end));
  // At least one character must follow the 19 shape characters, for the zone ("Z" at the
  // shortest). Shorter input is refused before any index is read.
  if (text.size() < date_time_shape.size() + 1) return premature;
  for (std::size_t i = 0; i < date_time_shape.size(); ++i) {
    const char want = date_time_shape[i];
    if (want == 'd' ? !is_digit(text[i]) : text[i] != want) return premature;
  }
  Fields f{};
  f.year = digits_at(text, 0, 4);
  f.month = digits_at(text, 5, 2);
  f.day = digits_at(text, 8, 2);
  f.hour = digits_at(text, 11, 2);
  f.minute = digits_at(text, 14, 2);
  f.second = digits_at(text, 17, 2);

  std::size_t pos = date_time_shape.size();
  // "5" gives 500000000 ns and "123" gives 123000000. A dot with no digit after it is refused.
  if (text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      f.nanoseconds += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;  // reaches 0 after the ninth digit: the rest only count as form
      ++pos;
    }
    if (pos == first) return premature;
  }

  const std::string_view zone = text.substr(pos);
  // "Z" leaves offset_minutes at 0 from the value-initialised Fields.
  if (zone == "Z") return f;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !is_digit(zone[1]) ||
      !is_digit(zone[2]) || zone[3] != ':' || !is_digit(zone[4]) || !is_digit(zone[5])) {
    return premature;
  }
  // "-00:00" says the local offset is unknown, which a record cannot mean.
  if (zone == "-00:00") return premature;
  const int hours = digits_at(zone, 1, 2);
  const int minutes = digits_at(zone, 4, 2);
  if (hours > 23 || minutes > 59) {
    return std::unexpected(DatetimeError(DatetimeError::Kind::out_of_range));
  }
  // "+05:30" gives 330 and "-08:00" gives -480, while "+24:00" has the right form but was refused
  // above as out of range.
  f.offset_minutes = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  return f;
}

// Stage 2: the calendar and the clock.
std::expected<UtcInstant, DatetimeError> instant_of(const Fields& f) {
  const auto out_of_range = std::unexpected(DatetimeError(DatetimeError::Kind::out_of_range));
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  // Second 60 passes here. Added as plain seconds it lands on the next minute, so 23:59:60Z reads
  // as 00:00:00 of the next day.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return out_of_range;
  const sys_seconds local = sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
  // Subtracting the east-positive offset gives UTC: 10:00+02:00 becomes 08:00Z.
  const sys_seconds utc = local - minutes{f.offset_minutes};
  // An offset can move the instant out of the four-digit years.
  const year utc_year = year_month_day{floor<days>(utc)}.year();
  // "0000-01-01T00:30:00+01:00" is 23:30 UTC on the last day of year -1, so it is refused.
  if (utc_year < year{0} || utc_year > year{9999}) return out_of_range;
  return UtcInstant{utc, f.nanoseconds};
}

void append_padded(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value);
  // Pads with zeros on the left: 7 at width 2 is "07". A longer value is written whole.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

std::string_view DatetimeError::message() const {
  switch (kind_) {
    case Kind::premature_end:
      return "premature end of input";
    case Kind::out_of_range:
      return "input is out of range";
  }
  // Reached only for a kind value outside the two named ones.
  return "input is out of range";
}

std::expected<Datetime, DatetimeError> Datetime::parse(std::string text) {
  // The whole form is checked before any range. A text that is both malformed and out of range
  // reports premature_end.
  const auto fields = read_form(text);
  RT_TRY(fields);
  const auto instant = instant_of(*fields);
  RT_TRY(instant);
  // The text is kept unchanged, including any fraction digits past the ninth.
  return Datetime(std::move(text), *instant, fields->offset_minutes);
}

Datetime datetime_from_utc(sys_time<nanoseconds> instant) {
  // Round to the nearest microsecond, half up.
  const auto since_epoch = instant.time_since_epoch().count();
  // % truncates toward zero, so a count of -1 before the epoch gives -1 here. Adding 1000 and
  // taking % again yields 999, the distance above the microsecond below.
  const long long remainder = ((since_epoch % 1000) + 1000) % 1000;
  if (remainder != 0) {
    // A remainder of 500 rounds up by 500 and one of 499 rounds down by 499. A remainder of 999
    // moves the instant up 1 ns onto the next whole microsecond.
    instant += 1000 - remainder <= remainder ? nanoseconds{1000 - remainder}
                                             : -nanoseconds{remainder};
  }

  const sys_days day_start = floor<days>(instant);
  const year_month_day date{day_start};
  const hh_mm_ss<nanoseconds> time{instant - day_start};
  const long long micros = time.subseconds().count() / 1000;

  std::string text;
  // 27 is the exact length of "YYYY-MM-DDTHH:MM:SS.ffffffZ".
  text.reserve(27);
  append_padded(text, static_cast<int>(date.year()), 4);
  text += '-';
  append_padded(text, static_cast<unsigned>(date.month()), 2);
  text += '-';
  append_padded(text, static_cast<unsigned>(date.day()), 2);
  text += 'T';
  append_padded(text, time.hours().count(), 2);
  text += ':';
  append_padded(text, time.minutes().count(), 2);
  text += ':';
  append_padded(text, time.seconds().count(), 2);
  text += '.';
  append_padded(text, micros, 6);
  text += 'Z';

  const sys_seconds whole = floor<seconds>(instant);
  // After rounding, nanos is a multiple of 1000, matching the six digits written. The offset is 0
  // because the text ends in "Z".
  const auto nanos = static_cast<std::uint32_t>((instant - whole).count());
  return Datetime(std::move(text), UtcInstant{whole, nanos}, 0);
}

sys_time<nanoseconds> current_utc_time() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

}  // namespace atproto
