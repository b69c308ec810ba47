#include "rt/runtime.hpp"

#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Observed {
  std::thread::id task_thread_before;
  std::thread::id task_thread_after;
  std::thread::id work_thread;
  rt::Result<std::string> result = rt::fail("not run");
  bool void_work_ran = false;
};

asio::awaitable<void> exercise(Observed* seen) {
  seen->task_thread_before = std::this_thread::get_id();
  seen->result = co_await rt::run_blocking([seen]() -> rt::Result<std::string> {
    seen->work_thread = std::this_thread::get_id();
    return std::string("done on the pool");
  });
  co_await rt::run_blocking([seen] { seen->void_work_ran = true; });
  seen->task_thread_after = std::this_thread::get_id();
}

TEST(RuntimeTest, BlockingWorkRunsOnThePoolAndResumesOnTheTaskThread) {
  auto runtime = rt::Runtime::build();
  ASSERT_TRUE(runtime.has_value()) << runtime.error().text();
  Observed seen;
  (*runtime)->run_until_complete(exercise(&seen));

  ASSERT_TRUE(seen.result.has_value());
  EXPECT_EQ(*seen.result, "done on the pool");
  EXPECT_TRUE(seen.void_work_ran);
  EXPECT_EQ(seen.task_thread_before, std::this_thread::get_id());
  EXPECT_EQ(seen.task_thread_after, std::this_thread::get_id());
  EXPECT_NE(seen.work_thread, std::this_thread::get_id());
}

asio::awaitable<void> fail_with_error(rt::Result<int>* out) {
  *out = co_await rt::run_blocking([]() -> rt::Result<int> { return rt::fail("refused"); });
}

TEST(RuntimeTest, FailuresComeBackAsValues) {
  auto runtime = rt::Runtime::build();
  ASSERT_TRUE(runtime.has_value());
  rt::Result<int> out = 0;
  (*runtime)->run_until_complete(fail_with_error(&out));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "refused");
}

// The signals that end or stop a process from the terminal.
constexpr int interactive_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

sigset_t current_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

asio::awaitable<void> mask_on_the_pool(sigset_t* out) {
  *out = co_await rt::run_blocking([] { return current_mask(); });
}

// Such a signal must go to a thread of the program's own, whose handler
// expects it, never to a worker of the runtime.
TEST(RuntimeTest, WorkersBlockTheInteractiveSignalsAndTheCallerKeepsItsMask) {
  const sigset_t before = current_mask();
  auto runtime = rt::Runtime::build();
  ASSERT_TRUE(runtime.has_value());
  const sigset_t after = current_mask();
  sigset_t on_pool;
  sigemptyset(&on_pool);
  (*runtime)->run_until_complete(mask_on_the_pool(&on_pool));

  for (int signal : interactive_signals) {
    SCOPED_TRACE(sigabbrev_np(signal));
    EXPECT_EQ(sigismember(&on_pool, signal), 1);
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal));
  }
}

}  // namespace
