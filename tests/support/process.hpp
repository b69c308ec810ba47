// Runs a program the way a user or sshd would, and captures what it shows.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pellarin::test_support {

struct ProcessOptions {
  std::string program;            // path to execute
  std::vector<std::string> argv;  // argv[0] included: the name the program sees
  std::string stdin_data;         // written to its standard input, then closed
  // The environment; the test's own when not set.
  std::optional<std::vector<std::string>> environment;
  // Any of 0, 1, 2 listed here is closed in the child instead of captured.
  std::vector<int> closed_fds;
  // Standard output opened on this file (for example /dev/full) instead of
  // captured.
  std::optional<std::string> stdout_file;
  // Standard output on a pseudo-terminal (output post-processing off, so
  // bytes arrive as written) instead of a pipe.
  bool stdout_on_terminal = false;
  // Killed with SIGKILL once it has run this long, so that a program that
  // hangs fails its test instead of holding it up.
  std::optional<std::chrono::milliseconds> time_limit;
  // Resource limits set in the child before the program starts, each as its
  // soft and hard limit (for example RLIMIT_AS, RLIMIT_STACK).
  struct Limit {
    int resource;
    rlim_t value;
  };
  std::vector<Limit> limits;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;  // killed at the time limit (then signal is SIGKILL)
};

// Starts the program, feeds stdin, collects stdout and stderr until both
// close (or the time limit), and waits for it. A failure to start, or to set
// a limit, is reported in `err` with exit_status 127. Safe to call from
// several threads at once.
ProcessResult run_process(const ProcessOptions& options);

// A shorthand: `program` with argv[0] = program and the given arguments.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace pellarin::test_support
