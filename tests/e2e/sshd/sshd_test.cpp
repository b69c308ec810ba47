// The login path users run pellarin for: a private sshd on 127.0.0.1 (its
// own config, host key, pid file and port; never the system service) asks
// pellarin-test `akc` for the keys of the user logging in, as nobody, with
// sshd's scrubbed environment and no terminal; a real ssh client offers a key.
// A key stored in the fake repository logs in; a key not stored, a key
// excluded by tag, and a user without a mapping are refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;
using pellarin::fakes::DidMethod;
using pellarin::fakes::HandleMethod;
using pellarin::test_support::ProcessResult;

const std::string sshd_program = "/usr/sbin/sshd";
const std::string marker = "pellarin-login-ok";

// A tool (sshd, ssh, ssh-keygen, useradd) as the tests run it.
ProcessResult run_tool(const std::string& program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  return e2e::run_without_proxies(program, std::move(arguments));
}

// sshd runs the key command only when the command and every folder above it
// belong to root and are writable by nobody else.
bool safe_for_sshd(const fs::path& folder) {
  for (fs::path at = folder;; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0) return false;
    if (at == at.parent_path()) return true;
  }
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

class SshdTest : public e2e::FakeWorldTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: sshd must run the key command as nobody";
    if (::access(sshd_program.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no " << sshd_program << " (Debian's openssh-server; scripts/test.sh installs it)";
    }

    FakeWorldTest::SetUp();
    world_.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});

    make_folder();
    ASSERT_FALSE(HasFatalFailure());
    fs::create_directory(folder_ / "bin");
    fs::permissions(folder_ / "bin", fs::perms(0755));
    // A copy nobody can run, wherever the build folder lies.
    fs::copy_file(PELLARIN_TEST_PROGRAM, program_, fs::copy_options::overwrite_existing);
    fs::permissions(program_, fs::perms(0755));

    for (const char* name : {"host", "stored", "unstored", "excluded"}) {
      auto made = run_tool("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C",
                                                   std::string(name) + "@test", "-f", (folder_ / name).string()});
      ASSERT_EQ(made.exit_status, 0) << made.err;
    }
    world_.pds().add_key("alice.pellarin.test", "stored", public_key("stored"),
                         std::vector<std::string>{"laptop"});
    world_.pds().add_key("alice.pellarin.test", "excluded", public_key("excluded"),
                         std::vector<std::string>{"laptop", "retired"});

    user_ = "pellarin-e2e-" + std::to_string(::getpid());
    // "*" in the password field: no password, but no locked account either.
    auto added = run_tool("/usr/sbin/useradd", {"-M", "-d", "/", "-s", "/bin/sh", "-p", "*", user_});
    ASSERT_EQ(added.exit_status, 0) << "useradd: " << added.err;
    user_added_ = true;

    if (!fs::exists("/run/sshd")) {
      fs::create_directory("/run/sshd");
      fs::permissions("/run/sshd", fs::perms(0755));
      privsep_made_ = true;
    }
  }

  void TearDown() override {
    stop_sshd();
    if (user_added_) run_tool("/usr/sbin/userdel", {user_});
    if (privsep_made_) fs::remove("/run/sshd");
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  void make_folder() {
    for (const char* parent : {"/run", "/var/lib", "/opt"}) {
      if (!safe_for_sshd(parent)) continue;
      std::string pattern = std::string(parent) + "/pellarin-sshd-test-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      folder_ = pattern;
      fs::permissions(folder_, fs::perms(0755));
      program_ = folder_ / "bin" / "pellarin-test";
      return;
    }
    FAIL() << "no root-owned folder that only root can write to (tried /run, /var/lib, /opt)";
  }

  std::string public_key(const std::string& name) { return read_file(folder_ / (name + ".pub")); }

  // Starts sshd with the key command's mapping and tag options.
  void start_sshd(const std::string& akc_options) {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    std::string config =
        "Port " + std::to_string(port_) + "\n"
        "ListenAddress 127.0.0.1\n"
        "HostKey " + (folder_ / "host").string() + "\n"
        "PidFile " + (folder_ / "sshd.pid").string() + "\n"
        "UsePAM no\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PubkeyAuthentication yes\n"
        "AuthenticationMethods publickey\n"
        "PermitRootLogin no\n"
        "AuthorizedKeysFile none\n"
        "AuthorizedKeysCommand " + program_.string() + " akc -u %u " + akc_options + "\n"
        "AuthorizedKeysCommandUser nobody\n"
        "X11Forwarding no\n"
        "PrintMotd no\n"
        "PrintLastLog no\n"
        // The key command's standard error reaches this log only from DEBUG1 on.
        "LogLevel DEBUG1\n";
    fs::path config_file = folder_ / "sshd_config";
    // Newer sshd versions shut out a source after failed logins; the refused
    // logins here must not block the next ones.
    write_file(config_file, config + "PerSourcePenalties no\n");
    if (run_tool(sshd_program, {"-t", "-f", config_file.string()}).exit_status != 0) write_file(config_file, config);
    auto checked = run_tool(sshd_program, {"-t", "-f", config_file.string()});
    ASSERT_EQ(checked.exit_status, 0) << "sshd refuses its config: " << checked.err;

    log_ = folder_ / "sshd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv = {sshd_program, "-D", "-e", "-f", config_file.string()};
    std::vector<char*> pointers;
    for (auto& text : argv) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    char* no_environment[] = {nullptr};
    int spawned = ::posix_spawn(&sshd_pid_, sshd_program.c_str(), &actions, nullptr, pointers.data(), no_environment);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "cannot start sshd";

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(port_)) {
      int status = 0;
      if (::waitpid(sshd_pid_, &status, WNOHANG) == sshd_pid_) {
        sshd_pid_ = -1;
        FAIL() << "sshd ended at start:\n" << read_file(log_);
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sshd does not listen:\n" << read_file(log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    write_file(folder_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + public_key("host"));
  }

  void stop_sshd() {
    if (sshd_pid_ <= 0) return;
    ::kill(sshd_pid_, SIGTERM);
    int status = 0;
    while (::waitpid(sshd_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    sshd_pid_ = -1;
  }

  // Logs in with the key and runs `echo marker`.
  ProcessResult ssh_with(const std::string& key) {
    return run_tool("/usr/bin/ssh", {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                     "-o", "UserKnownHostsFile=" + (folder_ / "known_hosts").string(), "-o",
                                     "GlobalKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o",
                                     "IdentityAgent=none", "-o", "PreferredAuthentications=publickey", "-o",
                                     "ConnectTimeout=20", "-i", (folder_ / key).string(), "-p", std::to_string(port_),
                                     "-l", user_, "127.0.0.1", "echo", marker});
  }

  std::string sshd_log() { return read_file(log_); }

  fs::path folder_;
  fs::path program_;
  fs::path log_;
  std::string user_;
  bool user_added_ = false;
  bool privsep_made_ = false;
  int port_ = 0;
  pid_t sshd_pid_ = -1;
};

TEST_F(SshdTest, AStoredKeyLogsInAndOtherKeysAreRefused) {
  start_sshd("-m " + user_ + "=alice.pellarin.test -i laptop -e retired");
  ASSERT_FALSE(HasFatalFailure());

  auto stored = ssh_with("stored");
  EXPECT_EQ(stored.out, marker + "\n") << stored.err << "\nsshd log:\n" << sshd_log();
  EXPECT_EQ(stored.exit_status, 0);

  for (const char* key : {"unstored", "excluded"}) {
    SCOPED_TRACE(key);
    world_.pds().clear_requests();
    auto refused = ssh_with(key);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.exit_status, 255);
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
    // The refusal came from the key command's answer: it did list the keys.
    EXPECT_FALSE(world_.pds().requests_of("com.atproto.repo.listRecords").empty()) << sshd_log();
  }
}

TEST_F(SshdTest, AUserWithoutAMappingIsRefused) {
  start_sshd("-m someone-else=alice.pellarin.test");
  ASSERT_FALSE(HasFatalFailure());

  auto refused = ssh_with("stored");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.exit_status, 255);
  EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
  EXPECT_TRUE(world_.pds().requests().empty());
  // The key command ran and reported why on its standard error.
  EXPECT_NE(sshd_log().find("username has no associated handle"), std::string::npos) << sshd_log();
}

}  // namespace
