#include "e2e/session_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(30);  // reached only when something is broken

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

bool read_some(int& fd, std::string& into) {
  char buffer[4096];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && errno == EINTR) return true;
  // End of the pipe, or EIO once no process holds the terminal any more.
  ::close(fd);
  fd = -1;
  return false;
}

bool echo_is_off(int controller) {
  termios settings{};
  return ::tcgetattr(controller, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
}

}  // namespace

SessionRun run_in_session(const SessionRunOptions& options) {
  SessionRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;

  int controller = -1;
  int held_device = -1;  // keeps the terminal from hanging up between the child's opens
  std::string device;
  if (options.with_terminal) {
    controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return run;
    device = ::ptsname(controller);
    held_device = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (held_device < 0 || ::tcgetattr(held_device, &settings) != 0) return run;
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes arrive as written: no "\n" -> "\r\n"
    ::tcsetattr(held_device, TCSANOW, &settings);
  }

  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment = options.environment;
  auto argv_pointers = pointers(argv);
  auto environment_pointers = pointers(environment);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (options.with_terminal) {
      // The first terminal a session leader opens becomes its controlling terminal.
      int terminal = ::open(device.c_str(), O_RDWR);
      if (terminal < 0) ::_exit(126);
      ::close(terminal);
    }
    int null_input = ::open("/dev/null", O_RDONLY);
    ::dup2(null_input, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(options.program.c_str(), argv_pointers.data(), environment_pointers.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    if (controller >= 0) ::close(controller);
    if (held_device >= 0) ::close(held_device);
    return run;
  }

  int out_fd = out[0], err_fd = err[0];
  auto deadline = Clock::now() + patience;
  while ((out_fd >= 0 || err_fd >= 0) && Clock::now() < deadline) {
    if (controller >= 0 && !run.typed && !options.prompt.empty() &&
        run.terminal.find(options.prompt) != std::string::npos && echo_is_off(controller)) {
      (void)!::write(controller, options.typed.data(), options.typed.size());
      run.typed = true;
    }
    pollfd watched[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {controller, POLLIN, 0}};
    // Short waits: the echo setting changes without any readable event.
    if (::poll(watched, 3, 20) < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) read_some(out_fd, run.out);
    if (watched[1].revents != 0) read_some(err_fd, run.err);
    if (watched[2].revents != 0) read_some(controller, run.terminal);
  }
  // What the terminal still holds once the program has finished writing.
  while (controller >= 0 && Clock::now() < deadline) {
    pollfd watched{controller, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0 || !read_some(controller, run.terminal)) break;
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);

  int status = 0;
  if (Clock::now() >= deadline) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  termios settings{};
  run.echo_on_after = held_device >= 0 && ::tcgetattr(held_device, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  if (controller >= 0) ::close(controller);
  if (held_device >= 0) ::close(held_device);
  return run;
}

}  // namespace e2e
