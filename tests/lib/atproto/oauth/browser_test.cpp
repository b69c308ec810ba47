/*
 * Tests the launcher that opens an authorization URL in a browser, using shell scripts in a
 * temporary directory as the browser. Before each test the fixture opens a descriptor without
 * close-on-exec. Each recorder script writes its argument count, first argument, the targets of
 * its stdout and stderr, and whether that descriptor reached it, into a record file the test polls
 * for. ScopedEnv sets BROWSER and PATH per test, so the launcher either runs the BROWSER command
 * or falls back to xdg-open found on PATH. Other tests check the OS error of a command that cannot
 * start, and that the launcher returns without waiting and the ended browser is reaped.
 */
#include "atproto/oauth/browser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "temp_dir.hpp"

namespace atproto::oauth {
namespace {

using namespace std::chrono_literals;
using oauth_test::read_file;
using oauth_test::TempDir;
using oauth_test::write_file;
namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is saved before any change so the destructor can restore it, or unset the
  // variable when there was none; a nullopt value unsets it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Points at the caller's string, which must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

std::optional<std::string> wait_for_file(const fs::path& path) {
  // Polls every 10 ms for up to 10 s, because the launcher returns before the browser has written
  // anything; nullopt means the file never appeared.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return read_file(path);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Children of this process, whatever their state (a zombie stays listed).
int child_count() {
  int count = 0;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    // A process name in parentheses can itself hold spaces or ')', so the last ')' marks where the
    // fixed fields begin.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and then the parent's pid.
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == parent) ++count;
  }
  return count;
}

class OAuthBrowserTest : public ::testing::Test {
 protected:
  // A browser stand-in: records its arguments, where its output goes, and
  // whether a descriptor of ours reached it; then ends.
  fs::path make_recorder(const std::string& name) {
    const fs::path script = dir_ / name;
    // The record is written under a temporary name and then moved into place, so wait_for_file
    // never reads a half-written record.
    write_file(script, "#!/bin/sh\n"
                       "out=\"" + (dir_ / "record").string() + "\"\n"
                       "stdout=$(readlink /proc/$$/fd/1); stderr=$(readlink /proc/$$/fd/2)\n"
                       "{ printf '%s\\n' \"$#\" \"$1\" \"$stdout\" \"$stderr\"\n"
                       "  if [ -e /proc/$$/fd/" + std::to_string(leaked_fd_) + " ]; then echo inherited; else echo closed; fi\n"
                       "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }

  void SetUp() override {
    // A descriptor without close-on-exec, like a socket some library opened.
    leaked_fd_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked_fd_, 3);
  }
  void TearDown() override { ::close(leaked_fd_); }

  TempDir dir_;
  int leaked_fd_ = -1;
};

const std::string url = "https://auth.example/authorize?client_id=a%20b&request_uri=urn:x y";

TEST_F(OAuthBrowserTest, TheBrowserVariableNamesTheCommand) {
  ScopedEnv browser("BROWSER", make_recorder("browser.sh").string());
  ASSERT_TRUE(open_in_browser(url));

  // Expects exactly one argument, the URL unchanged despite its space and percent signs, stdout
  // and stderr on /dev/null, and the descriptor opened in SetUp closed.
  EXPECT_EQ(wait_for_file(dir_ / "record"), "1\n" + url + "\n/dev/null\n/dev/null\nclosed\n");
}

TEST_F(OAuthBrowserTest, WithoutTheVariableXdgOpenIsStarted) {
  make_recorder("xdg-open");
  // The temporary directory comes first on PATH, so the recorder named xdg-open is the one found.
  ScopedEnv path("PATH", dir_.path().string() + ":/usr/bin:/bin");
  // Both an unset and an empty BROWSER must fall back to xdg-open. The record is removed before
  // each run so the wait sees the file that run wrote.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "empty BROWSER" : "no BROWSER");
    ScopedEnv browser("BROWSER", value);
    fs::remove(dir_ / "record");
    ASSERT_TRUE(open_in_browser(url));
    EXPECT_EQ(wait_for_file(dir_ / "record"), "1\n" + url + "\n/dev/null\n/dev/null\nclosed\n");
  }
}

TEST_F(OAuthBrowserTest, ACommandThatCannotBeStartedIsReported) {
  write_file(dir_ / "not-executable", "#!/bin/sh\n");
  struct Row {
    std::string command;
    std::string error;
  };
  // The child's failure to start comes back as its errno text: ENOENT for a missing file, EACCES
  // for a file without the execute bit.
  const Row rows[] = {
      {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
      {(dir_ / "not-executable").string(), "Permission denied (os error 13)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    ScopedEnv browser("BROWSER", row.command);
    auto opened = open_in_browser(url);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), row.error);
  }
}

TEST_F(OAuthBrowserTest, ReturnsAtOnceAndLeavesNoZombie) {
  const fs::path script = dir_ / "slow.sh";
  write_file(script, "#!/bin/sh\nsleep 0.3\n: > \"" + (dir_ / "done").string() + "\"\n");
  ::chmod(script.c_str(), 0755);
  ScopedEnv browser("BROWSER", script.string());

  ASSERT_TRUE(open_in_browser(url));
  // The script sleeps 0.3 s before creating "done", so its absence right after the return shows
  // the launcher did not wait.
  EXPECT_FALSE(fs::exists(dir_ / "done")) << "the launcher does not wait for the browser";
  ASSERT_TRUE(wait_for_file(dir_ / "done"));

  // Reaping can happen after the script ends, so child_count is polled for up to 10 s; a zombie
  // would still be counted.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (child_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(child_count(), 0) << "the ended browser was reaped";
}

}  // namespace
}  // namespace atproto::oauth
