// `get` and `put`, run over either session kind.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "args.hpp"
#include "rt/error.hpp"

namespace pellarin {

template <class Session>
asio::awaitable<rt::Result<void>> run_command(Session session, Args args, std::string handle) {
  (void)session;
  (void)args;
  (void)handle;
  co_return rt::fail("listing and storing keys is not built yet");
}

}  // namespace pellarin
