// `akc`: prints the keys of the account mapped to the Unix user logging in.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "rt/error.hpp"
#include "vell_tarvo/ssh_key.hpp"

namespace pellarin {

// Looks the user up in the mappings (first mapping whose user is the same
// bytes), finds the mapped handle's PDS, lists its keys without a login and
// prints each kept key's text followed by "\n". Nothing is printed when it
// fails.
asio::awaitable<rt::Result<void>> authorized_key_command(std::string username,
                                                         std::vector<UserMapping> user_mappings,
                                                         std::vector<std::string> include_tags,
                                                         std::vector<std::string> exclude_tags);

// A key with at least one tag that equals an exclude tag is dropped
// (exclusion wins); otherwise, with no include tags every key is kept, and
// with include tags only a key with a tag equal to one of them. Tags are
// compared byte for byte; an absent and an empty tag list both mean no tags.
bool key_passes_tag_filter(const vell_tarvo::SshKey& key, std::span<const std::string> exclude_tags,
                           std::span<const std::string> include_tags);

// What `akc` prints for a listing: calls `emit` with each kept key's text as
// stored + "\n", in listing order (the text lives until the next call).
void for_each_authorized_key_line(std::span<const vell_tarvo::SshKey> keys,
                                  std::span<const std::string> include_tags,
                                  std::span<const std::string> exclude_tags,
                                  const std::function<void(std::string_view)>& emit);

}  // namespace pellarin
