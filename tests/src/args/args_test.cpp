// From command-line words to the options record, and the value parsers.
#include <gtest/gtest.h>

#include "args.hpp"
#include "command_line.hpp"

namespace pellarin {
namespace {

// Puts the program name in front so each row lists only the words after it, as argv would. The
// result is either the parsed Args or the Outcome the parser made instead, which holds the message
// text and the status.
std::variant<Args, cmdline::Outcome> parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "pellarin");
  return parse_argument_list(words);
}

// Starts from what a bare `get` parses to: the default store path and a password that was not
// given. It then sets the command and applies each change left to right through the fold, so a
// later change to the same field wins.
Args with(Commands command, auto&&... changes) {
  Args args;
  args.store = std::string(default_store_path);
  args.password = password_arg::NotGiven{};
  args.command = std::move(command);
  (changes(args), ...);
  return args;
}

// Each helper returns a lambda that sets one field of Args, so rows read as with(command,
// handle(...), oauth()). The lambdas capture their argument by value.
auto handle(std::string text) {
  return [text](Args& args) { args.atproto_handle = text; };
}
auto password(PasswordArg value) {
  return [value](Args& args) { args.password = value; };
}
auto oauth() {
  return [](Args& args) { args.oauth = true; };
}
auto store(std::string path) {
  return [path](Args& args) { args.store = path; };
}

// Pairs the words after the program name with the whole record they must parse to.
struct Row {
  std::vector<std::string> words;
  Args expected;
};

TEST(ArgsExtraction, OptionsRecordFromWords) {
  using password_arg::Given;
  using password_arg::Prompt;
  // Rows cover these cases. The password takes the next word only when it is not an option (`-p
  // -o` prompts, `-op x` gives "x"). Attached forms such as -pX, -p=X and --password= give the
  // text after the option, even when it is empty. Repeated -t, -i and -e keep their order and
  // duplicates. -m splits at the first '=', so "=x" gives an empty username.
  const std::vector<Row> rows = {
      {{"get"}, with(commands::Get{})},
      {{"get", "-a", "alice.example.com"}, with(commands::Get{}, handle("alice.example.com"))},
      // The handle is kept exactly as typed.
      {{"-a", " Alice.Example.COM ", "get"}, with(commands::Get{}, handle(" Alice.Example.COM "))},
      {{"--store", "/var/tmp/s.json", "get"}, with(commands::Get{}, store("/var/tmp/s.json"))},
      {{"--store=", "get"}, with(commands::Get{}, store(""))},
      // -a before and after the subcommand: two levels, the later one wins.
      {{"-a", "first", "get", "-a", "second"}, with(commands::Get{}, handle("second"))},
      {{"get", "-o"}, with(commands::Get{}, oauth())},
      {{"-o", "get", "-o"}, with(commands::Get{}, oauth())},
      // The password option in its three states.
      {{"get", "-p"}, with(commands::Get{}, password(Prompt{}))},
      {{"get", "-p", "-o"}, with(commands::Get{}, password(Prompt{}), oauth())},
      {{"-p", "-o", "get"}, with(commands::Get{}, password(Prompt{}), oauth())},
      {{"get", "--password"}, with(commands::Get{}, password(Prompt{}))},
      {{"-p", "hunter2", "get"}, with(commands::Get{}, password(Given{"hunter2"}))},
      {{"get", "-p", "with blank"}, with(commands::Get{}, password(Given{"with blank"}))},
      {{"--password=", "get"}, with(commands::Get{}, password(Given{""}))},
      {{"get", "--password=-dash"}, with(commands::Get{}, password(Given{"-dash"}))},
      {{"-pX", "get"}, with(commands::Get{}, password(Given{"X"}))},
      {{"-p=X", "get"}, with(commands::Get{}, password(Given{"X"}))},
      {{"get", "-op", "x"}, with(commands::Get{}, password(Given{"x"}), oauth())},
      {{"get", "-p", ""}, with(commands::Get{}, password(Given{""}))},
      {{"put", "-n", "laptop", "-k", "key.pub"}, with(commands::Put{"laptop", "key.pub", {}})},
      {{"put", "--name=work laptop", "--key", "/k", "-t", "a", "-t", "b", "-t", "a"},
       with(commands::Put{"work laptop", "/k", {"a", "b", "a"}})},
      // Tags stay as typed: no splitting at commas or blanks, empty allowed.
      {{"put", "-n", "n", "-k", "k", "-t", "a,b", "-t", " c ", "-t", ""},
       with(commands::Put{"n", "k", {"a,b", " c ", ""}})},
      // The key path is bytes, not necessarily UTF-8.
      {{"put", "-n", "n", "-k", "/keys/\xff\xfe.pub"}, with(commands::Put{"n", "/keys/\xff\xfe.pub", {}})},
      {{"-a", "h", "put", "-p", "pw", "-n", "n", "-k", "k", "-o"},
       with(commands::Put{"n", "k", {}}, handle("h"), password(Given{"pw"}), oauth())},
      {{"akc", "-u", "root"}, with(commands::AuthorizedKeyCommand{"root", {}, {}, {}})},
      {{"authorized-key-command", "--username", "git", "-m", "git=alice.example.com", "-m", "=x", "-i", "work",
        "-e", "old", "-i", "home"},
       with(commands::AuthorizedKeyCommand{
           "git", {{"git", "alice.example.com"}, {"", "x"}}, {"work", "home"}, {"old"}})},
      // Options that akc ignores later are still parsed.
      {{"--store", "/s", "akc", "-u", "u", "-a", "h", "-p", "-o"},
       with(commands::AuthorizedKeyCommand{"u", {}, {}, {}}, store("/s"), handle("h"), password(Prompt{}), oauth())},
  };
  // ASSERT_TRUE returns from the whole test at the first row that fails to parse, and prints the
  // parser's message. Rows after it are then not checked.
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    auto parsed = parse_words(row.words);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<cmdline::Outcome>(parsed).text;
    // Compares the whole record, so every field a row leaves alone must still equal the default
    // set by with().
    EXPECT_TRUE(std::get<Args>(parsed) == row.expected);
  }
}

