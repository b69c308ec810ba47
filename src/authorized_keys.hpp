// `akc`: prints the keys of the account mapped to the Unix user logging in.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "args.hpp"
#include "rt/error.hpp"

namespace pellarin {

// Prints the kept keys on standard output, each followed by "\n". Nothing is
// printed when it fails.
asio::awaitable<rt::Result<void>> authorized_key_command(std::string username,
                                                         std::vector<UserMapping> user_mappings,
                                                         std::vector<std::string> include_tags,
                                                         std::vector<std::string> exclude_tags);

}  // namespace pellarin
