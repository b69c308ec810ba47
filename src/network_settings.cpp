/*
 * Builds the options every network client of the program is made with, from the compiled-in
 * settings, and an identity resolver that owns its own DNS client and HTTP client made from those
 * same options, so no client is shared between two resolvers.
 */
#include "network_settings.hpp"

#include <memory>
#include <string>

#include "pellarin/settings.hpp"

namespace pellarin {

atproto::HttpClientOptions http_client_options() {
  atproto::HttpClientOptions options;
  // Both are empty in the program's own build, so these branches vanish.
  if constexpr (!settings::test_extra_ca_file.empty()) {
    options.extra_ca_file = std::string(settings::test_extra_ca_file);
  }
  if constexpr (!settings::test_connect_to.empty()) {
    options.connect_to.emplace_back(settings::test_connect_to);
  }
  return options;
}

atproto::DnsOptions dns_options() {
  // The compiled-in server list is one text, split here into the list the DNS options hold.
  return atproto::DnsOptions{atproto::split_dns_server_list(settings::dns_servers)};
}

atproto::IdentityResolver new_identity_resolver() {
  return atproto::IdentityResolver(
      atproto::IdentityResolverOptions{std::string(settings::plc_directory), std::string(settings::handle_resolver)},
      std::make_unique<atproto::DnsClient>(dns_options()),
      std::make_unique<atproto::HttpClient>(http_client_options()));
}

}  // namespace pellarin
