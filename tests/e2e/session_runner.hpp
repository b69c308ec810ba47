// Runs a program in a session of its own, as a login shell would start it:
// with a pseudo-terminal as its controlling terminal (what /dev/tty opens),
// or with no controlling terminal at all. Standard output and error are
// pipes, so everything seen on the terminal came through /dev/tty.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct SessionRun {
  std::string out;
  std::string err;
  std::string terminal;  // what the program wrote to its terminal
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  bool typed = false;  // whether the input was typed
  // The terminal's echo once the program has ended, as a shell would find it.
  bool echo_on_after = false;
};

struct SessionRunOptions {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  bool with_terminal = true;
  // Typed on the terminal once `prompt` has appeared on it and the terminal
  // no longer echoes.
  std::string prompt;
  std::string typed;
};

SessionRun run_in_session(const SessionRunOptions& options);

}  // namespace e2e
