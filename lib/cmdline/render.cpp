// Help texts, usage lines and error layouts generated from the definitions.
#include <algorithm>
#include <cctype>
#include <limits>

#include "cmdline/cmdline.hpp"
#include "cmdline/internal.hpp"

namespace cmdline {
namespace {

using Style = StyledText::Style;

// Blanks before an option's help text in the long layout.
constexpr std::size_t long_help_indent = 10;

// The parser's own -h and -V come after every declared option.
constexpr int builtin_order = std::numeric_limits<int>::max();

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For example, "é" takes two
// bytes but counts as 1. The result is used to align the help columns.
std::size_t width(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// "--name <VALUE>": the option literal styled, its value display plain.
void add_option_form(StyledText& text, std::string_view shown) {
  // For example, "--out <FILE>" splits into "--out", which is styled, and " <FILE>", which stays
  // plain. A text with no blank is styled whole.
  std::size_t blank = shown.find(' ');
  text.add(shown.substr(0, blank), StyledText::Style::Literal);
  if (blank != std::string_view::npos) text.add(shown.substr(blank));
}

std::string lower(std::string_view text) {
  std::string folded(text);
  // Folds byte by byte through `std::tolower`, which is used here only to compare sort keys.
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

Command::Command(std::string name) : name_(std::move(name)) {}

// Built once on first use. The action is set directly on the private field because no public
// setter leads to Help.
const Arg& Internals::help_flag() {
  static const Arg arg = [] {
    Arg made("help");
    made.short_name('h').long_name("help").help("Print help").flag();
    made.action_ = Arg::Action::Help;
    return made;
  }();
  return arg;
}

const Arg& Internals::version_flag() {
  static const Arg arg = [] {
    Arg made("version");
    made.short_name('V').long_name("version").help("Print version").flag();
    made.action_ = Arg::Action::Version;
    return made;
  }();
  return arg;
}

// `help_flag_` is false, so no -h/--help appears at this level. Its single option has neither a
// short nor a long name, so it is positional.
const Command& Internals::help_subcommand() {
  static const Command command = [] {
    Command made("help");
    made.about("Print this message or the help of the given subcommand(s)");
    made.arg(Arg("subcommand").value_name("COMMAND").repeatable().help("Print help for the subcommand(s)"));
    made.help_flag_ = false;
    return made;
  }();
  return command;
}

// Returns the first subcommand, in definition order, whose name or one of whose aliases equals
// `word`.
const Command* Internals::find_subcommand(const Command& command, std::string_view word) {
  for (const Command& sub : command.subcommands_) {
    if (sub.name_ == word) return &sub;
    if (std::ranges::find(sub.aliases_, word) != sub.aliases_.end()) return &sub;
  }
  return nullptr;
}

Level Internals::make_level(const Command& command, const Level* parent, std::string_view bin_name) {
  // The top level shows the program name. A nested level shows its parent's usage name plus its
  // own name, for example "prog remote add".
  Level level{&command, parent ? parent->usage_name + " " + command.name_ : std::string(bin_name), {}};
  // The help subcommand only names commands; options do not reach it.
  if (parent && &command != &help_subcommand()) {
    for (const LevelArg& inherited : parent->args)
      if (inherited.arg->global_) level.args.push_back(inherited);
  }
  // Inherited globals keep their parent's order numbers. Own options are numbered from 0, and
  // -h/-V get the largest number, so they always sort last.
  for (std::size_t i = 0; i < command.args_.size(); ++i)
    level.args.push_back({&command.args_[i], static_cast<int>(i)});
  if (command.help_flag_) level.args.push_back({&help_flag(), builtin_order});
  if (!command.version_.empty()) level.args.push_back({&version_flag(), builtin_order});

  // Display order: the number, then the short letter (or the long name)
  // compared case-folded with the lower-case form first.
  auto key = [](const Arg& arg) { return arg.short_ ? std::string(1, *arg.short_) : arg.long_; };
  // For example, keys "v" and "V" fold to the same string, and `ka > kb` puts "v" first.
  // `stable_sort` keeps insertion order on full ties, so an inherited global stays ahead of an own
  // option with the same number and key.
  std::ranges::stable_sort(level.args, [&](const LevelArg& a, const LevelArg& b) {
    if (a.order != b.order) return a.order < b.order;
    std::string ka = key(*a.arg), kb = key(*b.arg);
    std::string fa = lower(ka), fb = lower(kb);
    if (fa != fb) return fa < fb;
    return ka > kb;  // ASCII puts upper case first; we want lower case first
  });
  return level;
}

std::string Internals::arg_display(const Arg& arg) {
  std::string shown;
  // The value name falls back to the id.
  std::string value = arg.value_name_.empty() ? arg.id_ : arg.value_name_;
  // Examples: a required positional gives "<FILE>", an optional repeatable one gives "[FILE]...",
  // and options give "--out <FILE>", "-o <FILE>" or "--color [<WHEN>]".
  if (is_positional(arg)) {
    shown = (arg.required_ ? "<" + value + ">" : "[" + value + "]");
    if (arg.repeatable_) shown += "...";
    return shown;
  }
  shown = arg.long_.empty() ? std::string("-") + *arg.short_ : "--" + arg.long_;
  switch (arg.arity_) {
    case Arg::Arity::None: break;
    case Arg::Arity::One: shown += " <" + value + ">"; break;
    case Arg::Arity::ZeroOrOne: shown += " [<" + value + ">]"; break;
  }
  return shown;
}

void Internals::add_usage(const Level& level, StyledText& text) {
  text.add(level.usage_name, Style::Literal);
  const Command& command = *level.command;
  // The built-in -h counts as an optional option, so "[OPTIONS]" appears whenever help is enabled.
  bool optional_options = std::ranges::any_of(level.args, [](const LevelArg& entry) {
    return !is_positional(*entry.arg) && !entry.arg->required_;
  });
  if (optional_options) text.add(" [OPTIONS]");
  // Only this command's own required options are spelled out here. Inherited ones fall under
  // "[OPTIONS]".
  for (const Arg& arg : command.args_) {
    if (is_positional(arg) || !arg.required_) continue;
    text.add(" ");
    add_option_form(text, arg_display(arg));
  }
  for (const Arg& arg : command.args_)
    if (is_positional(arg)) text.add(" ").add(arg_display(arg));
  if (!command.subcommands_.empty()) text.add(command.subcommand_required_ ? " <COMMAND>" : " [COMMAND]");
}

Outcome Internals::help(const Level& level, bool long_form, Stream stream, int status) {
  const Command& command = *level.command;
  bool has_long_help = !command.long_about_.empty();
  // The long layout is used only when a long about exists. Without one, "--help" gives the same
  // text as "-h".
  long_form = long_form && has_long_help;

  StyledText text;
  const std::string& about = long_form ? command.long_about_ : command.about_;
  if (!about.empty()) text.add(about).add("\n\n");
  text.add("Usage:", Style::Heading).add(" ");
  add_usage(level, text);
  text.add("\n");

  std::vector<const Arg*> positionals, options;
  for (const LevelArg& entry : level.args)
    (is_positional(*entry.arg) ? positionals : options).push_back(entry.arg);

  if (!positionals.empty()) {
    std::size_t column = 0;
    for (const Arg* arg : positionals) column = std::max(column, width(arg_display(*arg)));
    text.add("\n").add("Arguments:", Style::Heading).add("\n");
    for (const Arg* arg : positionals) {
      std::string shown = arg_display(*arg);
      text.add("  ").add(shown, Style::Literal);
      // Pads to the widest entry plus two blanks. For example, entries of width 6 and 4 get 2 and
      // 4 blanks.
      text.add(std::string(column - width(shown) + 2, ' ')).add(arg->help_).add("\n");
    }
  }

  if (!command.subcommands_.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& sub : command.subcommands_) rows.emplace_back(sub.name_, sub.about_);
    // The implicit help row is always listed last, in line with `has_help_subcommand`.
    rows.emplace_back("help", help_subcommand().about_);
    std::size_t column = 0;
    for (const auto& row : rows) column = std::max(column, width(row.first));
    text.add("\n").add("Commands:", Style::Heading).add("\n");
    for (const auto& [name, sub_about] : rows) {
      text.add("  ").add(name, Style::Literal);
      text.add(std::string(column - width(name) + 2, ' ')).add(sub_about).add("\n");
    }
  }

  if (!options.empty()) {
    auto help_text = [&](const Arg& arg) {
      // When a long about exists, the help option's text points to the other form instead of its
      // own help text.
      if (arg.action_ != Arg::Action::Help || !has_long_help) return arg.help_;
      return long_form ? std::string("Print help (see a summary with '-h')")
                       : std::string("Print help (see more with '--help')");
    };
    // "-a, --long <V>", "    --long <V>" or "-a <V>".
    auto forms = [](const Arg& arg) {
      std::string shown = arg_display(arg);
      // Four blanks stand in for a missing "-x, " prefix, so long names line up with the options
      // that have both forms.
      if (!arg.short_) return "    " + shown;
      if (arg.long_.empty()) return shown;
      return std::string("-") + *arg.short_ + ", " + shown;
    };
    std::size_t column = 0;
    for (const Arg* arg : options) column = std::max(column, width(forms(*arg)));

    text.add("\n").add("Options:", Style::Heading).add("\n");
    bool first = true;
    for (const Arg* arg : options) {
      // The long layout puts a blank line between options.
      if (long_form && !first) text.add("\n");
      first = false;
      std::string shown = forms(*arg);
      text.add("  ");
      if (arg->short_ && !arg->long_.empty()) {
        text.add(std::string("-") + *arg->short_, Style::Literal).add(", ");
        // `substr(4)` drops the four-byte "-x, " prefix that `forms` built, leaving "--long <V>".
        add_option_form(text, shown.substr(4));
      } else if (!arg->short_) {
        text.add("    ");
        add_option_form(text, shown.substr(4));
      } else {
        add_option_form(text, shown);
      }
      std::string help = help_text(*arg);
      std::string default_text = arg->default_ ? "[default: " + *arg->default_ + "]" : "";
      std::string indent(long_help_indent, ' ');
      if (long_form) {
        text.add("\n");
        if (!help.empty()) text.add(indent).add(help).add("\n");
        // In the long layout, a default gets its own line, separated from any help by a blank
        // line.
        if (!default_text.empty()) text.add(help.empty() ? "" : "\n").add(indent).add(default_text).add("\n");
      } else {
        if (!help.empty() || !default_text.empty()) {
          // No padding is written when there is neither help nor a default, so such rows have no
          // trailing blanks.
          text.add(std::string(column - width(shown) + 2, ' ')).add(help);
          if (!default_text.empty()) text.add(help.empty() ? "" : " ").add(default_text);
        }
        text.add("\n");
      }
    }
  }

  if (!command.after_help_.empty()) text.add("\n").add(command.after_help_).add("\n");
  // Trims whatever trailing blank lines the sections left, so the text ends with exactly one
  // newline.
  text.end_with_one_newline();
  return Outcome{Outcome::Kind::Help, stream, status, std::move(text.plain), std::move(text.styled)};
}

Outcome Internals::version(const Command& command) {
  // Uses the command's own name, not the program name. The plain and styled forms are identical.
  std::string text = command.name_ + " " + command.version_ + "\n";
  return Outcome{Outcome::Kind::Version, Stream::Stdout, 0, text, text};
}

Outcome Internals::error(const Level& level, std::string_view message, std::string_view hint,
                         bool with_usage) {
  StyledText text;
  // Errors always go to stderr with status 2. The layout is the message, an optional "tip:" line,
  // an optional usage line and then the pointer to --help.
  text.add("error:", Style::Error).add(" ").add(message).add("\n");
  if (!hint.empty()) text.add("  ").add("tip:", Style::Good).add(" ").add(hint).add("\n");
  if (with_usage) {
    text.add("\n").add("Usage:", Style::Heading).add(" ");
    add_usage(level, text);
    text.add("\n");
  }
  text.add("\nFor more information, try '").add("--help", Style::Literal).add("'.\n");
  return Outcome{Outcome::Kind::Error, Stream::Stderr, 2, std::move(text.plain), std::move(text.styled)};
}

Outcome Command::error(std::string_view message) const {
  Level level = Internals::make_level(*this, nullptr, bin_name_.empty() ? name_ : bin_name_);
  return Internals::error(level, message, {}, true);
}

std::string Command::render_help(bool long_form) const {
  Level level = Internals::make_level(*this, nullptr, bin_name_.empty() ? name_ : bin_name_);
  // Only the plain text is returned, so any styling is left to the caller.
  return Internals::help(level, long_form, Stream::Stdout, 0).text;
}

}  // namespace cmdline
