#include "rt/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(EscapeControlCharactersTest, EscapesWhatATerminalActsOnAndKeepsEveryOtherByte) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      // Retitling and clearing the terminal.
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"a\rb\x7f\x00z"s, "a\\x0db\\x7f\\x00z"},
      {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
      // C1 controls as UTF-8 (U+0080, U+009B, U+009F), and stray C1 bytes.
      {"\xc2\x80 \xc2\x9b" "2J \xc2\x9f", "\\xc2\\x80 \\xc2\\x9b" "2J \\xc2\\x9f"},
      {"x\x9b" "2J\x80", "x\\x9b" "2J\\x80"},
      // A cut-off sequence: its lead byte stays, the C1-range byte after it does not.
      {"\xe2\x80", "\xe2\\x80"},
      // Kept: newline, tab, backslash, printable UTF-8 (U+00A0 is the first
      // after the C1 range) and invalid bytes from 0xA0 up.
      {"line one\n\tline two", "line one\n\tline two"},
      {"C:\\x1b \\\\", "C:\\x1b \\\\"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0 \xe2\x80\x94", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0 \xe2\x80\x94"},
      {"\xff\xa0\xc0\xc1", "\xff\xa0\xc0\xc1"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(rt::escape_control_characters(row.input), row.expected);
  }
}

TEST(TrimWhitespace, RemovesEveryUnicodeWhiteSpaceCharacterAtBothEndsAndNothingElse) {
  const std::vector<std::string> white_space = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
      "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000"};
  for (const std::string& space : white_space) {
    SCOPED_TRACE(testing::PrintToString(space));
    EXPECT_EQ(rt::trim_whitespace(space + space + "a" + space + "b" + space), "a" + space + "b");
    EXPECT_EQ(rt::trim_whitespace(space), "");
  }
  // Near misses: format characters and separators outside White_Space.
  for (const std::string& other : std::vector<std::string>{"\x1c", "\x1f", "\u180e", "\u200b", "\u2060", "\ufeff"}) {
    SCOPED_TRACE(testing::PrintToString(other));
    EXPECT_EQ(rt::trim_whitespace(other + "a" + other), other + "a" + other);
  }
  EXPECT_EQ(rt::trim_whitespace("\u00e9 \u00e9"), "\u00e9 \u00e9");
}

}  // namespace
