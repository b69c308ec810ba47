// The password reader runs in a child process whose controlling terminal is
// a pseudo-terminal; the test types on the master side, reads what the
// terminal shows, and watches the terminal's settings from there (on Linux
// the master reports the slave's settings). The child's standard streams are
// not the terminal, so everything seen on it came through /dev/tty.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/exit_guard.hpp"
#include "term/password.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto patience = 20s;  // only reached when something is broken
const std::string prompt = "password for alice.example: ";
const std::string done_marker = "<reader returned>";

// ---- small POSIX helpers ---------------------------------------------------

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads until `done(text)` holds, end of file, or the deadline. fd is non-blocking.
template <class Done>
std::string read_until(int fd, Clock::time_point deadline, Done done) {
  std::string text;
  char chunk[4096];
  while (!done(text)) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) == 0) break;
  }
  return text;
}

std::string read_to_eof(int fd, Clock::time_point deadline) {
  return read_until(fd, deadline, [](const std::string&) { return false; });
}

// Writes everything to a non-blocking fd, waiting for room until the deadline.
bool write_with_deadline(int fd, const std::string& bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) == 0) return false;
  }
  return true;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string describe(const termios& t) {
  std::ostringstream out;
  out << std::oct << "iflag=" << t.c_iflag << " oflag=" << t.c_oflag << " cflag=" << t.c_cflag
      << " lflag=" << t.c_lflag << std::hex << " cc=";
  for (cc_t c : t.c_cc) out << static_cast<int>(c) << ',';
  out << std::dec << " speed=" << cfgetispeed(&t) << '/' << cfgetospeed(&t);
  return out.str();
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scheduler state letter of a process ('S' while blocked in a read).
char process_state(pid_t pid) {
  std::string stat = proc_file(pid, "stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

bool signal_pending(pid_t pid, int signal) {
  std::istringstream status(proc_file(pid, "status"));
  const unsigned long long bit = 1ULL << (signal - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

template <class Condition>
bool wait_for(Condition condition, Clock::time_point deadline) {
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The reader's result as the child reports it: "+" and the password, or "-"
// and the error text.
std::string encode(const rt::Result<std::string>& result) {
  std::string out(1, result ? '+' : '-');
  out += result ? *result : result.error().text();
  return out;
}

void ignore_signal(int) {}

// Catches SIGUSR1 without SA_RESTART, so a blocked read fails with EINTR.
void install_interrupting_handler() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGUSR1, &action, nullptr);
}

// What the reader process does with the prompt; gives what it reports.
using ReaderBody = std::string (*)(int tty);

std::string prompt_once(int) { return encode(term::ask_password_on_tty(prompt)); }

std::atomic<bool> end_now{false};
void note_end_now(int) { end_now = true; }

// Ends the process at once from another thread when SIGUSR2 comes, as memory
// that runs out or a failed write ends it, while the prompt waits for a line.
std::string prompt_and_end_at_once_on_sigusr2(int) {
  struct sigaction action {};
  action.sa_handler = note_end_now;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR2, &action, nullptr);
  std::thread([] {
    while (!end_now) std::this_thread::sleep_for(1ms);
    rt::exit_at_once(101);
  }).detach();
  return encode(term::ask_password_on_tty(prompt));
}

// ---- the terminal the reader meets -----------------------------------------

enum class Mode {
  // The pseudo-terminal's defaults: the line discipline turns CR into LF and
  // handles Ctrl-U and Ctrl-D itself.
  Cooked,
  // Still line by line, but CR and Ctrl-U reach the reader as bytes.
  Literal,
  // Not line by line: a read gives whatever was typed, newlines included.
  Raw,
};

void apply(Mode mode, termios& t) {
  if (mode == Mode::Cooked) return;
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  t.c_cc[VKILL] = _POSIX_VDISABLE;
  if (mode == Mode::Raw) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
}

struct Session {
  std::string result;              // encode() of the reader's result
  std::string shown;               // everything the terminal showed
  std::string child_output;        // the child's stdout and stderr
  termios initial{};               // settings before the reader ran
  std::string while_reading;       // describe() of the settings while it waited
  std::string after;               // describe() of the settings after it returned
  int exit_status = -1;
};

class PasswordPrompt : public ::testing::Test {
 protected:
  void TearDown() override {
    if (reader_ > 0) ::kill(reader_, SIGKILL);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    for (int fd : fds_) ::close(fd);
  }

  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }

  // Starts the reader on a fresh pseudo-terminal set to `mode` and returns
  // once it has turned echo off. The child leads the terminal's session as a
  // shell would and runs the reader as its foreground job, so that stop
  // signals really stop the reader (a job without such a parent is orphaned,
  // and the kernel drops stop signals sent to it).
  void start(Mode mode, Session& out, ReaderBody body = prompt_once) {
    deadline_ = Clock::now() + patience;
    int slave = -1;
    ASSERT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    keep(master_);
    ASSERT_EQ(::tcgetattr(slave, &out.initial), 0);
    apply(mode, out.initial);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &out.initial), 0);

    int result_pipe[2], release_pipe[2], stdio_pipe[2], job_pipe[2];
    ASSERT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stdio_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(job_pipe, O_CLOEXEC), 0);

    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // Child and grandchild: no gtest here, and they end with _exit.
      ::close(master_);
      ::close(result_pipe[0]);
      ::close(release_pipe[1]);
      ::close(stdio_pipe[0]);
      ::close(job_pipe[0]);
      if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) ::_exit(91);
      const rlimit no_core{0, 0};  // a reader ended by SIGQUIT leaves no core file behind
      ::setrlimit(RLIMIT_CORE, &no_core);
      const pid_t reader = ::fork();
      if (reader < 0) ::_exit(93);
      if (reader == 0) {
        ::close(job_pipe[1]);
        run_reader(body, slave, result_pipe[1], release_pipe[0], stdio_pipe[1]);
      }
      ::close(slave);
      ::close(result_pipe[1]);
      ::close(release_pipe[0]);
      ::close(stdio_pipe[1]);
      write_all(job_pipe[1], std::to_string(reader) + "\n");
      int status = 0;
      while (::waitpid(reader, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(94);
      }
      write_all(job_pipe[1], std::to_string(status) + "\n");
      ::_exit(0);
    }

    ::close(slave);
    ::close(result_pipe[1]);
    ::close(release_pipe[0]);
    ::close(stdio_pipe[1]);
    ::close(job_pipe[1]);
    result_ = keep(result_pipe[0]);
    release_ = keep(release_pipe[1]);
    stdio_ = keep(stdio_pipe[0]);
    job_ = keep(job_pipe[0]);
    set_nonblocking(master_);
    set_nonblocking(result_);
    set_nonblocking(stdio_);
    set_nonblocking(job_);

    const std::string job = read_until(
        job_, deadline_, [](const std::string& text) { return text.find('\n') != text.npos; });
    ASSERT_FALSE(job.empty()) << "the reader did not start";
    reader_ = std::stoi(job);

    termios seen{};
    ASSERT_TRUE(wait_for(
        [&] { return ::tcgetattr(master_, &seen) == 0 && (seen.c_lflag & ECHO) == 0; }, deadline_))
        << "the reader never turned echo off";
    out.while_reading = describe(seen);
    // Taken now: a signal key typed later flushes what the terminal has not delivered yet.
    out.shown = read_until(master_, deadline_, [](const std::string& text) {
      return text.find(prompt) != std::string::npos;
    });
  }

  // In the grandchild: takes the terminal's foreground, runs the reader, and
  // reports its result.
  [[noreturn]] static void run_reader(ReaderBody body, int slave, int result, int release,
                                      int stdio) {
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    // Taking the foreground from the background raises SIGTTOU unless blocked.
    if (::setpgid(0, 0) < 0 || ::sigprocmask(SIG_BLOCK, &ttou, &previous) < 0 ||
        ::tcsetpgrp(slave, ::getpgrp()) < 0 || ::sigprocmask(SIG_SETMASK, &previous, nullptr) < 0) {
      ::_exit(95);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(stdio, 1) < 0 || ::dup2(stdio, 2) < 0) {
      ::_exit(92);
    }
    install_interrupting_handler();
    write_all(result, body(slave));
    ::close(result);
    write_all(slave, done_marker);
    char byte;
    while (::read(release, &byte, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }

  // Waits for the reader to end and gives its wait status (-1 when unknown).
  int wait_reader() {
    const std::string status = read_to_eof(job_, deadline_);
    EXPECT_EQ(::waitpid(child_, nullptr, 0), child_);
    child_ = -1;
    reader_ = -1;
    return status.empty() ? -1 : std::stoi(status);
  }

  // Collects the result and what the terminal showed, lets the reader end, and waits for it.
  void finish(Session& out) {
    out.result = read_to_eof(result_, deadline_);
    out.shown += read_until(master_, deadline_, [](const std::string& text) {
      return text.find(done_marker) != std::string::npos;
    });
    termios after{};
    ASSERT_EQ(::tcgetattr(master_, &after), 0);
    out.after = describe(after);

    ::close(release_);
    std::erase(fds_, release_);
    const int status = wait_reader();
    out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.child_output = read_to_eof(stdio_, deadline_);
  }

  // Starts the reader, types `typed` once echo is off (first interrupting the
  // blocked read with a signal when asked), and collects what happened.
  void run(Mode mode, const std::string& typed, bool interrupt, Session& out) {
    start(mode, out);
    if (HasFatalFailure()) return;
    if (interrupt) {
      ASSERT_TRUE(wait_for([&] { return process_state(reader_) == 'S'; }, deadline_));
      ASSERT_EQ(::kill(reader_, SIGUSR1), 0);
      ASSERT_TRUE(wait_for(
          [&] { return !signal_pending(reader_, SIGUSR1) && process_state(reader_) == 'S'; },
          deadline_));
    }
    ASSERT_TRUE(write_with_deadline(master_, typed, deadline_)) << "typing failed";
    finish(out);
  }

  // A signal as the user sends it: a key typed on the terminal, or kill(2)
  // when `key` is empty.
  struct SignalRow {
    const char* name;
    int number;
    std::string key;
  };

  void send(const SignalRow& signal) {
    if (signal.key.empty()) {
      ASSERT_EQ(::kill(reader_, signal.number), 0);
    } else {
      ASSERT_TRUE(write_with_deadline(master_, signal.key, deadline_));
    }
  }

  Clock::time_point deadline_;
  int master_ = -1;
  int result_ = -1;    // the reader's result, encode()d
  int release_ = -1;   // closed to let the reader end
  int stdio_ = -1;     // the reader's standard output and error
  int job_ = -1;       // the reader's pid, then its wait status, one per line
  pid_t child_ = -1;   // the session leader
  pid_t reader_ = -1;  // its foreground job, which runs the reader
  std::vector<int> fds_;
};

struct Row {
  const char* name;
  Mode mode;
  std::string typed;
  std::string result;  // "+" password, or "-" error text
  std::string echoed;  // what the terminal shows after the prompt
  bool interrupt = false;
};

const std::string eof_error = "-unexpected end of file";
const std::string utf8_error = "-stream did not contain valid UTF-8";

TEST_F(PasswordPrompt, ReadsOneHiddenLineAndRestoresTheTerminal) {
  const std::vector<Row> rows = {
      {"plain line", Mode::Cooked, "hunter2\n", "+hunter2", "\r\n"},
      {"empty line is an empty password", Mode::Cooked, "\n", "+", "\r\n"},
      {"spaces are kept", Mode::Cooked, "  two words \n", "+  two words ", "\r\n"},
      {"non-ASCII", Mode::Cooked, "p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x94\x91\n",
       "+p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x94\x91", "\r\n"},
      {"CR LF loses both", Mode::Literal, "hunter2\r\n", "+hunter2", "\r\n"},
      {"only one CR goes", Mode::Literal, "hunter2\r\r\n", "+hunter2\r", "\r\n"},
      {"CR inside stays", Mode::Literal, "a\rb\n", "+a\rb", "\r\n"},
      {"Ctrl-U handled by the terminal", Mode::Cooked, "wrong\x15right\n", "+right", "\r\n"},
      {"Ctrl-U byte: after the last one", Mode::Literal, "one\x15two\x15three\n", "+three", "\r\n"},
      {"Ctrl-U byte, then CR LF", Mode::Literal, "one\x15two\r\n", "+two", "\r\n"},
      {"Ctrl-U byte at the end", Mode::Literal, "one\x15\n", "+", "\r\n"},
      {"Ctrl-D on an empty line", Mode::Cooked, "\x04", eof_error, ""},
      {"Ctrl-D twice after text", Mode::Cooked, "abc\x04\x04", eof_error, ""},
      {"invalid byte", Mode::Cooked, "pass\xff\n", utf8_error, "\r\n"},
      {"truncated sequence", Mode::Cooked, "pass\xc3\n", utf8_error, "\r\n"},
      {"overlong form", Mode::Cooked, "\xc0\xaf\n", utf8_error, "\r\n"},
      {"surrogate", Mode::Cooked, "\xed\xa0\x80\n", utf8_error, "\r\n"},
      {"above U+10FFFF", Mode::Cooked, "\xf4\x90\x80\x80\n", utf8_error, "\r\n"},
      {"invalid text, then end of input", Mode::Cooked, "\xff\x04\x04", utf8_error, ""},
      {"raw: what follows the newline is dropped", Mode::Raw, "first\nsecond\n", "+first", ""},
      {"raw: a line longer than one read", Mode::Raw, std::string(20000, 'x') + "\n",
       std::string(1, '+') + std::string(20000, 'x'), ""},
      {"signal while waiting", Mode::Cooked, "hunter2\n", "+hunter2", "\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session session;
    run(row.mode, row.typed, row.interrupt, session);
    if (HasFatalFailure()) return;

    EXPECT_EQ(session.result, row.result);
    // The prompt, then only the echoed newline: never a typed character.
    EXPECT_EQ(session.shown, prompt + row.echoed + done_marker);
    EXPECT_EQ(session.child_output, "");
    EXPECT_EQ(session.exit_status, 0);

    termios hidden = session.initial;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    EXPECT_EQ(session.while_reading, describe(hidden)) << "only ECHO and ECHONL may change";
    EXPECT_EQ(session.after, describe(session.initial)) << "settings not restored";
  }
}

TEST_F(PasswordPrompt, SignalsThatEndTheProcessRestoreTheTerminalFirst) {
  const std::vector<SignalRow> rows = {
      {"Ctrl-C", SIGINT, "\x03"},
      {"Ctrl-\\", SIGQUIT, "\x1c"},
      {"SIGTERM", SIGTERM, ""},
      {"SIGHUP", SIGHUP, ""},
  };
  for (const SignalRow& row : rows) {
    SCOPED_TRACE(row.name);
    Session session;
    start(Mode::Cooked, session);
    if (HasFatalFailure()) return;
    send(row);
    if (HasFatalFailure()) return;

    const int status = wait_reader();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.number) << "wait status " << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(master_, &after), 0);
    EXPECT_EQ(describe(after), describe(session.initial)) << "settings not restored";
  }
}

