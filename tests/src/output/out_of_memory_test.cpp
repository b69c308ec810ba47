#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "output.hpp"
#include "rt/exit_guard.hpp"
#include "rt/out_of_memory.hpp"
#include "rt/runtime.hpp"

namespace {

// Runs `task` as the program's main() does: nothing above it catches what
// escapes.
[[noreturn]] void run_task(asio::awaitable<void> task) noexcept {
  {
    auto runtime = rt::Runtime::build();
    if (!runtime) std::_Exit(3);
    (*runtime)->run_until_complete(std::move(task));
  }  // the workers are joined here, as the program joins them
  std::_Exit(0);
}

asio::awaitable<void> fail_in_task() {
  throw std::bad_alloc();
  co_return;
}

asio::awaitable<void> fail_on_a_worker() {
  co_await rt::run_blocking([]() -> int { throw std::bad_alloc(); });
}

void fail_on_a_thread() {
  std::thread([] { throw std::bad_alloc(); }).join();
}

[[noreturn]] void throw_bad_array_new_length() { throw std::bad_array_new_length(); }  // a kind of std::bad_alloc

void fail_in_noexcept() noexcept { throw_bad_array_new_length(); }

// What the HTTP and DNS clients do with a C library's out-of-memory value.
void fail_as_a_c_library_reports() { rt::out_of_memory(); }

#ifndef __SANITIZE_ADDRESS__
// More than any machine has (AddressSanitizer reports such a request itself).
constexpr std::size_t more_than_any_machine = std::size_t{1} << 62;

// The process ends where the allocation fails: nothing unwinds through the
// coroutine, whose JSON value and text stay as they are.
asio::awaitable<void> fail_in_operator_new_on_a_worker() {
  nlohmann::json held = {{"accessJwt", std::string(64, 'a')}};
  co_await rt::run_blocking([] { return ::operator new(more_than_any_machine); });
  held.clear();
}

// What libcurl, c-ares and OpenSSL allocate with.
void fail_in_a_c_library_allocator() {
  if (rt::c_malloc(more_than_any_machine) == nullptr) std::_Exit(4);
}
#endif

// Wherever memory runs out, the process ends with one line that says so and
// the status of a failure it cannot go on from: never a signal, which sshd
// would log as a crash and a shell as "Aborted".
TEST(OutOfMemoryDeathTest, EndsWithOneLineAndTheFatalStatusOnEveryThread) {
  const struct {
    const char* where;
    void (*fail)();
  } rows[] = {
      {"the main task", [] { run_task(fail_in_task()); }},
      {"a worker of the blocking pool", [] { run_task(fail_on_a_worker()); }},
      {"a thread of its own", fail_on_a_thread},
      {"a noexcept function", fail_in_noexcept},
      {"a C library's out-of-memory value", fail_as_a_c_library_reports},
#ifndef __SANITIZE_ADDRESS__
      {"operator new on a worker", [] { run_task(fail_in_operator_new_on_a_worker()); }},
      {"a C library's allocator", fail_in_a_c_library_allocator},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    EXPECT_EXIT(
        {
          pellarin::end_on_out_of_memory();
          row.fail();
        },
        testing::ExitedWithCode(pellarin::fatal_status), "^out of memory\n$");
  }
}

#ifndef __SANITIZE_ADDRESS__
// Once the command has finished, winding down without memory is no failure.
TEST(OutOfMemoryDeathTest, AfterTheCommandItEndsQuietlyWithStatusZero) {
  EXPECT_EXIT(
      {
        pellarin::end_on_out_of_memory();
        pellarin::end_quietly_on_out_of_memory();
        static_cast<void>(::operator new(more_than_any_machine));
        std::_Exit(4);
      },
      testing::ExitedWithCode(0), "^$");
}
#endif

TEST(OutOfMemoryDeathTest, AnyOtherEscapingExceptionStillAborts) {
  EXPECT_EXIT(
      {
        pellarin::end_on_out_of_memory();
        pellarin::end_on_out_of_memory();  // twice is once
        run_task([]() -> asio::awaitable<void> {
          throw std::logic_error("a programming error");
          co_return;
        }());
      },
      testing::KilledBySignal(SIGABRT), "a programming error");
}

// A terminal whose echo the password prompt turned off must get it back
// however the program ends itself: each way out runs the exit guard first.
TEST(ExitGuardDeathTest, EveryWayOutAtOnceRunsTheGuardFirst) {
  const struct {
    const char* way;
    void (*end)();
    bool (*ended)(int status);
    const char* stderr_pattern;
  } rows[] = {
      {"memory that runs out", [] { rt::out_of_memory(); },
       [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == pellarin::fatal_status; },
       "^guard\nout of memory\n$"},
      {"a failed write",
       [] {
         ::close(STDOUT_FILENO);
         pellarin::print_stdout("lost\n");
       },
       [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == pellarin::fatal_status; },
       "^guard\nfailed printing to stdout: Bad file descriptor \\(os error 9\\)\n$"},
      {"the quiet end after the command",
       [] {
         pellarin::end_quietly_on_out_of_memory();
         std::get_new_handler()();
       },
       [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }, "^guard\n$"},
      {"an abort after a programming error", [] { std::thread([] { throw std::logic_error("a bug"); }).join(); },
       [](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }, "^guard\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.way);
    EXPECT_EXIT(
        {
          pellarin::end_on_out_of_memory();
          rt::set_exit_guard([]() noexcept { (void)!::write(STDERR_FILENO, "guard\n", 6); });
          row.end();
        },
        row.ended, row.stderr_pattern);
  }
}

}  // namespace