// The password option takes a plain word that follows it even when that word is a subcommand name.
// For example, "-p get" makes "get" the password and leaves no subcommand, so the parse ends with
// the usage error and status 2.
TEST(ArgsExtraction, PasswordSwallowsTheNextPlainWordEvenASubcommandName) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-p", "get"}, {"--password", "put"}, {"-a", "h", "-p", "akc"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto parsed = parse_words(words);
    ASSERT_TRUE(std::holds_alternative<cmdline::Outcome>(parsed));
    const auto& outcome = std::get<cmdline::Outcome>(parsed);
    // Status 2 is the usage-error status, the same one format_parse_error gives below.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.text.starts_with("error: 'pellarin' requires a subcommand but one was not provided\n"))
        << outcome.text;
  }
}

// The rows show how a mapping splits. Text before the first '=' is the username and everything
// after it is the handle, as in "a=b=c" giving "a" and "b=c". Nothing is trimmed and either side
// may be empty. Invalid UTF-8 is reported before the missing-'=' check, since "\xff" has no '='
// yet gives invalid_utf8.
TEST(ValueParsers, UserMapping) {
  struct MappingRow {
    std::string raw;
    // Holds either the mapping or the exact ValueError, so EXPECT_EQ checks both which branch was
    // taken and the message text.
    std::expected<UserMapping, cmdline::ValueError> expected;
  };
  const std::vector<MappingRow> rows = {
      {"root=alice.example.com", UserMapping{"root", "alice.example.com"}},
      {"alice=", UserMapping{"alice", ""}},
      {"=bob.example.com", UserMapping{"", "bob.example.com"}},
      {"a=b=c", UserMapping{"a", "b=c"}},
      {"=", UserMapping{"", ""}},
      {" root = h ", UserMapping{" root ", " h "}},
      {"caf\xc3\xa9=h", UserMapping{"caf\xc3\xa9", "h"}},
      {"root", std::unexpected(cmdline::ValueError::invalid_value("expected `username=handle`, got `root`"))},
      {"", std::unexpected(cmdline::ValueError::invalid_value("expected `username=handle`, got ``"))},
      {"r\xff=h", std::unexpected(cmdline::ValueError::invalid_utf8())},
      {"\xff", std::unexpected(cmdline::ValueError::invalid_utf8())},
  };
  for (const MappingRow& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.raw));
    EXPECT_EQ(parse_user_mapping(row.raw), row.expected);
  }
}

