// term: reads a password from the process's controlling terminal with the
// typed characters hidden. It is not a line editor and not a general input
// reader: it never falls back to standard input, keeps nothing, and leaves
// the terminal's own line editing (erase, kill, end of file) in charge.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.hpp"

namespace term {

// Writes `prompt` to /dev/tty, turns echo off (the final newline is still
// shown), reads one line and puts the terminal's settings back as they were.
// Gives the line without its "\n" and one "\r" before it; when the line holds
// Ctrl-U (0x15), only what follows the last one. Blocks until the line ends.
//
// While echo is off, SIGINT, SIGTERM, SIGHUP and SIGQUIT put the settings
// back before they act as they did before the call (ending the process, or
// the caller's handler); ignored ones stay ignored. A stop (SIGTSTP, SIGTTIN,
// SIGTTOU) shows the terminal as it was until the process continues, then
// hides the typing again and reads on. Signal handlers and mask are back as
// they were on return; a handler of a guarded signal that runs on another
// thread and outlasts the call changes neither them nor the terminal after
// it. Calls from several threads take turns.
//
// The read buffer and the line's room are allocated before echo goes off.
// While it is off, the reader is the process's exit guard (rt/exit_guard.hpp):
// the program ending itself at once from any thread (memory that runs out, a
// failed write, an abort) shows the terminal as it was first.
//
// Failures: the operating system's error ("... (os error N)") when there is
// no controlling terminal or its settings cannot be read or set; "failed to
// write whole buffer"; "unexpected end of file" when input ends before a
// newline; "stream did not contain valid UTF-8".
rt::Result<std::string> ask_password_on_tty(std::string_view prompt);

}  // namespace term
