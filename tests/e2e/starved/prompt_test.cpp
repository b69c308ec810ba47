// Memory refused while the password prompt hides the typing: each run has
// exactly one allocation refused, the K-th after the terminal's echo went
// off, for each K of the first forty. However the run ends, the user's
// terminal shows their typing again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.hpp"
#include "e2e/session_runner.hpp"

namespace {

namespace fs = std::filesystem;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::HandleMethod;

// Each K from 1 to this count gets one run; `faults` has one more slot so K indexes it directly,
// and slot 0 stays empty.
constexpr int allocations_to_refuse = 40;
const std::string handle = "alice.pellarin.test";
// The text run_in_session waits for on the terminal before it types the password, so it must match
// the program's prompt exactly.
const std::string prompt = "password for " + handle + ": ";

class StarvedPromptTest : public e2e::FakeWorldTest {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable string.
    std::string pattern = (fs::temp_directory_path() / "starved-prompt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    FakeWorldTest::SetUp();
    world_.add_account({handle, HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    // A stored key gives `get` something to print, so the ordinary run's output is not empty.
    world_.pds().add_key(handle, "work", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIWork work@laptop");
    e2e::write_file(dir_ / "desk.pub",
                    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g desk\n");
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The command on a terminal of its own, the app password typed at its
  // prompt; `refuse` counts from the moment the typing is hidden (0: none).
  e2e::SessionRun run_at_prompt(const std::vector<std::string>& arguments, int refuse) const {
    e2e::SessionRunOptions options;
    options.program = PELLARIN_TEST_PROGRAM;
    options.argv = {"pellarin", "--store", (dir_ / "store.json").string()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = pellarin::fakes::environment_without_proxies();
    options.environment.push_back("LD_PRELOAD=" PELLARIN_FAILING_ALLOCATOR);
    // 0 refuses nothing and serves as the baseline; K counts allocations from the moment echo goes
    // off.
    options.environment.push_back("PELLARIN_TEST_FAIL_ALLOCATION_AFTER_ECHO_OFF=" + std::to_string(refuse));
    options.prompt = prompt;
    // The newline ends the typed line, as Enter would.
    options.typed = std::string(FakeAccount::default_app_password) + "\n";
    return e2e::run_in_session(options);
  }

  fs::path dir_;
};

// A signal is reported instead of a status; the echo and prompt notes appear only when something
// went wrong.
std::string describe(const e2e::SessionRun& run) {
  return (run.signal != 0 ? "signal " + std::to_string(run.signal) : "status " + std::to_string(run.exit_status)) +
         (run.echo_on_after ? "" : ", echo left off") + (run.typed ? "" : ", no prompt to type at") +
         "\n  stdout: " + run.out + "\n  stderr: " + run.err;
}

TEST_F(StarvedPromptTest, EveryAllocationRefusedFromThePromptOnLeavesTheEchoOn) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } rows[] = {
      {"get -p", {"get", "-a", handle, "-p"}},
      {"put -p", {"put", "-a", handle, "-p", "-n", "desk", "-k", (dir_ / "desk.pub").string()}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The unrefused run is the reference: a refused run must match its output or print a prefix of
    // it.
    const e2e::SessionRun ordinary = run_at_prompt(row.arguments, 0);
    ASSERT_TRUE(ordinary.typed && ordinary.echo_on_after && ordinary.exit_status == 0 && ordinary.err.empty() &&
                !ordinary.out.empty())
        << describe(ordinary);

    // Each K writes only its own slot, so threads need no lock and the report comes out in K
    // order.
    std::vector<std::string> faults(allocations_to_refuse + 1);
    std::atomic<int> next{1};
    auto work = [&] {
      // The atomic increment hands each K to exactly one thread; a thread stops once the counter
      // passes 40.
      for (int k; (k = next++) <= allocations_to_refuse;) {
        const e2e::SessionRun run = run_at_prompt(row.arguments, k);
        // For example, a refusal before anything is printed leaves out empty, which is a prefix of
        // any output and passes with status 101.
        const bool fine = run.signal == 0 && run.typed && run.echo_on_after &&
                          ((run.exit_status == 0 && run.err.empty() && run.out == ordinary.out) ||
                           (run.exit_status == 101 && run.err == "out of memory\n" && ordinary.out.starts_with(run.out)));
        if (!fine) faults[k] = "allocation " + std::to_string(k) + " after echo off refused: " + describe(run) + "\n";
      }
    };
    std::vector<std::jthread> threads;
    // hardware_concurrency may return 0; the clamp still starts two threads and never more than
    // eight.
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 2u, 8u); ++i) threads.emplace_back(work);
    // Destroying the jthreads joins them, so every run has finished before the report is built.
    threads.clear();

    std::string report;
    for (const std::string& fault : faults) report += fault;
    EXPECT_EQ(report, "");
  }
}

}  // namespace
