// From the process's command line to the options record.
#include "args.hpp"

#include <utility>

#include "command_line.hpp"
#include "rt/try.hpp"

namespace pellarin {
namespace {

// A function-local static, so it is built on first use rather than at static initialisation. It
// stays empty until remember_process_arguments fills it.
std::vector<std::string>& process_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

// For example, missing("key") gives "the following required argument was not provided: key".
std::unexpected<ExtractionError> missing(std::string_view id) {
  return std::unexpected(ExtractionError{ExtractionError::Kind::MissingRequiredArgument,
                                         "the following required argument was not provided: " + std::string(id)});
}

// The subcommand's own arguments live in its nested matches; the global options are read from the
// top level by extract_args.
std::expected<Commands, ExtractionError> extract_command(const cmdline::Matches& matches) {
  const cmdline::Matches::Subcommand* sub = matches.subcommand();
  if (sub == nullptr) {
    return std::unexpected(
        ExtractionError{ExtractionError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"});
  }
  const cmdline::Matches& own = sub->matches;
  if (sub->name == "get") return commands::Get{};
  if (sub->name == "put") {
    const auto* name = own.get_one<std::string>("name");
    if (name == nullptr) return missing("name");
    const auto* key = own.get_one<std::string>("key");
    if (key == nullptr) return missing("key");
    // Tags are repeatable and optional, so no missing check is made; whatever get_many gives
    // becomes the list.
    return commands::Put{*name, *key, own.get_many<std::string>("tags")};
  }
  if (sub->name == "authorized-key-command") {
    const auto* username = own.get_one<std::string>("username");
    if (username == nullptr) return missing("username");
    return commands::AuthorizedKeyCommand{*username, own.get_many<UserMapping>("user_mappings"),
                                          own.get_many<std::string>("include_tags"),
                                          own.get_many<std::string>("exclude_tags")};
  }
  // Any name other than the three compared above ends here.
  return std::unexpected(ExtractionError{ExtractionError::Kind::InvalidSubcommand,
                                         "the subcommand '" + sub->name + "' wasn't recognized"});
}

}  // namespace

void remember_process_arguments(int argc, char** argv) {
  // Copies argv[0] through argv[argc - 1] into owned strings, so later reads do not depend on
  // argv.
  process_arguments().assign(argv, argv + argc);
}

std::expected<Args, ExtractionError> extract_args(const cmdline::Matches& matches) {
  Args args;
  const auto* store = matches.get_one<std::string>("store");
  if (store == nullptr) return missing("store");
  args.store = *store;

  // Left as nullopt when -a is absent; main_task reports that case for get and put.
  if (const auto* handle = matches.get_one<std::string>("atproto_handle")) args.atproto_handle = *handle;

  // Three cases: -p absent gives NotGiven; -p present without a value (allowed by optional_value)
  // gives Prompt; -p with a value gives Given, even when that value is empty.
  if (!matches.contains("password")) {
    args.password = password_arg::NotGiven{};
  } else if (const auto* password = matches.get_one<std::string>("password")) {
    args.password = password_arg::Given{*password};
  } else {
    args.password = password_arg::Prompt{};
  }

  // A flag is stored as a bool, so a missing entry can only mean the parser and the definitions
  // disagree.
  const auto* oauth = matches.get_one<bool>("oauth");
  if (oauth == nullptr) return missing("oauth");
  args.oauth = *oauth;

  auto command = extract_command(matches);
  // Passes the ExtractionError from extract_command out unchanged.
  RT_TRY(command);
  args.command = std::move(*command);
  return args;
}

cmdline::Outcome format_parse_error(const ExtractionError& error) {
  // A fresh definition is built so that the message is formatted as a usage error of the whole
  // pellarin command.
  return build_command(cmdline::Command("pellarin")).error(error.message);
}

std::variant<Args, cmdline::Outcome> parse_argument_list(std::span<const std::string> argv) {
  cmdline::Command command = build_command(cmdline::Command("pellarin"));
  cmdline::ParseResult parsed = command.parse_process_arguments(argv);
  // Help, version and usage errors come back as an Outcome, which is returned unchanged for the
  // caller to print.
  if (auto* outcome = std::get_if<cmdline::Outcome>(&parsed)) return std::move(*outcome);
  auto args = extract_args(std::get<cmdline::Matches>(parsed));
  if (!args) return format_parse_error(args.error());
  return std::move(*args);
}

Args parse_arguments() {
  auto parsed = parse_argument_list(process_arguments());
  // print_and_exit ends the process, so only a runnable command reaches the return.
  if (auto* outcome = std::get_if<cmdline::Outcome>(&parsed)) cmdline::print_and_exit(*outcome);
  return std::move(std::get<Args>(parsed));
}

}  // namespace pellarin
