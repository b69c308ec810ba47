#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>

#include "rt/error.hpp"
#include "rt/exit_guard.hpp"
#include "rt/utf8.hpp"

namespace pellarin {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

[[noreturn]] void die_after_failed_write(std::string_view stream, int errnum) {
  std::string report = "failed printing to " + std::string(stream) + ": " +
                       rt::Error::from_os(errnum).text() + "\n";
  // Best effort: standard error may be the stream that failed.
  rt::exit_at_once(fatal_status, stream != "stderr" ? std::string_view(report) : std::string_view());
}

std::terminate_handler terminate_before = nullptr;

// Nothing here may allocate: the memory has run out. The line is written
// straight, since a failing print would itself need memory to report.
[[noreturn]] void end_for_lack_of_memory() { rt::exit_at_once(fatal_status, "out of memory\n"); }

[[noreturn]] void end_or_abort() {
  if (const std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::bad_alloc&) {
      end_for_lack_of_memory();
    } catch (...) {
    }
  }
  rt::run_exit_guard();
  if (terminate_before != nullptr) terminate_before();
  std::abort();
}

}  // namespace

void end_on_out_of_memory() {
  // The process ends where the allocation failed: nothing unwinds through
  // half-finished coroutines, and no thread goes on with the others gone.
  std::set_new_handler(end_for_lack_of_memory);
  std::terminate_handler before = std::set_terminate(end_or_abort);
  if (before != end_or_abort) terminate_before = before;
}

void end_quietly_on_out_of_memory() {
  std::set_new_handler([] { rt::exit_at_once(0); });
}

void print_stdout(std::string_view text) {
  if (!write_all(STDOUT_FILENO, text)) die_after_failed_write("stdout", errno);
}

void print_stderr(std::string_view text) {
  if (!write_all(STDERR_FILENO, text)) die_after_failed_write("stderr", errno);
}

std::string labelled(std::string_view label, std::string_view text) {
  std::string message;
  message.reserve(label.size() + text.size());
  message.append(label).append(text);
  return message;
}

void print_failure_line(std::string_view failure_text) {
  // Failure texts carry what servers wrote (messages, error bodies); their
  // control characters must not retitle or clear the user's terminal. Each
  // such text was cut where it entered the failure; a whole line is cut too,
  // so that no text missed there can flood the terminal or sshd's log.
  std::string line = rt::escape_control_characters(rt::shown_text(failure_text, max_failure_line));
  line.push_back('\n');
  print_stderr(line);
}

}  // namespace pellarin
