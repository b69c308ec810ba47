// Runs one awaitable to completion on a fresh runtime and gives its result:
// the way tests call the asynchronous steps that talk to the fakes.
#pragma once

#include <optional>
#include <stdexcept>
#include <utility>

#include "rt/runtime.hpp"

namespace pellarin::fakes {

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run_task(asio::awaitable<T> task) {
  auto runtime = rt::Runtime::build();
  if (!runtime) throw std::runtime_error("runtime: " + runtime.error().text());
  std::optional<T> out;
  (*runtime)->run_until_complete(detail::store_result(std::move(task), &out));
  // An event loop that ran out of work under a waiting task is a bug to see.
  if (!out) throw std::logic_error("run_task: the event loop ended before the task finished");
  return std::move(*out);
}

}  // namespace pellarin::fakes
