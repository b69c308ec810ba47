// pellarin's command line: every option, subcommand and help text, declared
// once for the parser.
#pragma once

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

// Fills a definition made with the name "pellarin" with the whole command
// line: options, subcommands, help and example texts, version.
cmdline::Command build_command(cmdline::Command command);

}  // namespace pellarin
