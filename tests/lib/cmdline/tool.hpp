// A small command of the tests' own, exercising each kind of option.
#pragma once

#include <string>
#include <vector>

#include "cmdline/cmdline.hpp"

namespace cmdline_test {

// A value hook: accepts decimal numbers only.
inline cmdline::ValueParser number_parser() {
  // Invalid UTF-8 is rejected first so it gets its own error kind. An empty string or any
  // non-digit, including a sign, gives invalid_value. Only after both checks is stoi reached, and
  // the int it returns is stored in the std::any.
  return [](std::string_view raw) -> std::expected<std::any, cmdline::ValueError> {
    if (!cmdline::is_valid_utf8(raw)) return std::unexpected(cmdline::ValueError::invalid_utf8());
    if (raw.empty() || raw.find_first_not_of("0123456789") != std::string_view::npos)
      return std::unexpected(cmdline::ValueError::invalid_value("not a number"));
    return std::any(std::stoi(std::string(raw)));
  };
}

// tool [--level L] [-v] [-c [CODE]] <COMMAND>
//   add -f FILE [-n N]... [--name NAME] [-B]   (hidden alias "a")
//   list
inline cmdline::Command tool() {
  // Each call builds a new command. The root has a version, a required subcommand, a default of
  // "low" for --level, and options marked global (-v, -c with an optional value, -b). The add
  // subcommand adds a required path-valued -f, a repeatable -n checked by number_parser, and a
  // hidden alias "a".
  cmdline::Command command("tool");
  command.about("Tool about")
      .long_about("Tool about\n\nLong part")
      .version("1.2.3")
      .after_help("Trailing note  \n\n")
      .subcommand_required()
      .help_without_arguments()
      .arg(cmdline::Arg("level").long_name("level").value_name("LEVEL").help("How loud").default_value("low"))
      .arg(cmdline::Arg("verbose").short_name('v').long_name("verbose").help("Say more").flag().global())
      .arg(cmdline::Arg("code").short_name('c').long_name("code").value_name("CODE").help("Secret code")
               .optional_value().global())
      .arg(cmdline::Arg("big").short_name('b').long_name("big").help("Big mode").flag().global())
      .subcommand(cmdline::Command("add")
                      .about("Add things")
                      .hidden_alias("a")
                      .arg(cmdline::Arg("file").short_name('f').long_name("file").value_name("FILE")
                               .help("Input file").required().path_value())
                      .arg(cmdline::Arg("number").short_name('n').long_name("number").value_name("N")
                               .help("A number").repeatable().value_parser(number_parser()))
                      .arg(cmdline::Arg("name").long_name("name").value_name("NAME").help("Plain name"))
                      .arg(cmdline::Arg("bold").short_name('B').long_name("bold").help("Bold").flag()))
      .subcommand(cmdline::Command("list").about("List things"));
  return command;
}

// The words are taken by value and parsed against a newly built tool(), so tests share no Command
// object.
inline cmdline::ParseResult parse(std::vector<std::string> words) { return tool().parse(words); }

}  // namespace cmdline_test
