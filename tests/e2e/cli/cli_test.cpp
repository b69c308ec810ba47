// pellarin's command line seen from outside: help texts byte for byte, usage
// errors, version, exit statuses and the streams they use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/labels.hpp"
#include "support/process.hpp"

namespace {

using pellarin::test_support::ProcessOptions;
using pellarin::test_support::ProcessResult;
using pellarin::test_support::run_process;

// The path of the program under test, set at build time.
const std::string program = PELLARIN_BIN;

// The report that get and put print on standard output when -a is missing.
const std::string missing_handle = e2e::error_label + ": Must provide an ATProto Handle with the -a flag\n";

// Read in binary mode so that the comparison is byte for byte. A missing file is flagged and
// yields empty text, so the comparison fails as well.
std::string golden(const std::string& name) {
  std::ifstream file(std::string(CLI_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << "missing golden file " << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Colour variables that would style a terminal: output into a pipe must stay
// plain regardless.
const std::vector<std::string> colourful_environment = {"TERM=xterm-256color", "CLICOLOR_FORCE=1",
                                                        "CLICOLOR=1", "CI=true"};

// argv[0] is the program's path. By default the colour variables are set, to prove that output
// into a pipe stays plain.
ProcessResult run(std::vector<std::string> arguments,
                  std::vector<std::string> environment = colourful_environment) {
  ProcessOptions options;
  options.program = program;
  options.argv = {program};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = std::move(environment);
  return run_process(options);
}

// By default help is expected on standard output with status 0. Only the bare call sets on_stderr
// with status 2.
struct HelpRow {
  std::vector<std::string> arguments;
  std::string golden_file;
  bool on_stderr = false;
  int status = 0;
};

TEST(CliHelp, TextsMatchByteForByte) {
  // -h gives the short top-level help, --help and "help" give the long one, and each subcommand
  // has one text for -h, --help and "help <name>".
  const std::vector<HelpRow> rows = {
      {{}, "top_short.txt", true, 2},
      {{"-h"}, "top_short.txt"},
      {{"-o", "-h"}, "top_short.txt"},
      {{"--help"}, "top_long.txt"},
      {{"help"}, "top_long.txt"},
      {{"get", "-h"}, "get.txt"},
      {{"get", "--help"}, "get.txt"},
      {{"help", "get"}, "get.txt"},
      // Help acts before the required options are checked.
      {{"put", "-h"}, "put.txt"},
      {{"put", "-n", "laptop", "--help"}, "put.txt"},
      {{"help", "put"}, "put.txt"},
      {{"authorized-key-command", "-h"}, "authorized_key_command.txt"},
      {{"akc", "--help"}, "authorized_key_command.txt"},
      {{"help", "akc"}, "authorized_key_command.txt"},
      {{"help", "authorized-key-command"}, "authorized_key_command.txt"},
      {{"help", "help"}, "help_help.txt"},
  };
  for (const HelpRow& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    ProcessResult result = run(row.arguments);
    EXPECT_EQ(result.exit_status, row.status);
    // The stream the help did not use must stay empty.
    EXPECT_EQ(row.on_stderr ? result.err : result.out, golden(row.golden_file));
    EXPECT_EQ(row.on_stderr ? result.out : result.err, "");
  }
}

TEST(CliHelp, Version) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"-o", "--version", "get"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "pellarin 0.1.0\n");
    EXPECT_EQ(result.err, "");
  }
}

struct ErrorRow {
  std::vector<std::string> arguments;
  std::string message;  // between "error: " and the usage line
  std::string usage;    // the usage line's text; empty when the error has none
};

TEST(CliUsageErrors, TextAndStatus) {
  const std::string top = "pellarin [OPTIONS] <COMMAND>";
  const std::string get = "pellarin get [OPTIONS]";
  const std::string put = "pellarin put [OPTIONS] --name <NAME> --key <KEY>";
  const std::string akc = "pellarin authorized-key-command [OPTIONS] --username <USERNAME>";
  const std::string no_subcommand =
      "'pellarin' requires a subcommand but one was not provided\n"
      "  [subcommands: get, put, authorized-key-command, akc, help]\n";
  const std::string bad_utf8 = "invalid UTF-8 was detected in one or more arguments\n";
  // Rows whose missing-value or invalid-value error has no usage line give "" as the usage.
  // "\xed\xa0\x80" is the three-byte form of a UTF-16 surrogate, which UTF-8 forbids.
  const std::vector<ErrorRow> rows = {
      {{"-o"}, no_subcommand, top},
      {{"--store", "/tmp/elsewhere.json"}, no_subcommand, top},
      // -p swallows the subcommand name as its value.
      {{"-p", "get"}, no_subcommand, top},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'\n", top},
      {{"gett"}, "unrecognized subcommand 'gett'\n  tip: a similar subcommand exists: 'get'\n", top},
      {{"get", "extra"}, "unexpected argument 'extra' found\n", get},
      {{"get", "--store", "/x"}, "unexpected argument '--store' found\n", get},
      {{"get", "-V"}, "unexpected argument '-V' found\n", get},
      {{"put", "--version"}, "unexpected argument '--version' found\n", put},
      {{"get", "-p", "-"}, "unexpected argument '-' found\n", get},
      {{"akc", "-u", "u", "-n", "x"}, "unexpected argument '-n' found\n", akc},
      {{"put"}, "the following required arguments were not provided:\n  --name <NAME>\n  --key <KEY>\n", put},
      {{"put", "-k", "key.pub"}, "the following required arguments were not provided:\n  --name <NAME>\n", put},
      {{"akc"}, "the following required arguments were not provided:\n  --username <USERNAME>\n", akc},
      {{"get", "-a"}, "a value is required for '--atproto-handle <ATPROTO_HANDLE>' but none was supplied\n", ""},
      {{"--store"}, "a value is required for '--store <STORE>' but none was supplied\n", ""},
      {{"put", "-n", "-k", "k"}, "a value is required for '--name <NAME>' but none was supplied\n", ""},
      {{"akc", "-u", "u", "-m"}, "a value is required for '--user-mappings <USER_MAPPINGS>' but none was supplied\n",
       ""},
      {{"put", "-n", "n", "-k", "k", "-t", "-o"}, "a value is required for '--tags <TAGS>' but none was supplied\n",
       ""},
      {{"-a", "x", "-a", "y", "get"},
       "the argument '--atproto-handle <ATPROTO_HANDLE>' cannot be used multiple times\n", top},
      {{"get", "-a", "x", "-a", "y"},
       "the argument '--atproto-handle <ATPROTO_HANDLE>' cannot be used multiple times\n", get},
      {{"get", "-p", "-p"}, "the argument '--password [<PASSWORD>]' cannot be used multiple times\n", get},
      {{"-o", "-o", "get"}, "the argument '--oauth' cannot be used multiple times\n", top},
      {{"--store", "a", "--store", "b", "get"}, "the argument '--store <STORE>' cannot be used multiple times\n",
       top},
      {{"put", "-n", "a", "-n", "b", "-k", "k"}, "the argument '--name <NAME>' cannot be used multiple times\n", put},
      {{"put", "-n", "a", "-k", "k", "-k", "k"}, "the argument '--key <KEY>' cannot be used multiple times\n", put},
      {{"akc", "-u", "a", "-u", "b"}, "the argument '--username <USERNAME>' cannot be used multiple times\n", akc},
      {{"akc", "-u", "u", "-m", "root"},
       "invalid value 'root' for '--user-mappings <USER_MAPPINGS>': expected `username=handle`, got `root`\n", ""},
      {{"put", "-n", "\xff", "-k", "k"}, bad_utf8, put},
      {{"put", "-n", "n", "-k", "k", "-t", "t\xff"}, bad_utf8, put},
      {{"-a", "\xc3", "get"}, bad_utf8, top},
      {{"get", "-p", "\xff"}, bad_utf8, get},
      {{"akc", "-u", "\xff"}, bad_utf8, akc},
      {{"akc", "-u", "u", "-m", "r\xff=h"}, bad_utf8, akc},
      {{"akc", "-u", "u", "-i", "\xff"}, bad_utf8, akc},
      {{"akc", "-u", "u", "-e", "\xed\xa0\x80"}, bad_utf8, akc},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    ProcessResult result = run(row.arguments);
    // The full report: "error: ", the message, then a blank line and the usage line when there is
    // one, then a blank line and the --help tip. Status 2, with nothing on standard output.
    std::string expected = "error: " + row.message;
    if (!row.usage.empty()) expected += "\nUsage: " + row.usage + "\n";
    expected += "\nFor more information, try '--help'.\n";
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out, "");
  }
}

