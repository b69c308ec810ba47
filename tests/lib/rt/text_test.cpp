/*
 * Tests rt::shown_text. Text within the byte limit is kept whole. Longer text is cut at the limit,
 * backed off to the start of any UTF-8 character the cut splits, and followed by the count of
 * bytes left out. For example, "a", a four-byte character and "z" at limit 4 keeps "a" and leaves
 * out 5 bytes. The one-argument form uses rt::max_shown_text: 10000 bytes with 5904 left out means
 * that limit is 4096.
 */
#include "rt/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownText, ShortTextsStayWholeAndLongOnesAreCutOnACharacterWithTheCountLeftOut) {
  struct Row {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const std::string e_acute = "\xC3\xA9";     // two bytes
  const std::string euro = "\xE2\x82\xAC";    // three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  const Row rows[] = {
      {"empty", "", 4, ""},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd [... 1 bytes left out]"},
      {"a cut inside a two-byte character backs off", "abc" + e_acute, 4, "abc [... 2 bytes left out]"},
      {"a cut after a whole character stays", "ab" + e_acute + "z", 4, "ab" + e_acute + " [... 1 bytes left out]"},
      {"a cut inside a three-byte character", "ab" + euro, 4, "ab [... 3 bytes left out]"},
      {"a cut inside a four-byte character", "a" + smile + "z", 4, "a [... 5 bytes left out]"},
      {"stray continuation bytes are cut where they are", std::string(8, '\x80'), 4,
       std::string(4, '\x80') + " [... 4 bytes left out]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(rt::shown_text(row.text, row.limit), row.shown);
  }
  const std::string page(10000, 'x');
  EXPECT_EQ(rt::shown_text(page), page.substr(0, rt::max_shown_text) + " [... 5904 bytes left out]");
}

}  // namespace
