#include <gtest/gtest.h>

#include <csignal>
#include <new>
#include <stdexcept>
#include <thread>

#include "output.hpp"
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

}  // namespace
