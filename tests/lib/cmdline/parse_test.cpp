// What the parser matches and which usage errors it reports, on a small
// definition of the tests' own.
#include <gtest/gtest.h>

#include <sstream>

#include "tool.hpp"

namespace cmdline_test {
namespace {

// There are three states: "absent" when the id was never matched, "no-value" when it was matched
// without a value (like a bare -c), and otherwise the value in quotes, so '' shows an empty value.
std::string text_of(const cmdline::Matches& matches, const std::string& id) {
  if (!matches.contains(id)) return "absent";
  const auto* value = matches.get_one<std::string>(id);
  return value ? "'" + *value + "'" : "no-value";
}

std::string flag_of(const cmdline::Matches& matches, const std::string& id) {
  // A null pointer shows as "missing". Every row expects on or off, so these flags are present
  // after any successful parse.
  const bool* value = matches.get_one<bool>(id);
  return value == nullptr ? "missing" : (*value ? "on" : "off");
}

// One line per level, so a table row shows everything that was matched.
std::string describe(const cmdline::Matches& matches) {
  std::ostringstream out;
  out << "level=" << text_of(matches, "level") << " code=" << text_of(matches, "code")
      << " verbose=" << flag_of(matches, "verbose") << " big=" << flag_of(matches, "big");
  // Only one level of subcommand is described, and only from its own matches. Members of add are
  // read only when the matched name is "add".
  const auto* sub = matches.subcommand();
  if (sub == nullptr) return out.str();
  const cmdline::Matches& own = sub->matches;
  out << " | " << sub->name << ": code=" << text_of(own, "code") << " verbose=" << flag_of(own, "verbose");
  if (sub->name == "add") {
    out << " file=" << text_of(own, "file") << " name=" << text_of(own, "name") << " bold=" << flag_of(own, "bold")
        << " numbers=";
    // The -n values come back as ints in command-line order, each followed by a comma, so no
    // values prints nothing after "numbers=".
    for (int number : own.get_many<int>("number")) out << number << ",";
  }
  return out.str();
}

// The expected text is the whole describe() line for the parsed words.
struct MatchRow {
  std::vector<std::string> words;
  std::string expected;
};

TEST(CmdlineParse, MatchesValuesDefaultsAndGlobals) {
  const std::string defaults = "level='low' code=absent verbose=off big=off";
  // "--level=" sets an empty value instead of needing the next word. A bare -c takes no value when
  // the next word starts with "-" or it is the last word. -cX, -c=X and --code=X all attach X.
  const std::vector<MatchRow> rows = {
      {{"list"}, defaults + " | list: code=absent verbose=off"},
      {{"--level", "high", "list"}, "level='high' code=absent verbose=off big=off | list: code=absent verbose=off"},
      {{"--level=", "list"}, "level='' code=absent verbose=off big=off | list: code=absent verbose=off"},
      // Global options reach the subcommand when given before it, and are
      // carried up when given after it.
      {{"-v", "list"}, "level='low' code=absent verbose=on big=off | list: code=absent verbose=on"},
      {{"list", "-v"}, "level='low' code=absent verbose=on big=off | list: code=absent verbose=on"},
      {{"-v", "list", "-v"}, "level='low' code=absent verbose=on big=off | list: code=absent verbose=on"},
      {{"-vb", "list"}, "level='low' code=absent verbose=on big=on | list: code=absent verbose=on"},
      // An optional value: attached, the next word, or none.
      {{"list", "-c"}, "level='low' code=no-value verbose=off big=off | list: code=no-value verbose=off"},
      {{"list", "-c", "-v"}, "level='low' code=no-value verbose=on big=off | list: code=no-value verbose=on"},
      {{"-c", "-v", "list"}, "level='low' code=no-value verbose=on big=off | list: code=no-value verbose=on"},
      {{"-cX", "list"}, "level='low' code='X' verbose=off big=off | list: code='X' verbose=off"},
      {{"-c=X", "list"}, "level='low' code='X' verbose=off big=off | list: code='X' verbose=off"},
      {{"-c=", "list"}, "level='low' code='' verbose=off big=off | list: code='' verbose=off"},
      {{"--code=", "list"}, "level='low' code='' verbose=off big=off | list: code='' verbose=off"},
      {{"--code", "x y", "list"}, "level='low' code='x y' verbose=off big=off | list: code='x y' verbose=off"},
      {{"-vcX", "list"}, "level='low' code='X' verbose=on big=off | list: code='X' verbose=on"},
      // Given at both levels, the later one wins.
      {{"-c", "1", "list", "-c", "2"}, "level='low' code='2' verbose=off big=off | list: code='2' verbose=off"},
      // Repeatable values in command-line order, through the value hook.
      {{"add", "-f", "in", "-n", "3", "-n", "1", "--number=3"},
       defaults + " | add: code=absent verbose=off file='in' name=absent bold=off numbers=3,1,3,"},
      // The alias is reported under the subcommand's name.
      {{"a", "-f", "in", "-B"}, defaults + " | add: code=absent verbose=off file='in' name=absent bold=on numbers="},
      // A lone "-" is a value; attached values may start with "-".
      {{"add", "-f", "-"}, defaults + " | add: code=absent verbose=off file='-' name=absent bold=off numbers="},
      {{"add", "--file=-x"}, defaults + " | add: code=absent verbose=off file='-x' name=absent bold=off numbers="},
      {{"add", "-fx", "--"}, defaults + " | add: code=absent verbose=off file='x' name=absent bold=off numbers="},
      {{"add", "-f", "\xff\xfe"},
       defaults + " | add: code=absent verbose=off file='\xff\xfe' name=absent bold=off numbers="},
      {{"add", "--name", "", "-f", "in"}, defaults + " | add: code=absent verbose=off file='in' name='' bold=off numbers="},
  };
  for (const MatchRow& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    auto parsed = parse(row.words);
    // On failure the trace shows the outcome's text, so a wrong row tells which error it hit.
    ASSERT_TRUE(std::holds_alternative<cmdline::Matches>(parsed)) << std::get<cmdline::Outcome>(parsed).text;
    EXPECT_EQ(describe(std::get<cmdline::Matches>(parsed)), row.expected);
  }
}

struct ErrorRow {
  std::vector<std::string> words;
  std::string message;  // everything between "error: " and the usage line
  std::string usage;    // empty: the error carries no usage line
};

TEST(CmdlineParse, UsageErrors) {
  const std::string top = "tool [OPTIONS] <COMMAND>";
  const std::string add = "tool add [OPTIONS] --file <FILE>";
  const std::string list = "tool list [OPTIONS]";
  // A missing value and an unparsable number carry no usage line; other errors show the usage of
  // the level reached. "\xc0\x80" is an overlong encoding and counts as invalid UTF-8. A repeated
  // -c fails even though its value is optional.
  const std::vector<ErrorRow> rows = {
      // -c takes "list" as its value, so the subcommand is missing.
      {{"-c", "list"},
       "'tool' requires a subcommand but one was not provided\n  [subcommands: add, a, list, help]\n",
       top},
      {{"lst"}, "unrecognized subcommand 'lst'\n  tip: a similar subcommand exists: 'list'\n", top},
      {{"zzz"}, "unrecognized subcommand 'zzz'\n", top},
      {{"\xff"}, "invalid UTF-8 was detected in one or more arguments\n", top},
      {{"--", "list"}, "unexpected argument 'list' found\n", top},
      {{"list", "zzz"}, "unexpected argument 'zzz' found\n", list},
      {{"list", "--level", "x"}, "unexpected argument '--level' found\n", list},
      {{"list", "-V"}, "unexpected argument '-V' found\n", list},
      {{"--verbos", "list"}, "unexpected argument '--verbos' found\n  tip: a similar argument exists: '--verbose'\n",
       top},
      {{"-vx", "list"}, "unexpected argument '-x' found\n", top},
      {{"--verbose=yes", "list"}, "unexpected value 'yes' for '--verbose' found; no more were expected\n", top},
      {{"add"}, "the following required arguments were not provided:\n  --file <FILE>\n", add},
      {{"add", "-f"}, "a value is required for '--file <FILE>' but none was supplied\n", ""},
      {{"add", "-f", "-v"}, "a value is required for '--file <FILE>' but none was supplied\n", ""},
      {{"--level"}, "a value is required for '--level <LEVEL>' but none was supplied\n", ""},
      {{"add", "-f", "x", "-f", "y"}, "the argument '--file <FILE>' cannot be used multiple times\n", add},
      {{"-v", "-v", "list"}, "the argument '--verbose' cannot be used multiple times\n", top},
      {{"list", "-c", "-c"}, "the argument '--code [<CODE>]' cannot be used multiple times\n", list},
      {{"add", "-f", "x", "-n", "x1"}, "invalid value 'x1' for '--number <N>': not a number\n", ""},
      {{"add", "-f", "x", "-n", "\xff"}, "invalid UTF-8 was detected in one or more arguments\n", add},
      {{"add", "-f", "x", "--name", "\xc0\x80"}, "invalid UTF-8 was detected in one or more arguments\n", add},
  };
  // Every usage error is an Error outcome on stderr with status 2. The expected text is built from
  // "error: ", then the message, then the usage line when the row has one, then the help hint.
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    auto parsed = parse(row.words);
    ASSERT_TRUE(std::holds_alternative<cmdline::Outcome>(parsed));
    const auto& outcome = std::get<cmdline::Outcome>(parsed);
    EXPECT_EQ(outcome.kind, cmdline::Outcome::Kind::Error);
    EXPECT_EQ(outcome.stream, cmdline::Stream::Stderr);
    EXPECT_EQ(outcome.status, 2);
    std::string expected = "error: " + row.message;
    if (!row.usage.empty()) expected += "\nUsage: " + row.usage + "\n";
    expected += "\nFor more information, try '--help'.\n";
    EXPECT_EQ(outcome.text, expected);
  }
}

// The name comes from the last path component of the first argument. Here "renamed" replaces
// "tool" in errors and usage, but the version line keeps "tool".
TEST(CmdlineParse, ProgramNameFromThePathShowsInUsageButNotInVersion) {
  cmdline::Command command = tool();
  std::vector<std::string> argv = {"/opt/bin/renamed", "-v"};
  auto parsed = command.parse_process_arguments(argv);
  ASSERT_TRUE(std::holds_alternative<cmdline::Outcome>(parsed));
  EXPECT_NE(std::get<cmdline::Outcome>(parsed).text.find("'renamed' requires a subcommand"), std::string::npos);
  EXPECT_NE(std::get<cmdline::Outcome>(parsed).text.find("Usage: renamed [OPTIONS] <COMMAND>"), std::string::npos);

  argv = {"/opt/bin/renamed", "--version"};
  EXPECT_EQ(std::get<cmdline::Outcome>(command.parse_process_arguments(argv)).text, "tool 1.2.3\n");

  // A fresh command keeps this check apart from the earlier parses. A last path component that is
  // not UTF-8 leaves the usage line naming "tool".
  cmdline::Command unnamed = tool();
  argv = {"/opt/bin/\xff", "-v"};
  auto fallback = unnamed.parse_process_arguments(argv);
  EXPECT_NE(std::get<cmdline::Outcome>(fallback).text.find("Usage: tool [OPTIONS]"), std::string::npos);
}

TEST(CmdlineParse, RenderedErrorOfTheTopCommand) {
  // error() is expected to render the given message like a usage error, with the top command's
  // usage, on stderr with status 2.
  cmdline::Outcome outcome = tool().error("something went wrong");
  EXPECT_EQ(outcome.stream, cmdline::Stream::Stderr);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.text,
            "error: something went wrong\n\nUsage: tool [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
}

TEST(CmdlineParseDeathTest, ReadingAnOptionAsTheWrongTypeIsABug) {
  auto parsed = parse({"list"});
  const auto& matches = std::get<cmdline::Matches>(parsed);
  // "level" holds a string. Reading it as int must abort with a message that contains "read as the
  // wrong type".
  EXPECT_DEATH(matches.get_one<int>("level"), "read as the wrong type");
}

}  // namespace
}  // namespace cmdline_test
