// A DNS server on 127.0.0.1 (UDP and TCP on one port) that answers TXT
// questions from a table. A name not in the table gets NXDOMAIN; other
// question types get an empty answer. An answer too long for UDP is sent
// truncated, so the client asks again over TCP.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellarin::fakes {

struct DnsQuery {
  std::string name;  // as asked, case kept
  int type = 0;      // 16 for TXT
  bool over_tcp = false;
};

class FakeDnsServer {
 public:
  static constexpr int txt_type = 16;

  // Port 0 picks a free port. Throws std::runtime_error when it cannot bind.
  explicit FakeDnsServer(int port = 0);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form DNS client settings take.
  std::string address() const;

  // One TXT record more for `name` (names compare without regard to case).
  // Texts longer than 255 bytes are split into several character-strings.
  void add_txt(const std::string& name, const std::string& text);
  // A record made of exactly these character-strings.
  void add_txt_strings(const std::string& name, const std::vector<std::string>& strings);
  // Answers questions for `name` with this response code (2: SERVFAIL).
  void set_rcode(const std::string& name, int rcode);
  void remove(const std::string& name);

  std::vector<DnsQuery> queries() const;
  void clear_queries();

 private:
  struct Entry {
    int rcode = 0;
    std::vector<std::vector<std::string>> records;
  };

  void serve();
  void answer_udp();
  void answer_tcp_connection(int fd);
  std::string respond(const std::string& query, bool over_tcp, std::size_t udp_limit);

  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> zone_;
  std::vector<DnsQuery> queries_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace pellarin::fakes
