#include "term/password.hpp"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/utf8.hpp"

namespace term {
namespace {

constexpr const char* tty_path = "/dev/tty";
constexpr std::size_t read_buffer_size = 8 * 1024;
constexpr char kill_line = '\x15';  // Ctrl-U

// Zeroes what it frees, so neither the read buffer nor an outgrown copy of the
// line leaves the password behind in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // implicit: containers rebind it

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// No small-buffer storage (unlike std::string), so every byte goes through
// the allocator and is wiped on release.
using SecretBytes = std::vector<char, WipingAllocator<char>>;

rt::Error os_error() { return rt::Error::from_os(errno); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

rt::Result<Fd> open_tty(int access) {
  for (;;) {
    int fd = ::open(tty_path, access | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return rt::fail(os_error());
  }
}

rt::Result<void> write_prompt(std::string_view prompt) {
  auto tty = open_tty(O_WRONLY);
  if (!tty) return rt::fail(std::move(tty.error()));
  while (!prompt.empty()) {
    ssize_t written = ::write(tty->get(), prompt.data(), prompt.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return rt::fail(os_error());
    }
    if (written == 0) return rt::fail("failed to write whole buffer");
    prompt.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Appends the bytes up to and including the first "\n", or up to the end of
// input. Whatever a read brings after the newline is dropped.
rt::Result<void> read_line(int fd, SecretBytes& line) {
  SecretBytes buffer(read_buffer_size);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return rt::fail(os_error());
    }
    if (got == 0) break;
    auto end = buffer.begin() + got;
    auto newline = std::find(buffer.begin(), end, '\n');
    if (newline != end) {
      line.insert(line.end(), buffer.begin(), std::next(newline));
      break;
    }
    line.insert(line.end(), buffer.begin(), end);
  }
  if (!rt::is_valid_utf8(std::string_view(line.data(), line.size()))) {
    return rt::fail("stream did not contain valid UTF-8");
  }
  return {};
}

rt::Result<std::string> password_from_line(const SecretBytes& line) {
  if (line.empty() || line.back() != '\n') return rt::fail("unexpected end of file");
  auto end = std::prev(line.end());
  if (end != line.begin() && *std::prev(end) == '\r') --end;
  // The terminal normally handles Ctrl-U itself; when it reaches us as a byte
  // (raw mode, a quoted Ctrl-U) it still means "start again".
  auto begin = line.begin();
  auto last_kill = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(begin),
                             kill_line);
  if (last_kill != std::make_reverse_iterator(begin)) begin = last_kill.base();
  return std::string(begin, end);
}

}  // namespace

rt::Result<std::string> ask_password_on_tty(std::string_view prompt) {
  if (auto written = write_prompt(prompt); !written) return rt::fail(std::move(written.error()));

  auto tty = open_tty(O_RDONLY);
  if (!tty) return rt::fail(std::move(tty.error()));
  const int fd = tty->get();

  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return rt::fail(os_error());
  // Only echo changes; the terminal's own line editing keeps working.
  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSANOW, &hidden) != 0) return rt::fail(os_error());

  SecretBytes line;
  auto read = read_line(fd, line);
  const int restore_errno = ::tcsetattr(fd, TCSANOW, &saved) == 0 ? 0 : errno;
  if (!read) return rt::fail(std::move(read.error()));
  if (restore_errno != 0) return rt::fail(rt::Error::from_os(restore_errno));
  return password_from_line(line);
}

}  // namespace term
