#include "rt/runtime.hpp"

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

}  // namespace
