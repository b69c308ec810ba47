#include "term/password.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/exit_guard.hpp"
#include "rt/try.hpp"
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
  RT_TRY(tty);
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
// input, reading through `buffer`. Whatever a read brings after the newline
// is dropped. Gives 0, or the errno of the read that failed. It runs while the
// typing is hidden, so it makes no error value (that allocates): the caller
// has given the buffer and the line their room before.
int read_line(int fd, SecretBytes& buffer, SecretBytes& line) {
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    auto end = buffer.begin() + got;
    auto newline = std::find(buffer.begin(), end, '\n');
    if (newline != end) {
      line.insert(line.end(), buffer.begin(), std::next(newline));
      return 0;
    }
    line.insert(line.end(), buffer.begin(), end);
  }
}

// Signals whose default action would leave the terminal without echo: the
// first four end the process, the others stop it.
constexpr std::array<int, 7> guarded_signals = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                                SIGTSTP, SIGTTIN, SIGTTOU};

// Everything the signal handler reads, filled in before it is installed: a
// handler may only use static storage and async-signal-safe calls. Changed
// and read only under GuardHeld.
struct EchoGuard {
  // The prompt the handlers serve, 0 once it has ended: a handler that runs
  // on past that (on another thread) leaves the terminal and the handlers to
  // the caller.
  unsigned long prompt = 0;
  int fd = -1;
  termios shown{};
  termios hidden{};
  struct sigaction ours{};
  std::array<struct sigaction, guarded_signals.size()> previous{};
  std::array<bool, guarded_signals.size()> taken{};  // false where the caller ignores the signal
};

EchoGuard guard;
std::mutex guard_owner;           // one prompt at a time may use `guard`
unsigned long prompts_begun = 0;  // under guard_owner

// Held around every use of `guard` by a prompt and by the handler, which may
// run on any thread, so that neither finds the other's change half done. It
// is a lock-free spin, which a handler may use; whoever holds it has the
// guarded signals blocked, so no handler on the same thread waits for it.
std::atomic_flag guard_busy;

class GuardHeld {
 public:
  GuardHeld() {
    while (guard_busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  GuardHeld(const GuardHeld&) = delete;
  GuardHeld& operator=(const GuardHeld&) = delete;
  ~GuardHeld() { guard_busy.clear(std::memory_order_release); }
};

sigset_t guarded_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : guarded_signals) sigaddset(&set, signal);
  return set;
}

// Shows the terminal as it was, then lets the signal do what it did before
// the prompt: end the process, stop it, or run the caller's handler. When the
// process goes on (continued, or that handler returned) and the prompt is
// still on, the typing is hidden again and the read carries on. Once the
// prompt has ended, the signal only meets the caller's action.
void hand_over_signal(int signal) {
  const int saved_errno = errno;
  std::size_t index = 0;
  while (guarded_signals[index] != signal) ++index;

  unsigned long prompt = 0;
  {
    GuardHeld held;
    prompt = guard.prompt;
    // When 0, the prompt ended since the signal came and has put the
    // terminal and the caller's action back already.
    if (prompt != 0) {
      ::tcsetattr(guard.fd, TCSANOW, &guard.shown);
      ::sigaction(signal, &guard.previous[index], nullptr);
    }
  }
  ::raise(signal);  // pending until unblocked just below
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigset_t mask;
  ::sigprocmask(SIG_UNBLOCK, &only, &mask);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  {
    GuardHeld held;
    if (prompt != 0 && guard.prompt == prompt) {
      // Takes back what the caller's handler may have changed (a one-shot
      // handler resets itself), so that the end of the prompt restores that.
      ::sigaction(signal, &guard.ours, &guard.previous[index]);
      ::tcsetattr(guard.fd, TCSANOW, &guard.hidden);
    }
  }
  errno = saved_errno;
}

bool is_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Puts the caller's handlers back; the caller holds GuardHeld.
void restore_signal_actions() {
  for (std::size_t i = 0; i < guarded_signals.size(); ++i) {
    if (guard.taken[i]) ::sigaction(guarded_signals[i], &guard.previous[i], nullptr);
  }
}