// Any valid UTF-8 text comes back unchanged, including empty text, commas, blanks and upper case.
// Only invalid bytes are refused.
TEST(ValueParsers, TagArgument) {
  for (const std::string raw : {"", "work", "a,b", " spaced ", "UPPER", "caf\xc3\xa9"}) {
    SCOPED_TRACE(::testing::PrintToString(raw));
    EXPECT_EQ(parse_tag_argument(raw), raw);
  }
  EXPECT_EQ(parse_tag_argument("t\xff"), std::unexpected(cmdline::ValueError::invalid_utf8()));
}

// Matches that lack what pellarin's definitions guarantee, made with
// definitions that differ on purpose.
TEST(ArgsExtraction, GuardsWhenMatchesDisagreeWithTheDefinitions) {
  // store has a default value, so once it is defined it is present in the matches without being
  // typed. oauth is a flag.
  auto store = [] { return cmdline::Arg("store").long_name("store").default_value("/s"); };
  auto oauth = [] { return cmdline::Arg("oauth").long_name("oauth").flag(); };
  // A row has the trace name, a hand-built definition that lacks something pellarin's definition
  // guarantees, the words to parse, and the error extract_args must return.
  struct GuardRow {
    std::string name;
    cmdline::Command command;
    std::vector<std::string> words;
    ExtractionError expected;
  };
  using Kind = ExtractionError::Kind;
  // Each row defines what the previous one did plus one more piece, so together they show the
  // order of the checks. The checks run store, then oauth, then presence of a subcommand, then its
  // name, then that subcommand's required options.
  std::vector<GuardRow> rows;
  rows.push_back({"no store", cmdline::Command("pellarin"), {}, {Kind::MissingRequiredArgument,
                  "the following required argument was not provided: store"}});
  rows.push_back({"no oauth", cmdline::Command("pellarin").arg(store()), {}, {Kind::MissingRequiredArgument,
                  "the following required argument was not provided: oauth"}});
  rows.push_back({"no subcommand", cmdline::Command("pellarin").arg(store()).arg(oauth()), {},
                  {Kind::MissingSubcommand, "a subcommand is required but one was not provided"}});
  // The hand-built command accepts "list", but extract_args knows no such subcommand and reports
  // it by name.
  rows.push_back({"unknown subcommand",
                  cmdline::Command("pellarin").arg(store()).arg(oauth()).subcommand(cmdline::Command("list")),
                  {"list"}, {Kind::InvalidSubcommand, "the subcommand 'list' wasn't recognized"}});
  // put here defines only name, so the missing key is found after the name was matched. The akc
  // row below defines no options at all.
  rows.push_back({"put without key",
                  cmdline::Command("pellarin").arg(store()).arg(oauth()).subcommand(
                      cmdline::Command("put").arg(cmdline::Arg("name").long_name("name"))),
                  {"put", "--name", "n"}, {Kind::MissingRequiredArgument,
                  "the following required argument was not provided: key"}});
  rows.push_back({"akc without username",
                  cmdline::Command("pellarin").arg(store()).arg(oauth()).subcommand(
                      cmdline::Command("authorized-key-command")),
                  {"authorized-key-command"}, {Kind::MissingRequiredArgument,
                  "the following required argument was not provided: username"}});
  // The hand-built command must parse its words without error, so each failure checked comes from
  // extract_args and not from the parser.
  for (const GuardRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = row.command.parse(row.words);
    ASSERT_TRUE(std::holds_alternative<cmdline::Matches>(parsed));
    EXPECT_EQ(extract_args(std::get<cmdline::Matches>(parsed)), std::unexpected(row.expected));
  }
}

// The Outcome goes to stderr with status 2. Its text is the message followed by the usage line of
// the top-level pellarin command, not of any subcommand, and then the help hint.
TEST(ArgsExtraction, FormatParseErrorRendersAgainstTheTopCommand) {
  cmdline::Outcome outcome =
      format_parse_error({ExtractionError::Kind::InvalidSubcommand, "the subcommand 'list' wasn't recognized"});
  EXPECT_EQ(outcome.stream, cmdline::Stream::Stderr);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.text,
            "error: the subcommand 'list' wasn't recognized\n\nUsage: pellarin [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace pellarin
