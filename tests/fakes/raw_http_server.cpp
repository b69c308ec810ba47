/*
 * Accepts loopback connections one at a time on a background thread, splits each byte stream into
 * requests by the blank line and Content-Length, records every request, and writes back whatever
 * bytes the script returns without checking them. The destructor stops the thread by shutting down
 * the listening socket and the connection in progress, which wakes a blocked accept4 or recv.
 * gzip_of_zeros builds small compressed bodies that expand to a given size.
 */
#include "raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "rt/text.hpp"

namespace pellarin::fakes {
namespace {

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes a peer that went away
// give an error instead of a SIGPIPE that would kill the test process.
bool send_all(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The value of Content-Length in a request head, 0 when there is none.
std::size_t content_length(std::string_view head) {
  // Starts at the first line break, so the request line is never taken for a header. Each line
  // runs to the next CRLF or to the end of the head. strtoull skips the spaces before the value
  // and gives 0 for text that is no number.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    constexpr std::string_view name = "content-length:";
    if (rt::equal_ignoring_case(line.substr(0, name.size()), name)) {
      return std::strtoull(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

RawReply RawReply::answer(int status, std::string body, std::string extra_headers) {
  return RawReply{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n" + extra_headers + "\r\n" + body,
                  {},
                  false};
}

RawHttpServer::RawHttpServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 is left in the address so the kernel picks a free one; getsockname then reads the
  // chosen port back into it.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("raw HTTP server: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  // Set before the shutdowns, so every loop that wakes from a failed accept4 or recv sees it and
  // ends.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (const int connection = current_.load(); connection >= 0) ::shutdown(connection, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawHttpServer::serve() {
  // number counts accepted connections from 1 and is stamped on each of their requests.
  for (int number = 1; !stopping_; ++number) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Once the listener is shut down, accept4 fails and the thread ends here.
    if (connection < 0) return;
    current_ = connection;
    // A connection accepted just as the destructor read current_ would escape its shutdown, so it
    // is shut down here instead.
    if (stopping_) ::shutdown(connection, SHUT_RDWR);
    serve_connection(connection, number);
    current_ = -1;
    ::close(connection);
  }
}

void RawHttpServer::serve_connection(int connection, int number) {
  std::string buffer;
  char chunk[16384];
  const auto receive = [&] {
    const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  while (!stopping_) {
    std::size_t head_end;
    // A peer that closes before the head is complete ends the connection with no request recorded.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return;
    }
    const std::string head = buffer.substr(0, head_end);
    const std::size_t length = content_length(head);
    // Bytes past this body stay in buffer as the start of the next request on the same connection.
    while (buffer.size() < head_end + 4 + length) {
      if (!receive()) return;
    }
    RawRequest request;
    const std::size_t first_space = head.find(' ');
    request.method = head.substr(0, first_space);
    // The target lies between the first and second spaces: "GET /x HTTP/1.1" gives "/x".
    request.target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
    request.body = buffer.substr(head_end + 4, length);
    request.connection = number;
    buffer.erase(0, head_end + 4 + length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }

    const RawReply reply = script_(request);
    if (!send_all(connection, reply.bytes)) return;
    // The connection closes after an endless reply, whether more() gave an empty string, a send
    // failed or the server is stopping.
    if (reply.more) {
      for (std::string next; !stopping_ && !(next = reply.more()).empty();) {
        if (!send_all(connection, next)) break;
      }
      return;
    }
    // For hang_up, bytes is empty, so send_all wrote nothing and the connection closes unanswered.
    if (reply.close) return;
  }
}

// Feeds one 1 MiB block of zeros again and again until size bytes have gone in, and finishes the
// stream with the last block. Size 0 finishes at once, giving a gzip stream of no data.
std::string gzip_of_zeros(std::size_t size) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip_of_zeros: deflateInit2 failed");
  }
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  char buffer[65536];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = std::min(left, zeros.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(take);
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer may mean more output is waiting, so deflate runs again
    // until some space is left over.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

}  // namespace pellarin::fakes
