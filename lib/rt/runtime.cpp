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
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime());
  } catch (const std::system_error& error) {
    return fail(Error(error.what()));
  }
  runtime->pool_open_.emplace(runtime->pool_.get_executor());
  runtime->workers_.reserve(blocking_threads);
  {
    InteractiveSignalsBlocked for_the_workers;
    // A worker already running would otherwise wait for work forever, and
    // the process with it.
    try {
      for (std::size_t i = 0; i < blocking_threads; ++i) {
        runtime->workers_.emplace_back([pool = &runtime->pool_] { pool->run(); });
      }
    } catch (const std::system_error& error) {
      runtime->end_workers(true);
      return fail(Error(error.what()));
    } catch (...) {
      runtime->end_workers(true);
      throw;
    }
  }
  current_runtime.store(runtime.get());
  return runtime;
}

void Runtime::end_workers(bool now) {
  pool_open_.reset();
  if (now) pool_.stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

Runtime::~Runtime() {
  end_workers(false);
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

void Runtime::run_until_complete(asio::awaitable<void> task) {
  std::exception_ptr escaped;
  asio::co_spawn(io_, std::move(task), [&escaped](std::exception_ptr error) { escaped = error; });
  io_.run();
  if (escaped) std::rethrow_exception(escaped);
}

asio::io_context::executor_type blocking_executor() { return current_runtime.load()->pool_.get_executor(); }

}  // namespace rt