// Without -a, get and put stop before any login or network step; that the
// run gets there also shows the command line was accepted.
TEST(CliMissingHandle, LabelGoesToStdoutWithStatusZero) {
  // Each row must pass parsing, including global options placed before the subcommand, and reach
  // the missing -a check.
  const std::vector<std::vector<std::string>> rows = {
      {"get"},
      {"get", "-o"},
      {"--oauth", "get", "-p", "secret"},
      {"put", "-n", "laptop", "-k", "key.pub"},
      {"-o", "put", "-n", "laptop", "-k", "key.pub", "-t", "a,b"},
      // A key path that is not UTF-8 is accepted as bytes.
      {"put", "-n", "laptop", "-k", "/keys/\xff\xfe.pub"},
  };
  for (const auto& arguments : rows) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, missing_handle);
    EXPECT_EQ(result.err, "");
  }
}

TEST(CliStartUp, ClosedStandardStreamsAreReopened) {
  // With stdout closed and not reopened, printing the -a message would fail
  // and end the run with a failure status.
  ProcessOptions options;
  options.program = program;
  options.argv = {program, "get"};
  // Standard input and output are closed at start. Status 0 shows that the -a message was written
  // without failing.
  options.closed_fds = {0, 1};
  ProcessResult result = run_process(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");

  options.closed_fds = {0, 1, 2};
  EXPECT_EQ(run_process(options).exit_status, 0);

  // With no arguments, the short help goes to a closed standard error, yet the status is still the
  // usage status 2.
  options.argv = {program};  // the short help on a closed stderr
  EXPECT_EQ(run_process(options).exit_status, 2);
}

TEST(CliStartUp, FailedWriteOfAnOutcomeKeepsItsStatus) {
  for (const auto& [arguments, status] :
       std::vector<std::pair<std::vector<std::string>, int>>{{{"--help"}, 0}, {{"--version"}, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessOptions options;
    options.program = program;
    options.argv = {program};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // Writes to /dev/full fail with "no space left on device". The run must still end with the
    // outcome's own status, with no signal and nothing on standard error.
    options.stdout_file = "/dev/full";
    ProcessResult result = run_process(options);
    EXPECT_EQ(result.exit_status, status);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, "");
  }
}

#ifndef __SANITIZE_ADDRESS__
// Every thread's stack is 1 GiB and the address space has room for none:
// the system refuses the runtime's workers as a tight task or memory limit
// does. The program says so and ends by itself, before reading its command
// line (AddressSanitizer needs the address space, so not under it).
TEST(CliStartUp, ARuntimeThatCannotStartEndsWithItsReason) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"akc", "-u", "alice", "-m", "alice=alice.example.com"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessOptions options;
    options.program = program;
    options.argv = {program};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // A 1 GiB stack for each thread inside a 512 MiB address space leaves room for no worker
    // thread. The 20-second time limit turns a hang into a failure instead of a stuck test.
    options.limits = {{RLIMIT_STACK, rlim_t{1} << 30}, {RLIMIT_AS, rlim_t{512} << 20}};
    options.time_limit = std::chrono::seconds(20);
    ProcessResult result = run_process(options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "");
    // Status 101 and this one line for both argument sets show that the failure comes before the
    // command line is read.
    EXPECT_EQ(result.err, "Failed building the Runtime: Resource temporarily unavailable\n");
  }
}
#endif

