/*
 * Runs a loopback DNS server whose answers come from an in-memory zone table keyed by lower-cased
 * name. The constructor binds one port for both UDP and TCP and starts a thread in serve(), which
 * answers UDP datagrams inline and gives each accepted TCP connection its own thread. Both paths
 * go through respond(), which parses the question, logs it in queries_, looks the name up and
 * builds the reply, setting TC when it would not fit in a UDP datagram. mutex_ guards zone_,
 * queries_ and connections_ between the test thread and the server threads. A single eventfd write
 * in the destructor stops every thread.
 */
#include "dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "http_fake.hpp"

namespace pellarin::fakes {
namespace {

constexpr std::size_t header_size = 12;
constexpr int rcode_formerr = 1;
constexpr int rcode_nxdomain = 3;
constexpr int rcode_notimp = 4;

// Big-endian; the caller must ensure that bytes at and at + 1 exist.
std::uint16_t read16(const std::string& data, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                    static_cast<unsigned char>(data[at + 1]));
}

// Network byte order, high byte first; put32 writes its high half first in the same way.
void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

int bind_socket(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port actually bound, which differs from the requested one when 0 was asked for.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Reads `size` bytes unless the connection ends or the server is stopping.
bool read_exactly(int fd, int wake_fd, char* data, std::size_t size) {
  while (size > 0) {
    pollfd wait[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The wake eventfd is never read, so once written it stays readable and ends every pending and
    // later read.
    if (poll(wait, 2, -1) <= 0 || wait[1].revents) return false;
    ssize_t got = read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

FakeDnsServer::FakeDnsServer(int port) {
  // UDP and TCP must share the port; with a free port picked by the system
  // for UDP, TCP may find it taken, so try a few.
  for (int attempt = 0; attempt < 20 && tcp_fd_ < 0; ++attempt) {
    udp_fd_ = bind_socket(SOCK_DGRAM, port);
    // A UDP bind failure is final; only a TCP clash is retried.
    if (udp_fd_ < 0) break;
    tcp_fd_ = bind_socket(SOCK_STREAM, bound_port(udp_fd_));
    if (tcp_fd_ < 0) {
      close(udp_fd_);
      udp_fd_ = -1;
      // A fixed port that TCP cannot take will not free itself, so only port 0 is retried.
      if (port != 0) break;
    }
  }
  if (udp_fd_ < 0 || tcp_fd_ < 0) {
    throw std::runtime_error("fake DNS server: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = bound_port(udp_fd_);
  // Written once by the destructor to stop serve() and all connection threads.
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // serve() is joined first so that connections_ can no longer grow while it is walked.
  if (thread_.joinable()) thread_.join();
  for (auto& connection : connections_) connection.join();
  // Descriptors are closed only after every thread that polls them has ended.
  close(udp_fd_);
  close(tcp_fd_);
  close(wake_fd_);
}

std::string FakeDnsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// A 600-byte text becomes strings of 255, 255 and 90 bytes; an empty text still becomes one empty
// string, so the record exists.
void FakeDnsServer::add_txt(const std::string& name, const std::string& text) {
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < text.size(); at += 255) strings.push_back(text.substr(at, 255));
  if (strings.empty()) strings.emplace_back();
  add_txt_strings(name, strings);
}

void FakeDnsServer::add_txt_strings(const std::string& name, const std::vector<std::string>& strings) {
  std::lock_guard lock(mutex_);
  // Creates the entry with rcode 0 if the name was unknown, so the name stops getting NXDOMAIN.
  zone_[lower_ascii(name)].records.push_back(strings);
}

void FakeDnsServer::set_rcode(const std::string& name, int rcode) {
  std::lock_guard lock(mutex_);
  // Can also create an entry with no records, which makes the name known.
  zone_[lower_ascii(name)].rcode = rcode;
}

void FakeDnsServer::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  zone_.erase(lower_ascii(name));
}

std::vector<DnsQuery> FakeDnsServer::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeDnsServer::clear_queries() {
  std::lock_guard lock(mutex_);
  queries_.clear();
}

void FakeDnsServer::serve() {
  for (;;) {
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(fds, 3, -1) < 0) continue;
    // The wake check comes first, so pending UDP or TCP work is dropped once stopping.
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) answer_udp();
    if (fds[2].revents & POLLIN) {
      int connection = accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        // Its own thread: a client may hold the connection open while
        // asking over UDP.
        std::lock_guard lock(mutex_);
        // These threads are joined only in the destructor, however long ago their connection
        // ended.
        connections_.emplace_back([this, connection] {
          answer_tcp_connection(connection);
          close(connection);
        });
      }
    }
  }
}

void FakeDnsServer::answer_udp() {
  char buffer[4096];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ssize_t got = recvfrom(udp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (got <= 0) return;
  // Plain DNS limits UDP replies to 512 bytes; respond() raises this when the query carries EDNS.
  std::string reply = respond(std::string(buffer, static_cast<std::size_t>(got)), false, 512);
  if (!reply.empty()) {
    sendto(udp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
  }
}

// TCP messages carry a two-byte length; a client may send several on one
// connection.
void FakeDnsServer::answer_tcp_connection(int fd) {
  for (;;) {
    char length_bytes[2];
    if (!read_exactly(fd, wake_fd_, length_bytes, 2)) return;
    // A zero length gives an empty query, for which respond() returns nothing, which ends the
    // connection.
    std::size_t length = read16(std::string(length_bytes, 2), 0);
    std::string query(length, '\0');
    if (!read_exactly(fd, wake_fd_, query.data(), length)) return;
    std::string reply = respond(query, true, 0);
    if (reply.empty()) return;
    std::string framed;
    put16(framed, static_cast<std::uint16_t>(reply.size()));
    framed += reply;
    // A short or failed write also ends the connection.
    if (write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) return;
  }
}

std::string FakeDnsServer::respond(const std::string& query, bool over_tcp, std::size_t udp_limit) {
  // Too short for a header: no reply at all.
  if (query.size() < header_size) return {};
  std::uint16_t flags = read16(query, 2);
  std::uint16_t question_count = read16(query, 4);
  std::uint16_t additional_count = read16(query, 10);

  // The question: labels, then type and class.
  std::string name;
  std::size_t at = header_size;
  // Only queries with exactly one question are parsed; any other count gets FORMERR.
  bool well_formed = question_count == 1;
  while (well_formed) {
    if (at >= query.size()) {
      well_formed = false;
      break;
    }
    auto label = static_cast<unsigned char>(query[at++]);
    if (label == 0) break;
    // Labels over 63 bytes, which include compression pointers, are treated as malformed.
    if (label > 63 || at + label > query.size()) {
      well_formed = false;
      break;
    }
    if (!name.empty()) name += '.';
    name.append(query, at, label);
    at += label;
  }
  // Type and class need four more bytes after the name.
  if (well_formed && at + 4 > query.size()) well_formed = false;

  std::string reply = query.substr(0, 2);  // the query's id
  int opcode = (flags >> 11) & 0xF;
  std::uint16_t reply_flags = static_cast<std::uint16_t>(0x8400 | (flags & 0x0100));  // QR, AA, RD copied
  // Malformed queries get FORMERR and well-formed ones with a non-zero opcode get NOTIMP, both
  // with every section count zero and no question echoed.
  if (!well_formed || opcode != 0) {
    put16(reply, static_cast<std::uint16_t>(reply_flags | (well_formed ? rcode_notimp : rcode_formerr)));
    put16(reply, 0);
    put16(reply, 0);
    put16(reply, 0);
    put16(reply, 0);
    return reply;
  }
  std::size_t question_end = at + 4;
  int type = read16(query, at);

  // An EDNS OPT record in the additional section raises the UDP limit.
  if (!over_tcp && additional_count > 0 && question_end + 11 <= query.size() &&
      query[question_end] == 0 && read16(query, question_end + 1) == 41) {
    udp_limit = std::max<std::size_t>(512, read16(query, question_end + 3));
  }

  int rcode = 0;
  std::vector<std::vector<std::string>> records;
  {
    std::lock_guard lock(mutex_);
    // Every parsed question is logged, including those for unknown names or other types.
    queries_.push_back(DnsQuery{name, type, over_tcp});
    auto it = zone_.find(lower_ascii(name));
    if (it == zone_.end()) {
      rcode = rcode_nxdomain;
    } else {
      rcode = it->second.rcode;
      // Other types, and names with a non-zero rcode, get that rcode with no answers.
      if (type == txt_type && rcode == 0) records = it->second.records;
    }
  }

  std::string answers;
  for (const auto& strings : records) {
    std::string data;
    for (const auto& text : strings) {
      data += static_cast<char>(text.size());
      data += text;
    }
    put16(answers, 0xC00C);  // the name, pointing at the question
    put16(answers, static_cast<std::uint16_t>(txt_type));
    put16(answers, 1);  // IN
    put32(answers, 60);
    put16(answers, static_cast<std::uint16_t>(data.size()));
    answers += data;
  }

  std::string question = query.substr(header_size, question_end - header_size);
  // For "a.example" (15-byte question) with one 600-byte text: the answer is 12 fixed bytes plus
  // 603 of data, so 12 + 15 + 615 = 642 exceeds 512 and the reply is truncated unless EDNS raised
  // the limit.
  bool truncated = !over_tcp && header_size + question.size() + answers.size() > udp_limit;
  if (truncated) {
    answers.clear();
    // Clearing records makes ANCOUNT zero, matching the empty answer section.
    records.clear();
    reply_flags |= 0x0200;  // TC
  }
  put16(reply, static_cast<std::uint16_t>(reply_flags | rcode));
  // The question is always echoed back, so QDCOUNT is 1.
  put16(reply, 1);
  put16(reply, static_cast<std::uint16_t>(records.size()));
  put16(reply, 0);
  put16(reply, 0);
  reply += question;
  reply += answers;
  return reply;
}

}  // namespace pellarin::fakes
