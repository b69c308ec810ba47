#include "atproto/dns.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <memory>

#include "atproto/c_libraries.hpp"
#include "rt/out_of_memory.hpp"
#include "rt/runtime.hpp"

namespace atproto {
namespace {

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct Lookup {
  bool done = false;
  bool out_of_memory = false;
  TxtResult result = std::unexpected(DnsError{"no answer"});
};

struct TxtDeleter {
  void operator()(ares_txt_ext* parsed) const { ares_free_data(parsed); }
};

// Called by c-ares, a C library: nothing may throw out of it. Memory that
// ran out, here or in c-ares, is noted and reported once c-ares has returned.
void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) noexcept {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  try {
    if (status == ARES_ENOMEM) {
      lookup->out_of_memory = true;
      return;
    }
    if (status != ARES_SUCCESS) {
      lookup->result = std::unexpected(DnsError{ares_strerror(status)});
      return;
    }
    ares_txt_ext* parsed_list = nullptr;
    int parse_status = ares_parse_txt_reply_ext(answer, length, &parsed_list);
    std::unique_ptr<ares_txt_ext, TxtDeleter> parsed(parsed_list);
    if (parse_status == ARES_ENOMEM) {
      lookup->out_of_memory = true;
      return;
    }
    if (parse_status != ARES_SUCCESS) {
      lookup->result = std::unexpected(DnsError{ares_strerror(parse_status)});
      return;
    }
    std::vector<std::string> records;
    for (ares_txt_ext* part = parsed.get(); part != nullptr; part = part->next) {
      // A record may hold several character-strings; they read as one text.
      if (part->record_start || records.empty()) records.emplace_back();
      records.back().append(reinterpret_cast<const char*>(part->txt), part->length);
    }
    lookup->result = std::move(records);
  } catch (...) {
    lookup->out_of_memory = true;
  }
}

// Drives the channel until the one query has its answer (or c-ares gives up
// after its own retries).
void run_until_done(ares_channel channel, const Lookup& lookup) {
  while (!lookup.done) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[count++] = pollfd{sockets[i], events, 0};
    }
    if (count == 0) break;
    timeval wait{};
    timeval* left = ares_timeout(channel, nullptr, &wait);
    int wait_ms = left ? static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000) : -1;
    int ready = poll(fds.data(), count, wait_ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = fds[i].revents & POLLOUT;
      if (!readable && !writable) continue;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

std::vector<std::string> split_dns_server_list(std::string_view text) {
  std::vector<std::string> servers;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    if (!entry.empty()) servers.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return servers;
}

DnsClient::DnsClient(DnsOptions options) : options_(std::move(options)) {}

TxtResult DnsClient::lookup_txt_blocking(const std::string& name) const {
  // Declared before the channel: destroying a channel with a query still
  // pending calls its callback.
  Lookup lookup;
  if (const auto& started = start_c_libraries(); !started) return std::unexpected(DnsError{started.error().text()});
  ares_channel raw = nullptr;
  ares_options settings{};
  errno = 0;
  const int init_status = ares_init_options(&raw, &settings, 0);
  // A resolver configuration that could not be opened for want of memory
  // (the C library's fopen) comes back as a file that cannot be read.
  if (init_status == ARES_ENOMEM || (init_status == ARES_EFILE && errno == ENOMEM)) rt::out_of_memory();
  if (init_status != ARES_SUCCESS) return std::unexpected(DnsError{ares_strerror(init_status)});
  Channel channel(raw);

  if (!options_.servers.empty()) {
    std::string list;
    for (const auto& server : options_.servers) {
      if (!list.empty()) list += ',';
      list += server;
    }
    const int set_status = ares_set_servers_ports_csv(channel.get(), list.c_str());
    if (set_status == ARES_ENOMEM) rt::out_of_memory();
    if (set_status != ARES_SUCCESS) {
      return std::unexpected(DnsError{"invalid DNS server list: " + list});
    }
  }

  ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_txt, on_answer, &lookup);
  run_until_done(channel.get(), lookup);
  // Reported here, where no C code is below.
  if (lookup.out_of_memory) rt::out_of_memory();
  return lookup.result;
}

asio::awaitable<TxtResult> DnsClient::lookup_txt(std::string name) {
  // The job keeps its own copy of the settings. It is named before the
  // co_await: GCC 12 copies a closure temporary inside a co_await expression
  // bytewise, which breaks its std::string captures.
  auto job = [self = *this, name = std::move(name)]() { return self.lookup_txt_blocking(name); };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace atproto