class CliLinkedName : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place with a fresh folder name.
    char pattern[] = "/tmp/pellarin-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  ProcessResult run_as(const std::string& name, std::vector<std::string> arguments) {
    std::filesystem::path link = folder_ / name;
    // symlink_status checks the link itself rather than its target, so a link that is already
    // present is reused as it is.
    if (!std::filesystem::exists(std::filesystem::symlink_status(link)))
      std::filesystem::create_symlink(program, link);
    ProcessOptions options;
    options.program = link.string();
    options.argv = {link.string()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // An empty environment, so no colour variable takes effect.
    options.environment = std::vector<std::string>{};
    return run_process(options);
  }

  std::filesystem::path folder_;
};

TEST_F(CliLinkedName, UsageLinesShowTheLinkNameVersionDoesNot) {
  ProcessResult result = run_as("sshkeys", {"-o"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err,
            "error: 'sshkeys' requires a subcommand but one was not provided\n"
            "  [subcommands: get, put, authorized-key-command, akc, help]\n\n"
            "Usage: sshkeys [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");

  result = run_as("sshkeys", {"get", "-h"});
  std::string expected = golden("get.txt");
  // 19 is the length of "Usage: pellarin get". Only the usage line takes the link's name.
  expected.replace(expected.find("Usage: pellarin get"), 19, "Usage: sshkeys get");
  EXPECT_EQ(result.out, expected);  // the examples still name pellarin

  result = run_as("sshkeys", {"--version"});
  EXPECT_EQ(result.out, "pellarin 0.1.0\n");

  // A name that is not UTF-8 falls back to pellarin.
  result = run_as("keys\xff", {"-o"});
  // Only the presence of the fallback usage line is checked.
  EXPECT_NE(result.err.find("Usage: pellarin [OPTIONS] <COMMAND>\n"), std::string::npos) << result.err;
}

TEST(CliStyling, OnlyATerminalGetsStyledHelp) {
  ProcessOptions options;
  options.program = program;
  options.argv = {program, "-h"};
  // Standard output is a terminal here, the only case in which styling may appear.
  options.stdout_on_terminal = true;

  options.environment = std::vector<std::string>{"TERM=xterm-256color"};
  ProcessResult styled = run_process(options);
  EXPECT_EQ(styled.exit_status, 0);
  EXPECT_NE(styled.out.find("\x1b[1m"), std::string::npos);
  // The styled help contains bold escapes. With every SGR sequence removed, it matches the plain
  // golden text exactly.
  EXPECT_EQ(std::regex_replace(styled.out, std::regex("\x1b\\[[0-9;]*m"), ""), golden("top_short.txt"));

  // NO_COLOR, a dumb TERM and CLICOLOR=0 each keep terminal output plain.
  for (const std::vector<std::string>& environment : std::vector<std::vector<std::string>>{
           {"TERM=xterm-256color", "NO_COLOR=1"}, {"TERM=dumb"}, {"TERM=xterm", "CLICOLOR=0"}}) {
    SCOPED_TRACE(::testing::PrintToString(environment));
    options.environment = environment;
    EXPECT_EQ(run_process(options).out, golden("top_short.txt"));
  }
}

}  // namespace
