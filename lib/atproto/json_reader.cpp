#include "atproto/json_reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "atproto/decode_budget.hpp"
#include "rt/utf8.hpp"

namespace atproto {
namespace {

// The "C" locale, whatever the process's locale is; none when it cannot be
// made (the process's own locale then serves, which is "C" unless something
// changed it).
locale_t c_numeric_locale() {
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  return locale;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

class Reader {
 public:
  Reader(std::string_view text, JsonEvents& events)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), events_(events) {}

  JsonReadResult run() {
    // A loop over values instead of recursion: the open containers are kept on
    // an explicit stack, so the depth of the input costs heap, not stack.
    for (;;) {
      const Step step = read_value();
      if (step == Step::failed) return result_;
      if (step == Step::opened) continue;  // its first member comes next
      for (;;) {
        skip_white_space();
        if (open_.empty()) {
          if (p_ != end_) return syntax_error("unexpected character after the value");
          return result_;
        }
        if (p_ == end_) return syntax_error("unexpected end of input");
        const bool in_object = open_.back() == '{';
        if (*p_ == ',') {
          ++p_;
          if (in_object && !read_key()) return result_;
          break;  // the next value
        }
        if (*p_ == (in_object ? '}' : ']')) {
          ++p_;
          open_.pop_back();
          if (!(in_object ? events_.end_object() : events_.end_array())) return stopped();
          continue;  // the container was a value: see what follows it
        }
        return syntax_error(in_object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  enum class Step {
    failed,
    complete,  // a scalar or an empty container was read
    opened,    // a container was opened (an object's first key read too)
  };

  Step read_value() {
    skip_white_space();
    if (p_ == end_) return failed(fail_syntax("unexpected end of input"));
    switch (*p_) {
      case '{': {
        ++p_;
        if (!events_.start_object()) return failed(fail_stopped());
        skip_white_space();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return events_.end_object() ? Step::complete : failed(fail_stopped());
        }
        if (!open('{') || !read_key()) return Step::failed;
        return Step::opened;
      }
      case '[': {
        ++p_;
        if (!events_.start_array()) return failed(fail_stopped());
        skip_white_space();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return events_.end_array() ? Step::complete : failed(fail_stopped());
        }
        if (!open('[')) return Step::failed;
        return Step::opened;
      }
      case '"':
        if (!read_string(scratch_)) return Step::failed;
        return done(events_.string(scratch_));
      case 't':
        if (!literal("true")) return Step::failed;
        return done(events_.boolean(true));
      case 'f':
        if (!literal("false")) return Step::failed;
        return done(events_.boolean(false));
      case 'n':
        if (!literal("null")) return Step::failed;
        return done(events_.null());
      default:
        if (*p_ == '-' || is_digit(*p_)) return read_number() ? Step::complete : Step::failed;
        return failed(fail_syntax("unexpected character"));
    }
  }

  static Step failed(bool) { return Step::failed; }
  Step done(bool accepted) { return accepted ? Step::complete : failed(fail_stopped()); }

  // In an object: the key and the colon; the member's value comes next.
  bool read_key() {
    skip_white_space();
    if (p_ == end_ || *p_ != '"') return fail_syntax("expected a string as object key");
    if (!read_string(scratch_)) return false;
    if (!events_.key(scratch_)) return fail_stopped();
    skip_white_space();
    if (p_ == end_ || *p_ != ':') return fail_syntax("expected ':'");
    ++p_;
    return true;
  }

  bool open(char bracket) {
    if (open_.size() >= max_json_depth) return fail_syntax("nesting too deep");
    open_.push_back(bracket);
    return true;
  }

  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return fail_syntax("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // p_ is at the opening quotation mark. The first pass finds the closing one
  // (so the text is sized once); the second copies runs of plain bytes and
  // decodes escapes, checking UTF-8 as it goes.
  bool read_string(std::string& out) {
    const char* const start = ++p_;
    const char* close = start;
    while (close != end_ && *close != '"') {
      if (*close == '\\' && end_ - close >= 2) {
        close += 2;
      } else if (*close == '\\') {
        close = end_;
      } else {
        ++close;
      }
    }
    if (close == end_) return fail_syntax("unterminated string");

    out.clear();
    out.reserve(static_cast<std::size_t>(close - start));
    const char* run = p_;
    while (p_ != close) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (c < 0x20) return fail_syntax("control character in string");
      if (c >= 0x80) {
        const std::size_t length =
            rt::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(close - p_)));
        if (length == 0) return fail_syntax("invalid UTF-8 in string");
        out.append(p_, length);
        p_ += length;
      } else if (!read_escape(out, close)) {
        return false;
      }
      run = p_;
    }
    out.append(run, p_);
    ++p_;  // the closing quotation mark
    return true;
  }

  bool read_escape(std::string& out, const char* close) {
    ++p_;  // the backslash; the first pass saw that a character follows
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        std::uint32_t unit = 0;
        if (!read_hex4(unit, close)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_syntax("lone low surrogate in \\u escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low = 0;
          if (close - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return fail_syntax("lone high surrogate in \\u escape");
          }
          p_ += 2;
          if (!read_hex4(low, close)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_syntax("lone high surrogate in \\u escape");
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        return true;
      }
      default:
        --p_;
        return fail_syntax("invalid escape in string");
    }
  }

  bool read_hex4(std::uint32_t& value, const char* close) {
    if (close - p_ < 4) return fail_syntax("invalid \\u escape");
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return fail_syntax("invalid \\u escape");
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    p_ += 4;
    return true;
  }

  bool read_number() {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail_syntax("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* const integer_end = p_;
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail_syntax("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail_syntax("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const std::string_view written(start, static_cast<std::size_t>(p_ - start));

    if (whole) {
      const char* digits = start + (negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] = std::from_chars(digits, integer_end, magnitude);
      if (ec == std::errc() && ptr == integer_end) {
        constexpr std::uint64_t int64_max = std::numeric_limits<std::int64_t>::max();
        if (!negative) {
          if (magnitude <= int64_max) {
            return events_.number_integer(static_cast<std::int64_t>(magnitude)) || fail_stopped();
          }
          return events_.number_unsigned(magnitude) || fail_stopped();
        }
        if (magnitude <= int64_max + 1) {
          // -(2^63) is representable although 2^63 is not.
          const auto value = magnitude == int64_max + 1
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
          return events_.number_integer(value) || fail_stopped();
        }
      }
      // Too large for 64 bits: it goes on as a floating-point number.
    }
    // strtod in the "C" locale reads every number the grammar above lets
    // through (std::from_chars for doubles would make each run of the
    // program load libm, for its rounding-mode calls). An underflow reads as
    // zero or a subnormal; an overflow has no value at all.
    // strtod needs the text on its own: the copy is held to the token bound.
    // (A string needs no bound here: it is read straight into the value it
    // becomes, which the handler charges.)
    if (written.size() > max_token_size) return fail_syntax(DecodeBudget::token_refusal());
    const std::string text(written);
    char* parsed_end = nullptr;
    const locale_t c_locale = c_numeric_locale();
    const double value = c_locale != locale_t{} ? strtod_l(text.c_str(), &parsed_end, c_locale)
                                                : std::strtod(text.c_str(), &parsed_end);
    if (parsed_end != text.c_str() + text.size()) return fail_syntax("invalid number");
    if (std::isinf(value)) return fail_syntax("number out of range");
    return events_.number_float(value, written) || fail_stopped();
  }

  bool fail_syntax(std::string_view what) {
    result_.status = JsonReadResult::Status::syntax_error;
    result_.error = "invalid JSON at byte " + std::to_string(p_ - begin_) + ": " + std::string(what);
    return false;
  }
  bool fail_stopped() {
    result_.status = JsonReadResult::Status::stopped;
    return false;
  }
  JsonReadResult syntax_error(std::string_view what) {
    fail_syntax(what);
    return result_;
  }
  JsonReadResult stopped() {
    fail_stopped();
    return result_;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  JsonEvents& events_;
  std::vector<char> open_;  // '{' or '[' for each open container
  std::string scratch_;     // handed to the events, which may move it away
  JsonReadResult result_;
};

}  // namespace

JsonReadResult read_json_events(std::string_view text, JsonEvents& events) {
  return Reader(text, events).run();
}

}  // namespace atproto
