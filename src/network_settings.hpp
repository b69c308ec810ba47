// The settings every network client of the program is made with: the
// compiled-in DNS servers, and (in the pellarin-test build only) the fake
// world's CA and address; and the identity resolver made with them and the
// compiled-in services.
#pragma once

#include "atproto/dns.hpp"
#include "atproto/http_client.hpp"
#include "atproto/identity.hpp"

namespace pellarin {

atproto::HttpClientOptions http_client_options();
atproto::DnsOptions dns_options();

// A new resolver for each use: nothing is cached from one lookup to the
// next, and its clients go when the lookup ends.
atproto::IdentityResolver new_identity_resolver();

}  // namespace pellarin
