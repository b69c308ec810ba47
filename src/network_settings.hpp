// The settings every network client of the program is made with: the
// compiled-in DNS servers, and (in the pellarin-test build only) the fake
// world's CA and address.
#pragma once

#include "atproto/dns.hpp"
#include "atproto/http_client.hpp"

namespace pellarin {

atproto::HttpClientOptions http_client_options();
atproto::DnsOptions dns_options();

}  // namespace pellarin