// Runs `change` with the guarded signals blocked in this thread and
// GuardHeld, then gives the thread its mask back; gives what `change` gives.
template <class Change>
int change_guard(Change change) {
  const sigset_t guarded = guarded_set();
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, &guarded, &mask);
  const int result = [&] {
    GuardHeld held;
    return change();
  }();
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  return result;
}

// The process's exit guard while a prompt may have the typing hidden: memory
// that runs out, a failed write or an abort, in any thread, ends the process
// without unwinding to show_echo, so the terminal is shown as it was first.
// The guarded signals stay blocked in this thread from here on, so that no
// handler of ours waits on it for the guard that it holds.
void show_echo_before_exit() noexcept {
  const sigset_t guarded = guarded_set();
  ::pthread_sigmask(SIG_BLOCK, &guarded, nullptr);
  GuardHeld held;
  if (guard.prompt != 0) ::tcsetattr(guard.fd, TCSANOW, &guard.shown);
}

// Turns echo off (the final newline still shows) and installs the handlers
// that give the terminal back if a signal ends or stops the process. A handler
// that runs meanwhile waits until both are done.
rt::Result<void> hide_echo(int fd) {
  termios shown{};
  if (::tcgetattr(fd, &shown) != 0) return rt::fail(os_error());
  const int error = change_guard([&] {
    guard.fd = fd;
    guard.shown = shown;
    // Only echo changes; the terminal's own line editing keeps working.
    guard.hidden = shown;
    guard.hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    guard.hidden.c_lflag |= ECHONL;
    guard.ours = {};
    guard.ours.sa_handler = hand_over_signal;
    guard.ours.sa_mask = guarded_set();
    guard.ours.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < guarded_signals.size(); ++i) {
      ::sigaction(guarded_signals[i], &guard.ours, &guard.previous[i]);
      // An ignored signal stays ignored: the caller wants the prompt to outlive it.
      guard.taken[i] = !is_ignored(guard.previous[i]);
      if (!guard.taken[i]) ::sigaction(guarded_signals[i], &guard.previous[i], nullptr);
    }
    rt::set_exit_guard(show_echo_before_exit);
    if (::tcsetattr(fd, TCSANOW, &guard.hidden) != 0) {
      const int failed = errno;
      rt::set_exit_guard(nullptr);
      restore_signal_actions();
      return failed;
    }
    guard.prompt = ++prompts_begun;
    return 0;
  });
  if (error != 0) return rt::fail(rt::Error::from_os(error));
  return {};
}

// Undoes hide_echo: a signal arriving from now on meets the caller's handlers
// and a terminal already shown, and a handler still running on another thread
// leaves both alone. Gives 0 or the errno of restoring the terminal.
int show_echo() {
  return change_guard([] {
    guard.prompt = 0;
    rt::set_exit_guard(nullptr);
    restore_signal_actions();
    return ::tcsetattr(guard.fd, TCSANOW, &guard.shown) == 0 ? 0 : errno;
  });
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
  RT_TRY(write_prompt(prompt));

  auto tty = open_tty(O_RDONLY);
  RT_TRY(tty);
  const int fd = tty->get();

  // Everything the read needs is allocated before the typing is hidden.
  SecretBytes buffer(read_buffer_size);
  SecretBytes line;
  line.reserve(read_buffer_size);

  std::lock_guard owner(guard_owner);
  RT_TRY(hide_echo(fd));
  const int read_errno = read_line(fd, buffer, line);
  const int restore_errno = show_echo();
  if (read_errno != 0) return rt::fail(rt::Error::from_os(read_errno));
  if (!rt::is_valid_utf8(std::string_view(line.data(), line.size()))) {
    return rt::fail("stream did not contain valid UTF-8");
  }
  if (restore_errno != 0) return rt::fail(rt::Error::from_os(restore_errno));
  return password_from_line(line);
}

}  // namespace term
