#include "rt/runtime.hpp"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

#ifndef __SANITIZE_ADDRESS__
// The address space the process maps now.
rlim_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// In a death test's child: every thread's stack is 64 MiB and the address
// space has room for `stacks_that_fit` more of them, so the worker that does
// not fit is refused as the system refuses one. Exits 0 after printing the
// failure when the caller's mask is its own again; a worker left waiting
// would keep the process from ending (the alarm makes that a signal).
[[noreturn]] void build_with_room_for(int stacks_that_fit) {
  constexpr rlim_t stack = rlim_t{64} << 20;
  ::alarm(10);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack);
  pthread_setattr_default_np(&attributes);
  const sigset_t before = current_mask();
  const rlim_t room = mapped_bytes() + stack * static_cast<rlim_t>(stacks_that_fit) + (rlim_t{16} << 20);
  const rlimit limit{room, room};
  ::setrlimit(RLIMIT_AS, &limit);
  auto runtime = rt::Runtime::build();
  const sigset_t after = current_mask();
  if (runtime) {
    std::fputs("built", stderr);
    std::exit(1);
  }
  std::fputs(runtime.error().text().c_str(), stderr);
  for (int signal : interactive_signals) {
    if (sigismember(&after, signal) != sigismember(&before, signal)) std::exit(2);
  }
  std::exit(0);
}

// No worker can start, or the first can and the second cannot: either way
// the build fails with the system's reason, ends the worker it started and
// leaves the caller's signal mask as it was.
TEST(RuntimeDeathTest, AWorkerThatCannotStartFailsTheBuildAndStopsTheOthers) {
  for (int stacks_that_fit : {0, 1}) {
    SCOPED_TRACE(stacks_that_fit);
    EXPECT_EXIT(build_with_room_for(stacks_that_fit), testing::ExitedWithCode(0),
                "^Resource temporarily unavailable$");
  }
}
#endif

}  // namespace
