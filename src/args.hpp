// The options record: what the command line asked for, read once by
// parse_arguments and then only consulted.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellarin {

// One -m value: the Unix user name and the handle whose keys it may use.
struct UserMapping {
  std::string user;
  std::string handle;
  friend bool operator==(const UserMapping&, const UserMapping&) = default;
};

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

}  // namespace pellarin
