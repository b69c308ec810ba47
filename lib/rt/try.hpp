// RT_TRY and RT_CO_TRY: the early return of a failed step, written once.
// They take any std::expected; the function's own result decides what the
// step's error becomes (the same type, or an rt::Error through the type's
// `to_error`, see rt/error.hpp).
#pragma once

#include <expected>
#include <utility>

// In a function (RT_TRY) or a coroutine (RT_CO_TRY) whose result carries the
// step's error type or an rt::Error:
//
//   auto did = co_await resolver.did_for_handle(std::move(*handle));
//   RT_CO_TRY(did);
//
// returns the step's error (converted by its `to_error` where the result
// carries an Error) and otherwise goes on, `did` holding the value. Only for
// passing a failure on as it is; one that gets a context is written out.
#define RT_PASS_ON_FAILURE_(return_keyword, result)                 \
  do {                                                              \
    auto&& rt_step_result_ = (result);                              \
    if (!rt_step_result_) {                                         \
      return_keyword std::unexpected(std::move(rt_step_result_.error())); \
    }                                                               \
  } while (false)
#define RT_TRY(result) RT_PASS_ON_FAILURE_(return, result)
#define RT_CO_TRY(result) RT_PASS_ON_FAILURE_(co_return, result)
