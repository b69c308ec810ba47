// pellarin's command line: every option, subcommand and help text, declared
// once for the parser.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cmdline/cmdline.hpp"

namespace pellarin {

// Where --oauth keeps its session store unless --store names another file.
inline constexpr std::string_view default_store_path = "/tmp/pellarin-oauth-session.json";

// Handles in the help texts. Neutral example domains that belong to nobody.
inline constexpr std::string_view first_example_handle = "alice.example.com";
inline constexpr std::string_view second_example_handle = "bob.example.com";
inline constexpr std::string_view mapping_example_handle = "carol.example.com";
inline constexpr std::string_view author_handle = "pellarin.example.com";

// One -m value: the Unix user name and the handle whose keys it may use.
struct UserMapping {
  std::string user;
  std::string handle;
  friend bool operator==(const UserMapping&, const UserMapping&) = default;
};

// One -m value: "user=handle", split at the first "=".
std::expected<UserMapping, cmdline::ValueError> parse_user_mapping(std::string_view raw);

// One -t, -i or -e value: the tag exactly as typed.
std::expected<std::string, cmdline::ValueError> parse_tag_argument(std::string_view raw);

// Fills a definition made with the name "pellarin" with the whole command
// line: options, subcommands, help and example texts, version.
cmdline::Command build_command(cmdline::Command command);

}  // namespace pellarin
