// An HTTP/1.1 server on bare loopback sockets, for answers no well-behaved
// server library would write: a made-up length, a body that never ends, a
// connection closed after the request was read. It serves one connection at
// a time, in order, and keeps a connection open between requests unless an
// answer says otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellarin::fakes {

struct RawRequest {
  std::string method;
  std::string target;  // as written in the request line
  std::string body;    // Content-Length bytes; chunked request bodies are not read
  int connection = 0;  // which accepted connection carried it, from 1
};

struct RawReply {
  std::string bytes;  // written as they stand: status line, headers, body
  // After `bytes`, the result of `more` is written again and again until the
  // client goes away (an answer without end) or it gives an empty string;
  // the connection then closes.
  std::function<std::string()> more;
  bool close = false;  // close the connection once written

  // The connection closes after the request was read, with no answer.
  static RawReply hang_up() { return RawReply{{}, {}, true}; }
  // A complete answer with Content-Length.
  static RawReply answer(int status, std::string body, std::string extra_headers = {});
};

class RawHttpServer {
 public:
  using Script = std::function<RawReply(const RawRequest&)>;

  explicit RawHttpServer(Script script);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing "/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() const;

 private:
  void serve();
  void serve_connection(int connection, int number);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> current_{-1};  // the connection being served, shut down to stop
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

// `size` bytes of zeros, gzip-compressed: about a thousandth of the size.
std::string gzip_of_zeros(std::size_t size);

}  // namespace pellarin::fakes
