// The program's own output: status labels, labelled messages and failure
// lines. Every print is one write of the whole text, so lines from one run
// never interleave with a partial line. A write that fails (a closed pipe, a
// full disk) ends the process at once with status 101: there is nobody left
// to tell, and a caller such as sshd must not see a silent success. Memory
// that runs out ends it with the same status (end_on_out_of_memory). Each of
// these ends, and an abort after a programming error, runs rt's exit guard
// first, so that a terminal whose echo is off gets it back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rt/text.hpp"

namespace pellarin {

// The labels carry their colour escapes always, terminal or not.
inline constexpr std::string_view error_label = "\x1b[31mERROR\x1b[39m";
inline constexpr std::string_view success_label = "\x1b[32mSUCCESS\x1b[39m";

// The status of a failure the program cannot go on from: a failed write,
// a runtime that cannot start, memory that runs out.
inline constexpr int fatal_status = 101;

void print_stdout(std::string_view text);
void print_stderr(std::string_view text);

// The label followed by `text` (which starts with ": " and ends with "\n").
std::string labelled(std::string_view label, std::string_view text);

// The longest failure line shown: a few texts from servers, each already cut
// to rt::max_shown_text, with the program's own context around them.
inline constexpr std::size_t max_failure_line = 4 * rt::max_shown_text;

// The text of a failure followed by "\n", on standard error, with its control
// characters shown as escapes (rt::escape_control_characters), cut to
// max_failure_line bytes as rt::shown_text cuts.
void print_failure_line(std::string_view failure_text);

// From here on, a failed allocation ends the process with the line "out of
// memory" on standard error and fatal_status, never with a signal: at once
// where operator new or a C library's allocator (rt::c_malloc and its kin)
// fails, or where rt::out_of_memory reports a C library's out-of-memory
// value, through the new handler; and where a std::bad_alloc thrown
// otherwise escapes anything, on any thread, in any coroutine. Any other
// exception that escapes stays a programming error and aborts as before.
void end_on_out_of_memory();

// From here on, an allocation that operator new or a C library's allocator
// cannot make ends the process at once with status 0 and nothing printed:
// for the winding down (threads joined, libraries' cleanup) after a command
// has finished, whose status is already 0.
void end_quietly_on_out_of_memory();

}  // namespace pellarin
