/*
 * Holds one process-wide guard pointer atomically, so any thread may set or run it. exit_at_once
 * runs it before writing the last words and calling _exit.
 */
#include "rt/exit_guard.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace rt {
namespace {

constinit std::atomic<ExitGuard> exit_guard{nullptr};

}  // namespace

void set_exit_guard(ExitGuard guard) noexcept { exit_guard.store(guard); }

void run_exit_guard() noexcept {
  if (const ExitGuard guard = exit_guard.load()) guard();
}

void exit_at_once(int status, std::string_view last_words) noexcept {
  run_exit_guard();
  while (!last_words.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, last_words.data(), last_words.size());
    if (written < 0 && errno == EINTR) continue;
    // Stops on any other error or on a zero-byte write rather than retrying.
    if (written <= 0) break;
    last_words.remove_prefix(static_cast<std::size_t>(written));
  }
  _exit(status);
}

}  // namespace rt
