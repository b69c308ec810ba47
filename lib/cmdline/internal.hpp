// Shared between the parser and the renderer; not part of the public API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdline/cmdline.hpp"

namespace cmdline {

// Builds the plain and the styled form of a text side by side, so that the
// stream can pick one when it is known to be a terminal or not.
class StyledText {
 public:
  enum class Style { Plain, Literal, Heading, Error, Good };

  StyledText& add(std::string_view text, Style style = Style::Plain);
  // Drops trailing blanks and newlines, then ends the text with one newline.
  void end_with_one_newline();

  std::string plain;
  std::string styled;
};

// An option as seen at one command level: its definition and its display
// number (definition order within the command that defines it).
struct LevelArg {
  const Arg* arg;
  int order;
};

// One command level during parsing and rendering: the command, the name shown
// in its usage line ("prog sub") and every option accepted there, own and
// inherited global ones, in display order.
struct Level {
  const Command* command;
  std::string usage_name;
  std::vector<LevelArg> args;
};

struct Internals {
  static Level make_level(const Command& command, const Level* parent, std::string_view bin_name);
  // The parser's own options and the implicit `help` subcommand.
  static const Arg& help_flag();
  static const Arg& version_flag();
  static const Command& help_subcommand();
  static bool is_positional(const Arg& arg) { return !arg.short_ && arg.long_.empty(); }
  static bool has_help_subcommand(const Command& command) { return !command.subcommands_.empty(); }
  static const Command* find_subcommand(const Command& command, std::string_view word);

  // Renders the help of a level; `long_form` picks the long layout when the
  // command has a long about.
  static Outcome help(const Level& level, bool long_form, Stream stream, int status);
  static Outcome version(const Command& command);
  static void add_usage(const Level& level, StyledText& text);
  // "--long <VALUE>" as an option is named in errors.
  static std::string arg_display(const Arg& arg);

  // A usage error: message lines, an optional hint line, the usage line when
  // asked for, and the pointer to --help.
  static Outcome error(const Level& level, std::string_view message, std::string_view hint,
                       bool with_usage);

  static ParseResult parse(const Command& top, std::string_view bin_name,
                           std::span<const std::string> words);
};

// Replaces bytes that are not UTF-8 with U+FFFD, for showing a word in a message.
std::string lossy_utf8(std::string_view bytes);

// The candidate most like `word` (Jaro-Winkler above 0.7), or empty.
std::string most_similar(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace cmdline
