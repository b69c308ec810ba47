#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  const char* name = ::ptsname(controller.fd);
  if (name == nullptr) return false;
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

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult result;
  auto closed = [&](int fd) { return std::ranges::find(options.closed_fds, fd) != options.closed_fds.end(); };

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  bool ready = true;
  if (!closed(0)) ready = ready && make_pipe(in_read, in_write);
  if (!closed(1) && !options.stdout_file) {
    ready = ready && (options.stdout_on_terminal ? open_terminal(out_read, out_write)
                                                 : make_pipe(out_read, out_write));
  }
  if (!closed(2)) ready = ready && make_pipe(err_read, err_write);
  if (!ready) {
    result.err = std::string("could not set up the child's streams: ") + std::strerror(errno);
    result.exit_status = 127;
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int ends[3] = {in_read.fd, out_write.fd, err_write.fd};
  for (int fd = 0; fd <= 2; ++fd) {
    if (closed(fd)) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else if (fd == 1 && options.stdout_file) {
      posix_spawn_file_actions_addopen(&actions, fd, options.stdout_file->c_str(), O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
    }
  }

  std::vector<std::string> argv = options.argv;
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> environment_pointers = pointers(environment);
  char** envp = options.environment ? environment_pointers.data() : environ;

  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv_pointers.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (spawned != 0) {
    result.err = "could not start " + options.program + ": " + std::strerror(spawned);
    result.exit_status = 127;
    return result;
  }

  std::string_view pending_input = options.stdin_data;
  if (pending_input.empty()) in_write.reset();
  while (in_write.fd >= 0 || out_read.fd >= 0 || err_read.fd >= 0) {
    pollfd watched[3] = {{in_write.fd, POLLOUT, 0}, {out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0) {
      ssize_t written = ::write(in_write.fd, pending_input.data(), pending_input.size());
      if (written > 0) pending_input.remove_prefix(static_cast<std::size_t>(written));
      if (written < 0 || pending_input.empty()) in_write.reset();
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

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
