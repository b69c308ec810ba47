// Ending the process at once (_exit after a failure the program cannot go on
// from, abort after a programming error) skips every destructor. What must
// not be left behind even then, such as a terminal whose echo is off, sets
// one guard here, and those ways out run it first.
#pragma once

#include <string_view>

namespace rt {

// Runs in whatever thread ends the process, possibly inside a new handler or
// a terminate handler: it may use async-signal-safe calls only, and must not
// allocate.
using ExitGuard = void (*)() noexcept;

// Sets the guard (nullptr: none), replacing the one before.
void set_exit_guard(ExitGuard guard) noexcept;

// Runs the guard, if one is set.
void run_exit_guard() noexcept;

// Runs the guard, writes `last_words` to standard error as they are (best
// effort, nothing allocated), then ends the process with `status` (_exit).
[[noreturn]] void exit_at_once(int status, std::string_view last_words = {}) noexcept;

}  // namespace rt
