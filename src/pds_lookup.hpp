// Finds the PDS that hosts a handle's repository.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "rt/error.hpp"

namespace pellarin {

// Handle -> DID -> DID document -> the PDS service endpoint (a URL).
asio::awaitable<rt::Result<std::string>> resolve_pds_endpoint(std::string handle);

}  // namespace pellarin
