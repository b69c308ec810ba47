// rt::Runtime: the program's asynchronous runtime. An event loop that runs on
// the thread that calls run_until_complete, plus a small pool of worker
// threads on which blocking calls (HTTP transfers, file reads) run and are
// awaited. The workers block the signals that end or stop a process from the
// terminal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU), so
// these go to the program's own threads.
// Standalone Asio underneath; nothing here knows about pellarin.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/error.hpp"

namespace rt {

class Runtime {
 public:
  // Builds the event loop and the worker pool. Fails when the operating
  // system refuses a resource (an epoll instance, a thread), with its
  // description; the workers already started have then ended, and the
  // caller's signal mask is its own again.
  static Result<std::unique_ptr<Runtime>> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs `task` on the calling thread until it has finished. An exception
  // escaping the task (a programming error, or memory that ran out) is
  // rethrown here.
  void run_until_complete(asio::awaitable<void> task);

  asio::io_context& io_context() { return io_; }

 private:
  friend asio::io_context::executor_type blocking_executor();

  Runtime() = default;

  // Lets the workers end once the pool's queue is empty (or at once, when
  // `now`), and waits for them.
  void end_workers(bool now);

  asio::io_context io_;
  // The blocking pool: a queue that the workers run.
  asio::io_context pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_open_;
  std::vector<std::thread> workers_;
};

// The blocking pool of the runtime that currently exists. Only valid while a
// Runtime is alive.
asio::io_context::executor_type blocking_executor();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with fn's result. `fn` reports failures in its result; an
// exception that escapes it (memory that ran out) calls std::terminate on the
// worker, as one that escapes any thread does.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto caller = co_await asio::this_coro::executor;
  // Keeps the caller's event loop alive while the work is away on the pool.
  auto home = asio::prefer(caller, asio::execution::outstanding_work.tracked);
  // The initiation is a named variable: GCC 12 copies a closure temporary
  // inside a co_await expression bytewise, which here would release the
  // tracked work twice and let the event loop end under a waiting task.
  // Callers: name a job lambda with non-trivial captures before co_await too.
  // The same holds for an aggregate temporary passed by value to a coroutine.
  if constexpr (std::is_void_v<R>) {
    auto initiation = [home](auto handler, F work) {
      asio::post(blocking_executor(), [home, handler = std::move(handler),
                                       work = std::move(work)]() mutable {
        work();
        asio::post(home, std::move(handler));
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        std::move(initiation), asio::use_awaitable, std::move(fn));
  } else {
    auto initiation = [home](auto handler, F work) {
      asio::post(blocking_executor(), [home, handler = std::move(handler),
                                       work = std::move(work)]() mutable {
        R result = work();
        asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        std::move(initiation), asio::use_awaitable, std::move(fn));
  }
}

}  // namespace rt
