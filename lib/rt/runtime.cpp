#include "rt/runtime.hpp"

#include <signal.h>

#include <asio/co_spawn.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>

namespace rt {
namespace {

std::atomic<Runtime*> current_runtime{nullptr};

// The program awaits one blocking call at a time (a transfer, a lookup, a file
// read), so two threads always have one free. Every thread costs a clone, a
// stack and a join at exit, paid on each SSH login by `akc`: with one per CPU
// (eight here) a run of `akc` took about 5 ms longer.
constexpr std::size_t blocking_threads = 2;

// The workers never handle signals. Those that end or stop a process from the
// terminal stay blocked in them, so that the kernel gives such a signal to a
// thread of the program's own, not to a worker in the middle of a call.
constexpr int interactive_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

// A new thread starts with its creator's mask: the signals are blocked in the
// creating thread for as long as this lives, then its own mask is back.
class InteractiveSignalsBlocked {
 public:
  InteractiveSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : interactive_signals) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  }
  InteractiveSignalsBlocked(const InteractiveSignalsBlocked&) = delete;
  InteractiveSignalsBlocked& operator=(const InteractiveSignalsBlocked&) = delete;
  ~InteractiveSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::build() {
  try {
    std::unique_ptr<Runtime> runtime(new Runtime());
    {
      InteractiveSignalsBlocked for_the_workers;
      runtime->pool_ = std::make_unique<asio::thread_pool>(blocking_threads);
    }
    current_runtime.store(runtime.get());
    return runtime;
  } catch (const std::system_error& error) {
    return fail(Error(error.what()));
  }
}

Runtime::~Runtime() {
  pool_->join();
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

void Runtime::run_until_complete(asio::awaitable<void> task) {
  std::exception_ptr escaped;
  asio::co_spawn(io_, std::move(task), [&escaped](std::exception_ptr error) { escaped = error; });
  io_.run();
  if (escaped) std::rethrow_exception(escaped);
}

asio::thread_pool::executor_type blocking_executor() {
  return current_runtime.load()->blocking_pool().get_executor();
}

}  // namespace rt
