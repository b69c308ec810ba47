#include "atproto/oauth/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace atproto::oauth {
namespace {

class FileActions {
 public:
  FileActions() {
    error_ = posix_spawn_file_actions_init(&actions_);
    initialised_ = error_ == 0;
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (initialised_) posix_spawn_file_actions_destroy(&actions_);
  }

  // The child reads nothing from our terminal and writes nothing onto our
  // output; it keeps no descriptor of ours (a listening socket held by a
  // long-lived browser would block the next login's port).
  int prepare() {
    if (error_ != 0) return error_;
    if (int e = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_adddup2(&actions_, 1, 2)) return e;
    return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
  bool initialised_ = false;
};

// Collects the child's exit status whenever it ends, so it never lingers as
// a zombie, without making the caller wait; a browser may run for hours.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped when this process ends.
  }
}

}  // namespace

rt::Result<void> open_in_browser(std::string url) {
  const char* from_environment = std::getenv("BROWSER");
  std::string command =
      from_environment && *from_environment ? std::string(from_environment) : std::string("xdg-open");

  FileActions actions;
  if (int error = actions.prepare()) return rt::fail(rt::Error::from_os(error));

  char* argv[] = {command.data(), url.data(), nullptr};
  pid_t pid = 0;
  // glibc reports a failed exec (no such program, not executable) here.
  if (int error = ::posix_spawnp(&pid, command.c_str(), actions.get(), nullptr, argv, environ)) {
    return rt::fail(rt::Error::from_os(error));
  }
  reap_in_background(pid);
  return {};
}

}  // namespace atproto::oauth
