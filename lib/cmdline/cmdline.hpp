// cmdline: a small declarative command-line parser.
//
// A program declares its command (about texts, version, after-help, options,
// subcommands with hidden aliases) and hands the process's arguments to it.
// What comes back is either the matches or an Outcome to print: a help text,
// the version text or a usage error, each with its stream and exit status.
// The parser renders help, usage lines and errors itself, styled only when the
// stream is a terminal and the usual colour variables allow it.
//
// It is not a shell-completion generator, knows no environment-variable
// defaults, and never throws across its boundary: refusals are values.
#pragma once

#include <any>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cmdline {

class LevelParser;

// Why a value hook refused a value.
struct ValueError {
  enum class Kind { InvalidUtf8, InvalidValue };
  Kind kind;
  std::string reason;  // shown after the option for InvalidValue; empty for InvalidUtf8

  static ValueError invalid_utf8() { return {Kind::InvalidUtf8, {}}; }
  static ValueError invalid_value(std::string reason) { return {Kind::InvalidValue, std::move(reason)}; }
  friend bool operator==(const ValueError&, const ValueError&) = default;
};

// Turns one raw value (operating-system bytes) into the stored value.
using ValueParser = std::function<std::expected<std::any, ValueError>(std::string_view raw)>;

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// One option of a command. Options are named by their id in the matches.
class Arg {
 public:
  explicit Arg(std::string id) : id_(std::move(id)) {}

  Arg& short_name(char letter) { short_ = letter; return *this; }
  Arg& long_name(std::string name) { long_ = std::move(name); return *this; }
  Arg& value_name(std::string name) { value_name_ = std::move(name); return *this; }
  Arg& help(std::string text) { help_ = std::move(text); return *this; }
  Arg& default_value(std::string raw) { default_ = std::move(raw); return *this; }
  Arg& required() { required_ = true; return *this; }
  // One value per occurrence; the occurrences collect in command-line order.
  Arg& repeatable() { repeatable_ = true; return *this; }
  // Accepted before and after a subcommand; the values are carried up.
  Arg& global() { global_ = true; return *this; }
  // Takes a value only when one is attached or the next word does not start
  // with "-"; otherwise it is present without a value.
  Arg& optional_value() { arity_ = Arity::ZeroOrOne; return *this; }
  // No value: present or not (stored as bool, false when absent).
  Arg& flag() { arity_ = Arity::None; kind_ = Kind::Flag; return *this; }
  // The value is taken as raw bytes (a file path), not required to be UTF-8.
  Arg& path_value() { kind_ = Kind::Path; return *this; }
  // The value goes through `parser`; what it gives is stored.
  Arg& value_parser(ValueParser parser) {
    kind_ = Kind::Custom;
    parser_ = std::move(parser);
    return *this;
  }

  const std::string& id() const { return id_; }

 private:
  friend class Command;
  friend class LevelParser;
  friend struct Internals;
  enum class Arity { None, One, ZeroOrOne };
  enum class Kind { Flag, Text, Path, Custom };
  enum class Action { Value, Help, Version };

  std::string id_;
  std::optional<char> short_;
  std::string long_;
  std::string value_name_;
  std::string help_;
  std::optional<std::string> default_;
  bool required_ = false;
  bool repeatable_ = false;
  bool global_ = false;
  Arity arity_ = Arity::One;
  Kind kind_ = Kind::Text;
  Action action_ = Action::Value;
  ValueParser parser_;
};

enum class Stream { Stdout, Stderr };

// Something the parser wants shown instead of running the program.
struct Outcome {
  enum class Kind { Help, Version, Error };
  Kind kind;
  Stream stream;
  int status;
  std::string text;         // plain
  std::string styled_text;  // with terminal escapes (bold, underline, colour)

  const std::string& text_for(bool styled) const { return styled ? styled_text : text; }
};

// Whether text for a stream should carry terminal styling: only on a
// terminal, and as NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM and CI allow.
// `getenv` is injectable for tests.
bool should_style(bool is_terminal,
                  const std::function<const char*(const char*)>& getenv = [](const char* name) {
                    return static_cast<const char*>(std::getenv(name));
                  });

