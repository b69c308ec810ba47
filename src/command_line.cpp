/*
 * Declares pellarin's command line for the cmdline parser, together with the two value parsers
 * that its -m, -t, -i and -e options use. build_command adds the top-level options, then the get,
 * put and authorized-key-command subcommands with their arguments, help and example texts.
 * parse_user_mapping and parse_tag_argument are wrapped in cmdline::ValueParser lambdas that store
 * their typed result in std::any. The stored type must match what args.cpp later reads back with
 * get_many<UserMapping> and get_many<std::string>. Both value parsers reject text that is not
 * valid UTF-8 before looking at it.
 */
#include "command_line.hpp"

#include <string>
#include <utility>

#include "pellarin/settings.hpp"
#include "rt/try.hpp"

namespace pellarin {
namespace {

// Puts "\n" between lines but not after the last. For example, {"Examples:", "x"} gives
// "Examples:\nx", and a leading "" gives a leading newline.
std::string join_lines(std::initializer_list<std::string> lines) {
  std::string joined;
  bool first = true;
  for (const std::string& line : lines) {
    if (!first) joined += "\n";
    first = false;
    joined += line;
  }
  return joined;
}

// Adapters from the value parsers to what the command-line parser stores.
cmdline::ValueParser user_mapping_parser() {
  // The std::any must hold exactly a UserMapping, or get_many<UserMapping> will not find it;
  // RT_TRY returns the ValueError to the parser.
  return [](std::string_view raw) -> std::expected<std::any, cmdline::ValueError> {
    auto mapping = parse_user_mapping(raw);
    RT_TRY(mapping);
    return std::any(std::move(*mapping));
  };
}

cmdline::ValueParser tag_parser() {
  return [](std::string_view raw) -> std::expected<std::any, cmdline::ValueError> {
    auto tag = parse_tag_argument(raw);
    RT_TRY(tag);
    return std::any(std::move(*tag));
  };
}

}  // namespace

// Splits at the first '=': "a=b=c" gives user "a" and handle "b=c". Either side may be empty, as
// in "=x" or "u=".
std::expected<UserMapping, cmdline::ValueError> parse_user_mapping(std::string_view raw) {
  if (!cmdline::is_valid_utf8(raw)) return std::unexpected(cmdline::ValueError::invalid_utf8());
  std::size_t equals = raw.find('=');
  if (equals == std::string_view::npos) {
    return std::unexpected(
        cmdline::ValueError::invalid_value("expected `username=handle`, got `" + std::string(raw) + "`"));
  }
  return UserMapping{std::string(raw.substr(0, equals)), std::string(raw.substr(equals + 1))};
}

// The tag is kept byte for byte; an empty tag is accepted.
std::expected<std::string, cmdline::ValueError> parse_tag_argument(std::string_view raw) {
  if (!cmdline::is_valid_utf8(raw)) return std::unexpected(cmdline::ValueError::invalid_utf8());
  return std::string(raw);
}

cmdline::Command build_command(cmdline::Command command) {
  // Owned copies, so the views can be joined with + into help texts.
  const std::string first(first_example_handle);
  const std::string second(second_example_handle);
  const std::string mapping(mapping_example_handle);

  // With a default value, extract_args finds "store" even when --store is not given.
  command.arg(cmdline::Arg("store")
                  .long_name("store")
                  .value_name("STORE")
                  .help("OAuth Session Store")
                  .default_value(std::string(default_store_path)));
  command.arg(cmdline::Arg("atproto_handle")
                  .short_name('a')
                  .long_name("atproto-handle")
                  .value_name("ATPROTO_HANDLE")
                  .help("Handle of ATProto user to interact with")
                  .global());
  // optional_value lets a bare -p through without a value; extract_args turns that into the Prompt
  // state.
  command.arg(cmdline::Arg("password")
                  .short_name('p')
                  .long_name("password")
                  .value_name("PASSWORD")
                  .help("Password to authenticate. Leave blank to be prompted")
                  .optional_value()
                  .global());
  // A flag takes no value and is read back as get_one<bool>.
  command.arg(cmdline::Arg("oauth")
                  .short_name('o')
                  .long_name("oauth")
                  .help("Use Local OAuth. Requires network access")
                  .flag()
                  .global());

  command.subcommand(cmdline::Command("get")
                         .about("Get all SSH public keys for user")
                         .after_help(join_lines({"Examples:", "        pellarin get -a " + first})));

  // Shared by both put examples; the second adds -t options to it.
  const std::string put_example = "        pellarin put -n \"work laptop\" -k ~/.ssh/id_ed25519.pub";
  // The key argument is marked path_value; args.hpp keeps it as the operating system's bytes.
  command.subcommand(cmdline::Command("put")
                         .about("Upload a public SSH key to your ATProto PDS")
                         .arg(cmdline::Arg("name")
                                  .short_name('n')
                                  .long_name("name")
                                  .value_name("NAME")
                                  .help("human readable name")
                                  .required())
                         .arg(cmdline::Arg("key")
                                  .short_name('k')
                                  .long_name("key")
                                  .value_name("KEY")
                                  .help("path to SSH public key")
                                  .required()
                                  .path_value())
                         .arg(cmdline::Arg("tags")
                                  .short_name('t')
                                  .long_name("tags")
                                  .value_name("TAGS")
                                  .help("list of tags to add")
                                  .repeatable()
                                  .value_parser(tag_parser()))
                         .after_help(join_lines({"Examples:", put_example, put_example + " -t work -t personal"})));

  // The hidden alias "akc" is the name that the sshd_config examples below use.
  command.subcommand(
      cmdline::Command("authorized-key-command")
          .hidden_alias("akc")
          .about("Output select keys to stdout for use with AuthorizedKeyCommand")
          .arg(cmdline::Arg("username")
                   .short_name('u')
                   .long_name("username")
                   .value_name("USERNAME")
                   .help("The user attempting to log in. Will typically be %u")
                   .required())
          .arg(cmdline::Arg("user_mappings")
                   .short_name('m')
                   .long_name("user-mappings")
                   .value_name("USER_MAPPINGS")
                   .help("Mappings from unix user to ATProto handle. EX: user=" + mapping)
                   .repeatable()
                   .value_parser(user_mapping_parser()))
          .arg(cmdline::Arg("include_tags")
                   .short_name('i')
                   .long_name("include-tags")
                   .value_name("INCLUDE_TAGS")
                   .help("Tags to include in the output. Will include all if empty")
                   .repeatable()
                   .value_parser(tag_parser()))
          .arg(cmdline::Arg("exclude_tags")
                   .short_name('e')
                   .long_name("exclude-tags")
                   .value_name("EXCLUDE_TAGS")
                   .help("Tags to remove in the output")
                   .repeatable()
                   .value_parser(tag_parser()))
          .after_help(join_lines({
              "",
              "Note: In order to use this, you must use the AuthorizedKeyCommand and AuthorizedKeysCommandUser",
              "      options in your sshd_config. More details can be found in the sshd man page",
              "",
              "Examples:",
              "        AuthorizedKeyCommand pellarin akc -u %u -m root=" + first,
              "        AuthorizedKeysCommandUser nobody",
              "",
              "        AuthorizedKeyCommand pellarin akc -u %u -m usera=" + first + " -m userb=" + second +
                  " -i tag-a -e tag-b",
              "        AuthorizedKeysCommandUser nobody ",
          })));

  const std::string about = "Manage SSH keys with ATProto";
  // A bare program name prints the help instead of a usage error; the version text comes from
  // settings::version.
  command.subcommand_required()
      .help_without_arguments()
      .about(about)
      .long_about(about + "\n\nWritten by @" + std::string(author_handle))
      .version(std::string(settings::version))
      .after_help(join_lines({
          "Examples:",
          "  pellarin put -a " + first + " -n \"laptop\" -k ~/.ssh/id_ed25519.pub",
          "  pellarin get -a " + first,
          "  pellarin akc -m alice=" + first + " -u %u",
      }));
  return command;
}

}  // namespace pellarin