// Memory that runs out, a failed write or an abort ends the program at once,
// on any thread, without unwinding to the end of the prompt.
TEST_F(PasswordPrompt, EndingTheProcessAtOnceFromAnotherThreadRestoresTheTerminalFirst) {
  Session session;
  start(Mode::Cooked, session, prompt_and_end_at_once_on_sigusr2);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(reader_, SIGUSR2), 0);

  const int status = wait_reader();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << "wait status " << status;
  termios after{};
  ASSERT_EQ(::tcgetattr(master_, &after), 0);
  EXPECT_EQ(describe(after), describe(session.initial)) << "settings not restored";
}

TEST_F(PasswordPrompt, StoppedAtThePromptTheTerminalEchoesUntilContinued) {
  const std::vector<SignalRow> rows = {
      {"Ctrl-Z", SIGTSTP, "\x1a"},
      {"SIGTTIN", SIGTTIN, ""},
      {"SIGTTOU", SIGTTOU, ""},
  };
  for (const SignalRow& row : rows) {
    SCOPED_TRACE(row.name);
    Session session;
    start(Mode::Cooked, session);
    if (HasFatalFailure()) return;
    send(row);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(wait_for([&] { return process_state(reader_) == 'T'; }, deadline_))
        << "the reader did not stop";
    termios seen{};
    ASSERT_EQ(::tcgetattr(master_, &seen), 0);
    EXPECT_EQ(describe(seen), describe(session.initial)) << "settings not restored while stopped";

    ASSERT_EQ(::kill(reader_, SIGCONT), 0);
    ASSERT_TRUE(wait_for(
        [&] { return ::tcgetattr(master_, &seen) == 0 && (seen.c_lflag & ECHO) == 0; }, deadline_))
        << "echo not turned off again";
    EXPECT_EQ(describe(seen), session.while_reading);

    ASSERT_TRUE(write_with_deadline(master_, "hunter2\n", deadline_));
    finish(session);
    EXPECT_EQ(session.result, "+hunter2");
    EXPECT_EQ(session.shown, prompt + "\r\n" + done_marker);
    EXPECT_EQ(session.exit_status, 0);
    EXPECT_EQ(session.after, describe(session.initial));
  }
}