// Writes the outcome whole to its stream (a failed write is ignored) and ends
// the process with its status at once, without running exit handlers: other
// threads may be running.
[[noreturn]] void print_and_exit(const Outcome& outcome);

// What was matched at one command level.
class Matches {
 public:
  struct Subcommand;

  // The option was given (with or without a value) or has a default.
  bool contains(std::string_view id) const { return values_.contains(std::string(id)); }

  // The (last) value of an option, or nullptr when it has none.
  template <class T>
  const T* get_one(std::string_view id) const {
    auto found = values_.find(std::string(id));
    if (found == values_.end() || found->second.values.empty()) return nullptr;
    return checked_cast<T>(id, found->second.values.back());
  }

  // Every value of an option in command-line order (empty when absent).
  template <class T>
  std::vector<T> get_many(std::string_view id) const {
    std::vector<T> all;
    auto found = values_.find(std::string(id));
    if (found == values_.end()) return all;
    for (const std::any& value : found->second.values) all.push_back(*checked_cast<T>(id, value));
    return all;
  }

  // The matched subcommand (under its own name, also when an alias was typed).
  const Subcommand* subcommand() const { return subcommand_.get(); }

 private:
  friend class LevelParser;
  friend struct Internals;
  struct Entry {
    std::vector<std::any> values;
    bool from_command_line = false;  // not a default
  };

  template <class T>
  static const T* checked_cast(std::string_view id, const std::any& value) {
    const T* typed = std::any_cast<T>(&value);
    if (typed == nullptr) {
      // Reading an option as a type it was never declared with is a bug in
      // the program, not something a user can cause.
      std::fprintf(stderr, "cmdline: option '%.*s' read as the wrong type\n",
                   static_cast<int>(id.size()), id.data());
      std::abort();
    }
    return typed;
  }

  std::map<std::string, Entry> values_;
  std::shared_ptr<Subcommand> subcommand_;
};

struct Matches::Subcommand {
  std::string name;
  Matches matches;
};

using ParseResult = std::variant<Matches, Outcome>;

// A command or subcommand definition.
class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text) { about_ = std::move(text); return *this; }
  Command& long_about(std::string text) { long_about_ = std::move(text); return *this; }
  Command& version(std::string text) { version_ = std::move(text); return *this; }
  Command& after_help(std::string text) { after_help_ = std::move(text); return *this; }
  // Accepted in place of the name, never shown in help.
  Command& hidden_alias(std::string name) { aliases_.push_back(std::move(name)); return *this; }
  Command& arg(Arg option) { args_.push_back(std::move(option)); return *this; }
  Command& subcommand(Command sub) { subcommands_.push_back(std::move(sub)); return *this; }
  Command& subcommand_required(bool yes = true) { subcommand_required_ = yes; return *this; }
  // A run without any argument prints the short help on standard error, status 2.
  Command& help_without_arguments(bool yes = true) { help_without_arguments_ = yes; return *this; }
  // The program name shown in usage lines (the command name when not set).
  Command& bin_name(std::string name) { bin_name_ = std::move(name); return *this; }

  const std::string& name() const { return name_; }

  // Parses the words after the program path.
  ParseResult parse(std::span<const std::string> words) const;

  // Parses a whole argument vector: the first entry is the program path,
  // whose last component (when it is valid UTF-8) becomes the program name
  // shown in usage lines.
  ParseResult parse_process_arguments(std::span<const std::string> argv);

  // Renders `message` as a usage error of this (top) command, status 2.
  Outcome error(std::string_view message) const;

  // Help texts of this (top) command; exposed for callers that show help
  // themselves.
  std::string render_help(bool long_form) const;

 private:
  friend class LevelParser;
  friend struct Internals;

  std::string name_;
  std::string about_;
  std::string long_about_;
  std::string version_;
  std::string after_help_;
  std::vector<std::string> aliases_;
  std::vector<Arg> args_;
  std::vector<Command> subcommands_;
  bool subcommand_required_ = false;
  bool help_without_arguments_ = false;
  bool help_flag_ = true;
  std::string bin_name_;
};

// The program name for usage lines from a program path: its last component
// when there is one and it is valid UTF-8.
std::optional<std::string> program_name_from_path(std::string_view path);

}  // namespace cmdline
