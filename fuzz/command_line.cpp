// pellarin's command line on any argument list. The input is the argument
// vector with a NUL byte after each word (the first word is the program
// path), as the kernel hands it over. Nothing here may end the process: the
// parse gives the options record or the text to print instead.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args.hpp"
#include "check.hpp"
#include "cmdline/cmdline.hpp"
#include "command_line.hpp"

namespace {

std::vector<std::string> split_words(std::string_view input) {
  std::vector<std::string> words;
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    words.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return words;
}

// The styled text with its escape sequences taken out.
std::string without_styling(std::string_view styled) {
  std::string plain;
  for (std::size_t i = 0; i < styled.size(); ++i) {
    if (styled[i] == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
      const std::size_t end = styled.find('m', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    plain.push_back(styled[i]);
  }
  return plain;
}

void check_outcome(const cmdline::Outcome& outcome, bool input_has_escape) {
  using Kind = cmdline::Outcome::Kind;
  fuzz::check(!outcome.text.empty() && outcome.text.back() == '\n', "an outcome is whole lines");
  switch (outcome.kind) {
    case Kind::Error:
      fuzz::check(outcome.status == 2 && outcome.stream == cmdline::Stream::Stderr,
                  "a usage error goes to standard error with status 2");
      break;
    case Kind::Version:
      fuzz::check(outcome.status == 0 && outcome.stream == cmdline::Stream::Stdout,
                  "the version goes to standard output with status 0");
      break;
    case Kind::Help:
      // Asked-for help succeeds; the help shown for a bare program name is
      // a usage error.
      fuzz::check((outcome.status == 0 && outcome.stream == cmdline::Stream::Stdout) ||
                      (outcome.status == 2 && outcome.stream == cmdline::Stream::Stderr),
                  "help goes to standard output with status 0, or to standard error with status 2");
      break;
  }
  // Words that carry escapes of their own would be taken out as well.
  if (!input_has_escape) {
    fuzz::check(without_styling(outcome.styled_text) == outcome.text,
                "the styled text is the plain text with escapes added");
  }
}

// Every value the program reads as text has passed the UTF-8 check; only the
// key file's path keeps the operating system's bytes.
void check_args(const pellarin::Args& args) {
  auto utf8 = [](std::string_view text) { return cmdline::is_valid_utf8(text); };
  fuzz::check(utf8(args.store), "the store path is UTF-8");
  if (args.atproto_handle) fuzz::check(utf8(*args.atproto_handle), "the handle is UTF-8");
  if (const auto* given = std::get_if<pellarin::password_arg::Given>(&args.password)) {
    fuzz::check(utf8(given->text), "the password is UTF-8");
  }
  if (const auto* put = std::get_if<pellarin::commands::Put>(&args.command)) {
    fuzz::check(utf8(put->name), "the key name is UTF-8");
    for (const std::string& tag : put->tags) fuzz::check(utf8(tag), "a tag is UTF-8");
  }
  if (const auto* akc = std::get_if<pellarin::commands::AuthorizedKeyCommand>(&args.command)) {
    fuzz::check(utf8(akc->username), "the user name is UTF-8");
    for (const auto& mapping : akc->user_mappings) {
      fuzz::check(utf8(mapping.user) && utf8(mapping.handle), "a user mapping is UTF-8");
    }
    for (const std::string& tag : akc->include_tags) fuzz::check(utf8(tag), "an included tag is UTF-8");
    for (const std::string& tag : akc->exclude_tags) fuzz::check(utf8(tag), "an excluded tag is UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> argv = split_words(input);
  const bool input_has_escape = input.find('\x1b') != std::string_view::npos;

  auto parsed = pellarin::parse_argument_list(argv);
  if (const auto* outcome = std::get_if<cmdline::Outcome>(&parsed)) {
    check_outcome(*outcome, input_has_escape);
  } else {
    check_args(std::get<pellarin::Args>(parsed));
  }

  // The parser checks everything the definitions promise before it gives
  // matches, so reading the record out of them never fails: a usage error
  // must come from the parser itself.
  if (const auto* outcome = std::get_if<cmdline::Outcome>(&parsed);
      outcome != nullptr && outcome->kind == cmdline::Outcome::Kind::Error) {
    cmdline::Command command = pellarin::build_command(cmdline::Command("pellarin"));
    const cmdline::ParseResult matched = command.parse_process_arguments(argv);
    if (const auto* matches = std::get_if<cmdline::Matches>(&matched)) {
      fuzz::check(pellarin::extract_args(*matches).has_value(),
                  "matches the parser gives hold what the definitions promise");
    }
  }
  return 0;
}