// The caller's SIGINT handler in the reader below: it says on the terminal
// that it runs, then waits until the prompt is over.
const std::string caller_handler_marker = "<caller's handler runs>";
int caller_handler_tty = -1;
int caller_handler_release = -1;  // a byte here lets it return

void hold_until_released(int) {
  write_all(caller_handler_tty, caller_handler_marker);
  char byte;
  while (::read(caller_handler_release, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Only a second thread takes SIGINT, and the caller's handler it hands the
// signal to returns after the prompt has ended. The caller then goes on with
// the terminal through a new descriptor, which takes the number the prompt's
// one had.
std::string prompt_while_another_thread_takes_interrupts(int tty) {
  int release[2];
  if (::pipe(release) < 0) ::_exit(96);
  caller_handler_tty = tty;
  caller_handler_release = release[0];
  struct sigaction caller {};
  caller.sa_handler = hold_until_released;
  sigemptyset(&caller.sa_mask);
  ::sigaction(SIGINT, &caller, nullptr);

  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  std::thread taker([] {
    sigset_t none;
    sigemptyset(&none);
    ::sigsuspend(&none);  // returns once the handlers have run here
  });

  const auto typed = term::ask_password_on_tty(prompt);
  const int again = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  write_all(release[1], "x");
  taker.join();
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  if (again >= 0) ::close(again);
  std::string report = encode(typed);
  if (now.sa_handler != hold_until_released) report += " (SIGINT no longer reaches the caller)";
  return report;
}

TEST_F(PasswordPrompt, AHandlerOnAnotherThreadThatOutlastsThePromptChangesNothingAfterIt) {
  Session session;
  start(Mode::Cooked, session, prompt_while_another_thread_takes_interrupts);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(write_with_deadline(master_, "\x03", deadline_));  // Ctrl-C
  const std::string shown = read_until(master_, deadline_, [](const std::string& text) {
    return text.find(caller_handler_marker) != std::string::npos;
  });
  ASSERT_NE(shown.find(caller_handler_marker), std::string::npos) << "no handler ran";
  ASSERT_TRUE(write_with_deadline(master_, "hunter2\n", deadline_));
  finish(session);

  EXPECT_EQ(session.result, "+hunter2");
  EXPECT_EQ(session.exit_status, 0);
  EXPECT_EQ(session.after, describe(session.initial)) << "settings changed after the prompt";
}

TEST(PasswordPromptWithoutTerminal, GivesTheOperatingSystemError) {
  int result_pipe[2], stdio_pipe[2];
  ASSERT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stdio_pipe, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new session has no controlling terminal, whatever the test runner had.
    if (::setsid() < 0 || ::dup2(stdio_pipe[1], 1) < 0 || ::dup2(stdio_pipe[1], 2) < 0) {
      ::_exit(91);
    }
    write_all(result_pipe[1], encode(term::ask_password_on_tty(prompt)));
    ::_exit(0);
  }
  ::close(result_pipe[1]);
  ::close(stdio_pipe[1]);
  const auto deadline = Clock::now() + patience;
  set_nonblocking(result_pipe[0]);
  set_nonblocking(stdio_pipe[0]);
  const std::string result = read_to_eof(result_pipe[0], deadline);
  const std::string output = read_to_eof(stdio_pipe[0], deadline);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(result_pipe[0]);
  ::close(stdio_pipe[0]);

  EXPECT_EQ(result, "-No such device or address (os error 6)");
  EXPECT_EQ(output, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
