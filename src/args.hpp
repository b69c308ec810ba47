// The options record: what the command line asked for, read once by
// parse_arguments and then only consulted.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cmdline/cmdline.hpp"
#include "command_line.hpp"

namespace pellarin {

// The -p option in its three states.
namespace password_arg {
struct NotGiven {
  friend bool operator==(const NotGiven&, const NotGiven&) = default;
};
struct Prompt {
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
struct Given {
  std::string text;  // may be empty
  friend bool operator==(const Given&, const Given&) = default;
};
}  // namespace password_arg
using PasswordArg = std::variant<password_arg::NotGiven, password_arg::Prompt, password_arg::Given>;

namespace commands {
struct Get {
  friend bool operator==(const Get&, const Get&) = default;
};
struct Put {
  std::string name;
  std::string key;  // a file path: the operating system's bytes, not necessarily UTF-8
  std::vector<std::string> tags;
  friend bool operator==(const Put&, const Put&) = default;
};
struct AuthorizedKeyCommand {
  std::string username;
  std::vector<UserMapping> user_mappings;
  std::vector<std::string> include_tags;
  std::vector<std::string> exclude_tags;
  friend bool operator==(const AuthorizedKeyCommand&, const AuthorizedKeyCommand&) = default;
};
}  // namespace commands
using Commands = std::variant<commands::Get, commands::Put, commands::AuthorizedKeyCommand>;

struct Args {
  std::string store;
  std::optional<std::string> atproto_handle;
  PasswordArg password;
  bool oauth = false;
  Commands command;
  friend bool operator==(const Args&, const Args&) = default;
};

// Reads the process's command line. Returns only when it names a runnable
// command; help, version, usage errors and a bare program name print their
// text and end the process (status 0 or 2).
Args parse_arguments();

// Called once by main(), before anything else, so that parse_arguments can
// read the command line without it being passed around.
void remember_process_arguments(int argc, char** argv);

// The matches did not hold what the definitions promise. The parser checks
// these cases itself first, so this means parser and definitions disagree.
struct ExtractionError {
  enum class Kind { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand };
  Kind kind;
  std::string message;
  friend bool operator==(const ExtractionError&, const ExtractionError&) = default;
};

// parse_arguments without the process: `argv` starts with the program path.
// Gives the options record or what the parser wants printed instead.
std::variant<Args, cmdline::Outcome> parse_argument_list(std::span<const std::string> argv);

// Reads the options record out of the parser's matches.
std::expected<Args, ExtractionError> extract_args(const cmdline::Matches& matches);

// The extraction error as a usage error of a fresh "pellarin" definition.
cmdline::Outcome format_parse_error(const ExtractionError& error);

}  // namespace pellarin
