// atproto::DnsClient: TXT record lookups for handle resolution, over c-ares.
// The servers are given by the caller ("IPv4:port" each); with none given,
// the system's resolver configuration (/etc/resolv.conf) is used. Lookups run
// on the runtime's blocking pool. No other record types, no caching.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace atproto {

struct DnsError {
  std::string message;
  friend bool operator==(const DnsError&, const DnsError&) = default;
};

// Each TXT record's character-strings joined into one text, in the answer's
// order.
using TxtResult = std::expected<std::vector<std::string>, DnsError>;

// What looks up TXT records, so that code above it can be tested without a
// network.
class TxtResolver {
 public:
  virtual ~TxtResolver() = default;
  virtual asio::awaitable<TxtResult> lookup_txt(std::string name) = 0;
};

struct DnsOptions {
  std::vector<std::string> servers;  // "127.0.0.1:5353"; empty: the system's
};

// Splits a comma-separated "IPv4:port" list; empty text gives no servers.
// Entries are checked when a lookup starts, by the resolver library.
std::vector<std::string> split_dns_server_list(std::string_view text);

class DnsClient final : public TxtResolver {
 public:
  explicit DnsClient(DnsOptions options = {});

  asio::awaitable<TxtResult> lookup_txt(std::string name) override;
  TxtResult lookup_txt_blocking(const std::string& name) const;

 private:
  DnsOptions options_;
};

}  // namespace atproto
