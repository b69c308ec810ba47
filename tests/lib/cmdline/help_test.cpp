// Help and version texts generated from the tests' own definition.
#include <gtest/gtest.h>

#include <regex>

#include "tool.hpp"

namespace cmdline_test {
namespace {

// This is what -h prints: one aligned line per entry, with the default after the help text and the
// trailing note at the end.
const std::string short_help =
    "Tool about\n"
    "\n"
    "Usage: tool [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  add   Add things\n"
    "  list  List things\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --level <LEVEL>  How loud [default: low]\n"
    "  -v, --verbose        Say more\n"
    "  -c, --code [<CODE>]  Secret code\n"
    "  -b, --big            Big mode\n"
    "  -h, --help           Print help (see more with '--help')\n"
    "  -V, --version        Print version\n"
    "\n"
    "Trailing note\n";

// This is what --help and the help subcommand print. The long about is added, and each option's
// help sits on its own indented line with a blank line between entries. The help option's own line
// points back to -h.
const std::string long_help =
    "Tool about\n"
    "\n"
    "Long part\n"
    "\n"
    "Usage: tool [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  add   Add things\n"
    "  list  List things\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --level <LEVEL>\n"
    "          How loud\n"
    "\n"
    "          [default: low]\n"
    "\n"
    "  -v, --verbose\n"
    "          Say more\n"
    "\n"
    "  -c, --code [<CODE>]\n"
    "          Secret code\n"
    "\n"
    "  -b, --big\n"
    "          Big mode\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n"
    "\n"
    "  -V, --version\n"
    "          Print version\n"
    "\n"
    "Trailing note\n";

// Display order: number, then letter case-folded with lower case first;
// globals keep the number they have where they are defined.
const std::string add_help =
    "Add things\n"
    "\n"
    "Usage: tool add [OPTIONS] --file <FILE>\n"
    "\n"
    "Options:\n"
    "  -f, --file <FILE>    Input file\n"
    "  -n, --number <N>     A number\n"
    "  -v, --verbose        Say more\n"
    "  -c, --code [<CODE>]  Secret code\n"
    "      --name <NAME>    Plain name\n"
    "  -b, --big            Big mode\n"
    "  -B, --bold           Bold\n"
    "  -h, --help           Print help\n";

// The list subcommand shows only the global options and its own help option. Subcommands get no
// version option.
const std::string list_help =
    "List things\n"
    "\n"
    "Usage: tool list [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -v, --verbose        Say more\n"
    "  -c, --code [<CODE>]  Secret code\n"
    "  -b, --big            Big mode\n"
    "  -h, --help           Print help\n";

// The help subcommand has no Options section, only its repeatable COMMAND argument.
const std::string help_help =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: tool help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

// The defaults are stdout and status 0, which is what every help and version request expects.
struct HelpRow {
  std::vector<std::string> words;
  std::string text;
  cmdline::Stream stream = cmdline::Stream::Stdout;
  int status = 0;
};

TEST(CmdlineHelp, TextsStreamsAndStatuses) {
  // No words at all give the short help on stderr with status 2. -h is found inside the cluster
  // "-vh", and the alias "a" leads to add's help. --version ignores any words after it.
  const std::vector<HelpRow> rows = {
      {{}, short_help, cmdline::Stream::Stderr, 2},
      {{"-h"}, short_help},
      // Help acts as soon as it is met, before anything else is checked.
      {{"-h", "zzz"}, short_help},
      {{"-vh"}, short_help},
      {{"--help"}, long_help},
      {{"help"}, long_help},
      {{"-v", "help"}, long_help},
      {{"add", "-h"}, add_help},
      {{"add", "--help"}, add_help},
      {{"a", "-n", "1", "-h"}, add_help},
      {{"help", "add"}, add_help},
      {{"help", "a"}, add_help},
      {{"list", "-h"}, list_help},
      {{"help", "help"}, help_help},
      {{"-V"}, "tool 1.2.3\n"},
      {{"--version", "zzz"}, "tool 1.2.3\n"},
      {{"help", "nope"},
       "error: unrecognized subcommand 'nope'\n\nUsage: tool [OPTIONS] <COMMAND>\n\nFor more information, try "
       "'--help'.\n",
       cmdline::Stream::Stderr, 2},
      // Words after `help` are only names, even when they look like options.
      {{"help", "list", "-h"},
       "error: unrecognized subcommand '-h'\n\nUsage: tool list [OPTIONS]\n\nFor more information, try '--help'.\n",
       cmdline::Stream::Stderr, 2},
  };
  // Every row must end in an Outcome, never in Matches.
  for (const HelpRow& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    auto parsed = parse(row.words);
    ASSERT_TRUE(std::holds_alternative<cmdline::Outcome>(parsed));
    const auto& outcome = std::get<cmdline::Outcome>(parsed);
    EXPECT_EQ(outcome.text, row.text);
    EXPECT_EQ(outcome.stream, row.stream);
    EXPECT_EQ(outcome.status, row.status);
  }
}

// Without a long about, the short and long help are identical and give no hint toward the other
// form. The value name falls back to the argument's id, "x".
TEST(CmdlineHelp, CommandWithoutLongAboutHasOneHelp) {
  cmdline::Command command("tiny");
  command.about("Tiny").arg(cmdline::Arg("x").short_name('x').long_name("x-ray").help("X"));
  const std::string expected =
      "Tiny\n\nUsage: tiny [OPTIONS]\n\nOptions:\n  -x, --x-ray <x>  X\n  -h, --help       Print help\n";
  EXPECT_EQ(command.render_help(false), expected);
  EXPECT_EQ(command.render_help(true), expected);
}

TEST(CmdlineHelp, StyledTextDiffersOnlyByEscapes) {
  // This covers both help and error outcomes. The plain text has no ESC at all. Removing every SGR
  // escape from the styled text must give back the plain text exactly.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"add", "-h"}, {"zzz"}, {"add"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const auto outcome = std::get<cmdline::Outcome>(parse(words));
    EXPECT_NE(outcome.styled_text, outcome.text);
    EXPECT_EQ(outcome.text.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::regex_replace(outcome.styled_text, std::regex("\x1b\\[[0-9;]*m"), ""), outcome.text);
  }
  const auto help = std::get<cmdline::Outcome>(parse({"-h"}));
  // "Usage:" is expected to be bold and underlined, and the error label bold and red.
  EXPECT_NE(help.styled_text.find("\x1b[1m\x1b[4mUsage:\x1b[0m"), std::string::npos);
  const auto error = std::get<cmdline::Outcome>(parse({"zzz"}));
  EXPECT_TRUE(error.styled_text.starts_with("\x1b[1m\x1b[31merror:\x1b[0m"));
}

}  // namespace
}  // namespace cmdline_test
