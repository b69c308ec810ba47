// UTF-8 checks, the styling decision and program names from paths.
#include <gtest/gtest.h>

#include <map>

#include "cmdline/cmdline.hpp"

namespace {

// The rejected rows cover a byte that never occurs in UTF-8, sequences cut short, overlong forms,
// a surrogate, a code point above the Unicode maximum and a lone continuation byte. The last row
// puts a bad byte after valid text, so the whole string must be checked and not only its start.
TEST(CmdlineText, Utf8Validation) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x94\x91", true},      // U+1F511
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xff", false},
      {"\xc3", false},                 // cut short
      {"\xe2\x82", false},             // cut short
      {"\xc0\x80", false},             // overlong NUL
      {"\xe0\x80\xaf", false},         // overlong
      {"\xf0\x80\x80\xaf", false},     // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // lone continuation
      {"ok\xc3\xa9\xff", false},
  };
  for (const auto& [bytes, valid] : rows) {
    // Printing through gtest's printer names the failing row even when its bytes are not
    // printable.
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(cmdline::is_valid_utf8(bytes), valid);
  }
}

// The rows fix a precedence. Without a terminal nothing is styled, even with CLICOLOR_FORCE. A
// non-empty NO_COLOR beats everything. CLICOLOR_FORCE other than "0" styles even over CLICOLOR=0.
// Otherwise CLICOLOR=0 turns styling off, and a missing or "dumb" TERM turns it off unless
// CLICOLOR or CI is set.
TEST(CmdlineText, StylingFollowsTheTerminalAndColourVariables) {
  struct Row {
    bool terminal;
    std::map<std::string, std::string> environment;
    bool styled;
  };
  const std::vector<Row> rows = {
      {false, {{"TERM", "xterm"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}}, false},  // never into a pipe or file
      {true, {{"TERM", "xterm"}}, true},
      {true, {}, false},
      {true, {{"TERM", "dumb"}}, false},
      {true, {{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true},
      {true, {{"TERM", "dumb"}, {"CI", "true"}}, true},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},  // empty NO_COLOR does not count
      {true, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false},
      {true, {{"CLICOLOR_FORCE", "1"}}, true},
      {true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "0"}}, false},
      {true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
      {true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.environment) + (row.terminal ? " terminal" : " pipe"));
    // Answers from the row's map: an absent name gives nullptr, as for an unset variable, and a
    // present one gives its value. This keeps an empty NO_COLOR distinct from no NO_COLOR.
    auto lookup = [&](const char* name) -> const char* {
      auto found = row.environment.find(name);
      return found == row.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(cmdline::should_style(row.terminal, lookup), row.styled);
  }
}

// Rows expect the last path component, ignoring trailing and doubled slashes and a final ".", so
// "bin//keys/." gives "keys". An empty path, the root, ".", a path ending in "..", or a name that
// is not valid UTF-8 gives nullopt.
TEST(CmdlineText, ProgramNameFromPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"pellarin", "pellarin"},
      {"/usr/local/bin/keys", "keys"},
      {"./bin/keys/", "keys"},
      {"bin//keys/.", "keys"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"bin/..", std::nullopt},
      {"/usr/bin/k\xff", std::nullopt},
      {"/usr/bin/k\xc3\xa9", "k\xc3\xa9"},
  };
  for (const auto& [path, name] : rows) {
    SCOPED_TRACE(::testing::PrintToString(path));
    EXPECT_EQ(cmdline::program_name_from_path(path), name);
  }
}

}  // namespace
