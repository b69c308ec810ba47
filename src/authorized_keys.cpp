#include "authorized_keys.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "keys.hpp"
#include "login.hpp"
#include "output.hpp"
#include "pds_lookup.hpp"
#include "rt/try.hpp"

namespace pellarin {
namespace {

bool has_tag_in(const std::vector<vell_tarvo::Text>& tags, std::span<const std::string> wanted) {
  return std::ranges::any_of(tags, [&](const vell_tarvo::Text& tag) {
    return std::ranges::find(wanted, tag.view()) != wanted.end();
  });
}

}  // namespace

bool key_passes_tag_filter(const vell_tarvo::SshKey& key, std::span<const std::string> exclude_tags,
                           std::span<const std::string> include_tags) {
  const bool has_tags = key.tags() && !key.tags()->empty();
  if (has_tags && !exclude_tags.empty() && has_tag_in(*key.tags(), exclude_tags)) return false;
  if (include_tags.empty()) return true;
  return has_tags && has_tag_in(*key.tags(), include_tags);
}

void for_each_authorized_key_line(std::span<const vell_tarvo::SshKey> keys,
                                  std::span<const std::string> include_tags,
                                  std::span<const std::string> exclude_tags,
                                  const std::function<void(std::string_view)>& emit) {
  // One buffer serves every line: a long listing is not copied whole again.
  // It is sized for the longest line before the first is emitted, so that
  // memory that runs out ends the command before any key, never after some.
  std::size_t longest = 0;
  for (const vell_tarvo::SshKey& key : keys) longest = std::max(longest, key.key_string().size());
  std::string line;
  line.reserve(longest + 1);
  for (const vell_tarvo::SshKey& key : keys) {
    if (!key_passes_tag_filter(key, exclude_tags, include_tags)) continue;
    line.assign(key.key_string());
    line.push_back('\n');
    emit(line);
  }
}

asio::awaitable<rt::Result<void>> authorized_key_command(std::string username,
                                                         std::vector<UserMapping> user_mappings,
                                                         std::vector<std::string> include_tags,
                                                         std::vector<std::string> exclude_tags) {
  auto mapping = std::ranges::find(user_mappings, username, &UserMapping::user);
  if (mapping == user_mappings.end()) co_return rt::fail("username has no associated handle");
  std::string handle_text = std::move(mapping->handle);

  auto endpoint = co_await resolve_pds_endpoint(handle_text);
  RT_CO_TRY(endpoint);

  rt::Result<std::vector<vell_tarvo::SshKey>> keys = rt::fail("not listed");
  {
    AppPasswordSession session = new_unauthenticated_session();
    point_session_at_pds(session, std::move(*endpoint));
    // The repository is the handle as typed, not the DID the lookup found.
    keys = co_await list_keys(session, std::move(handle_text));
  }  // Its connection is closed before the first key is printed: nothing
     // that may run out of memory is left to do after the last one.
  RT_CO_TRY(keys);

  // Everything was read and filtered before the first key is printed.
  for_each_authorized_key_line(*keys, include_tags, exclude_tags, print_stdout);
  co_return rt::Result<void>{};
}

}  // namespace pellarin
