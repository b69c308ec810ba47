// Byte-level helpers: UTF-8 checks, similarity for suggestions, styling
// decisions and writing an outcome.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cmdline/cmdline.hpp"
#include "cmdline/internal.hpp"
#include "rt/utf8.hpp"

namespace cmdline {
namespace {

// Jaro similarity from 0 to 1: matches are equal characters within a window around the same index,
// with each character of b used once; matched pairs out of order lower the score. For "MARTHA" and
// "MARHTA" there are 6 matches and 2 differing positions, halved to 1, giving (1 + 1 + 5/6)/3 ≈
// 0.944.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The window is half the longer length minus one, floored at zero, which is 2 for two six-letter
  // words.
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t from = i > window ? i - window : 0;
    std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Each matched position that differs counts once, so one swapped pair counts 2 and is halved in
  // the formula.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

// Up to 4 shared leading characters each take 0.1 of the remaining gap. "MARTHA" and "MARHTA"
// share 3, so 0.944 + 0.3 × 0.056 ≈ 0.961.
double jaro_winkler(std::string_view a, std::string_view b) {
  double similarity = jaro(a, b);
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return similarity + static_cast<double>(prefix) * 0.1 * (1.0 - similarity);
}

void write_ignoring_failure(int fd, std::string_view text) {
  // write may take only part of the text, and EINTR retries the same remainder.
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nobody left to tell; the exit status still says what happened
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return rt::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) {
  std::string shown;
  while (!bytes.empty()) {
    std::size_t length = rt::utf8_sequence_length(bytes);
    // A length of 0 marks a bad byte. It becomes the replacement sequence and only that one byte
    // is skipped, so the next byte is read afresh.
    if (length == 0) {
      shown += "\xEF\xBF\xBD";
      length = 1;
    } else {
      shown.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return shown;
}

std::string most_similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  // Only a score above 0.7 wins, and a tie keeps the earlier candidate because later ones must be
  // strictly higher; no winner gives an empty string.
  double best_score = 0.7;
  for (const std::string& candidate : candidates) {
    double score = jaro_winkler(word, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

// The first rule that applies decides. No terminal means no styling, even when forced. A non-empty
// NO_COLOR turns it off, CLICOLOR_FORCE other than "0" turns it on, and CLICOLOR=0 turns it off.
// Otherwise it is on for a TERM other than "dumb", or when CLICOLOR or CI is set.
bool should_style(bool is_terminal, const std::function<const char*(const char*)>& getenv) {
  if (!is_terminal) return false;
  auto set = [&](const char* name) { return getenv(name) != nullptr; };
  auto equals = [&](const char* name, std::string_view value) {
    const char* found = getenv(name);
    return found != nullptr && value == found;
  };
  if (set("NO_COLOR") && !equals("NO_COLOR", "")) return false;
  if (set("CLICOLOR_FORCE") && !equals("CLICOLOR_FORCE", "0")) return true;
  if (equals("CLICOLOR", "0")) return false;
  bool term_has_colour = set("TERM") && !equals("TERM", "dumb");
  return term_has_colour || set("CLICOLOR") || set("CI");
}

void print_and_exit(const Outcome& outcome) {
  int fd = outcome.stream == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  write_ignoring_failure(fd, outcome.text_for(should_style(::isatty(fd) == 1)));
  // _exit skips destructors and stdio flushing, which is why the text was sent through write
  // first.
  _exit(outcome.status);
}

// Keeps the last part that is neither empty nor ".", so "/usr/bin/./tool/" gives "tool". A path of
// "/" or one whose last part is ".." gives nothing.
std::optional<std::string> program_name_from_path(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

StyledText& StyledText::add(std::string_view text, Style style) {
  plain.append(text);
  const char* start = "";
  switch (style) {
    // Plain returns early, so styled gets the bare text with no closing sequence.
    case Style::Plain: styled.append(text); return *this;
    case Style::Literal: start = "\x1b[1m"; break;
    case Style::Heading: start = "\x1b[1m\x1b[4m"; break;
    case Style::Error: start = "\x1b[1m\x1b[31m"; break;
    case Style::Good: start = "\x1b[32m"; break;
  }
  styled.append(start).append(text).append("\x1b[0m");
  return *this;
}

// Both texts lose their trailing spaces and newlines, then get one newline; an all-blank text
// becomes "\n".
void StyledText::end_with_one_newline() {
  for (std::string* text : {&plain, &styled}) {
    std::size_t end = text->find_last_not_of(" \n");
    text->erase(end == std::string::npos ? 0 : end + 1);
    text->push_back('\n');
  }
}

}  // namespace cmdline
