#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace pellarin::test_support {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end.fd = ends[0];
  write_end.fd = ends[1];
  return true;
}

bool open_terminal(Fd& controller, Fd& device) {
  controller.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller.fd < 0 || ::grantpt(controller.fd) != 0 || ::unlockpt(controller.fd) != 0) return false;
  char name[128];
  if (::ptsname_r(controller.fd, name, sizeof name) != 0) return false;
  device.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (device.fd < 0) return false;
  termios settings{};
  if (::tcgetattr(device.fd, &settings) != 0) return false;
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\n" -> "\r\n"
  return ::tcsetattr(device.fd, TCSANOW, &settings) == 0;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// What the child reports through its error pipe when it cannot start the
// program: the step and errno.
struct ChildFailure {
  enum Step : int { Streams, Limit, Start } step;
  int errnum;
};

// The child's side, between fork and exec: only async-signal-safe calls, since
// other threads of the parent may hold locks (the allocator's among them).
[[noreturn]] void become_program(const ProcessOptions& options, const int (&ends)[3], const bool (&closed)[3],
                                 char* const* argv, char* const* envp, int report_fd) {
  auto fail = [&](ChildFailure::Step step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
    _exit(127);
  };
  for (int fd = 0; fd <= 2; ++fd) {
    if (closed[fd]) {
      ::close(fd);
    } else if (fd == 1 && options.stdout_file) {
      const int opened = ::open(options.stdout_file->c_str(), O_WRONLY);
      if (opened < 0) fail(ChildFailure::Streams);
      if (opened != fd && (::dup2(opened, fd) < 0 || ::close(opened) != 0)) fail(ChildFailure::Streams);
    } else if (ends[fd] == fd) {
      // Already in place, but marked close-on-exec like every end.
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(ChildFailure::Streams);
    } else if (::dup2(ends[fd], fd) < 0) {
      fail(ChildFailure::Streams);
    }
  }
  // The program starts with the standard streams alone, as from a shell:
  // whatever the test's own parent (ctest, say) left open without
  // close-on-exec would count against a limit on open files.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (const ProcessOptions::Limit& limit : options.limits) {
    const rlimit value{limit.value, limit.value};
    if (::setrlimit(limit.resource, &value) != 0) fail(ChildFailure::Limit);
  }
  ::execve(options.program.c_str(), argv, envp);
  fail(ChildFailure::Start);
  _exit(127);
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult result;
  const bool closed[3] = {std::ranges::find(options.closed_fds, 0) != options.closed_fds.end(),
                          std::ranges::find(options.closed_fds, 1) != options.closed_fds.end(),
                          std::ranges::find(options.closed_fds, 2) != options.closed_fds.end()};

  Fd in_read, in_write, out_read, out_write, err_read, err_write, report_read, report_write;
  bool ready = make_pipe(report_read, report_write);
  if (!closed[0]) ready = ready && make_pipe(in_read, in_write);
  if (!closed[1] && !options.stdout_file) {
    ready = ready && (options.stdout_on_terminal ? open_terminal(out_read, out_write)
                                                 : make_pipe(out_read, out_write));
  }
  if (!closed[2]) ready = ready && make_pipe(err_read, err_write);
  if (!ready) {
    result.err = std::string("could not set up the child's streams: ") + std::strerror(errno);
    result.exit_status = 127;
    return result;
  }

  // Everything the child needs is made before fork: it may not allocate.
  std::vector<std::string> argv = options.argv;
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> environment_pointers = pointers(environment);
  char** envp = options.environment ? environment_pointers.data() : environ;
  const int ends[3] = {in_read.fd, out_write.fd, err_write.fd};

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) become_program(options, ends, closed, argv_pointers.data(), envp, report_write.fd);
  if (pid < 0) {
    result.err = "could not start " + options.program + ": " + std::strerror(errno);
    result.exit_status = 127;
    return result;
  }
  in_read.reset();
  out_write.reset();
  err_write.reset();
  report_write.reset();

  auto wait_for_child = [&] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  ChildFailure failure{};
  ssize_t reported = 0;
  while ((reported = ::read(report_read.fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (reported == static_cast<ssize_t>(sizeof failure)) {
    wait_for_child();
    static constexpr const char* steps[] = {"could not set up the streams of ", "could not set a limit of ",
                                            "could not start "};
    result.err = steps[failure.step] + options.program + ": " + std::strerror(failure.errnum);
    result.exit_status = 127;
    return result;
  }

  // After the time limit the child is killed, and what is still in the pipes
  // is read for a little longer (a process it started may hold them open).
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = started + *options.time_limit;
  constexpr auto drain_after_kill = std::chrono::seconds(2);

  std::string_view pending_input = options.stdin_data;
  if (pending_input.empty()) in_write.reset();
  // Written as the child reads, never blocking: a child that writes much
  // before it reads all its input must not wait on us while we wait on it.
  if (in_write.fd >= 0) ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
  while (in_write.fd >= 0 || out_read.fd >= 0 || err_read.fd >= 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        if (result.timed_out) break;
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        in_write.reset();
        deadline = Clock::now() + drain_after_kill;
        continue;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd watched[3] = {{in_write.fd, POLLOUT, 0}, {out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    const int ready_count = ::poll(watched, 3, wait_ms);
    if (ready_count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0) {
      ssize_t written = ::write(in_write.fd, pending_input.data(), pending_input.size());
      if (written > 0) pending_input.remove_prefix(static_cast<std::size_t>(written));
      if ((written < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) in_write.reset();
    }
    std::pair<Fd*, std::string*> sources[2] = {{&out_read, &result.out}, {&err_read, &result.err}};
    for (int i = 0; i < 2; ++i) {
      if (watched[i + 1].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(sources[i].first->fd, buffer, sizeof buffer);
      if (got > 0) {
        sources[i].second->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of a pipe, or EIO once the terminal has no writer left.
        sources[i].first->reset();
      }
    }
  }

  // The pipes may close before the child ends: it must still end in time.
  int status = 0;
  pid_t waited = 0;
  if (deadline && !result.timed_out) {
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < *deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (waited == 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
    }
  }
  if (waited != pid) status = wait_for_child();
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.program = program;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  return run_process(options);
}

}  // namespace pellarin::test_support
