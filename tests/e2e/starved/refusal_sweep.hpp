// What the tests share that run a command again and again with one call of a
// kind refused per run by a preloaded library (an allocation, a descriptor):
// the accounts and the session store the runs start from, the commands, the
// sweep that runs them, and the checks every run must pass whatever it was
// refused.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atproto/oauth/records.hpp"
#include "e2e/e2e_fixture.hpp"

namespace starved {

namespace fs = std::filesystem;
using pellarin::test_support::ProcessResult;
using Json = nlohmann::ordered_json;

inline const std::string created = e2e::success_label + ": Created SSH Key Record\n";
inline const std::string listening = "Listening on 127.0.0.1:4000\nTo authenticate with your PDS, visit:\n";
inline const std::string work_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIWork work@laptop";
inline const std::string retired_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld old@laptop";
inline const std::string untagged_key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB untagged";
inline const std::string key_to_put =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g desk\n";

// Far above a run's time on a loaded machine: only a hang reaches it.
constexpr std::chrono::seconds time_limit{20};

inline std::string shown(const std::string& text) {
  constexpr std::size_t most = 2000;
  return text.size() <= most ? text : text.substr(0, most) + "[... " + std::to_string(text.size() - most) + " bytes]";
}

inline std::string describe(const ProcessResult& result) {
  std::string text = result.timed_out ? "hung (killed after " + std::to_string(time_limit.count()) + " s)"
                     : result.signal != 0 ? "signal " + std::to_string(result.signal)
                                          : "status " + std::to_string(result.exit_status);
  return text + "\n  stdout: " + shown(result.out) + "\n  stderr: " + shown(result.err);
}

// The runtime's builder could not start it and said why, on one line: a
// thread the system refused (an allocation refused inside pthread_create
// comes back as EAGAIN too), or a descriptor for its event loop.
inline bool runtime_refused(const std::string& err) {
  const std::string head = "Failed building the Runtime: ";
  return err.starts_with(head) && err.size() > head.size() + 1 && err.find('\n') == err.size() - 1;
}

// A store folder must hold the store alone (no temporary file left), and the
// store must hold what it held before, in order, as entries the program can
// read, and perhaps a new login's entries after them.
inline std::optional<std::string> store_fault(const fs::path& store, const Json& before) {
  for (const auto& entry : fs::directory_iterator(store.parent_path())) {
    if (entry.path() != store) return "left behind in the store's folder: " + entry.path().filename().string();
  }
  const Json after = Json::parse(e2e::read_file(store), nullptr, false);
  if (!after.is_object()) return "the store is no JSON object: " + shown(e2e::read_file(store));
  auto kept = after.begin();
  for (const auto& [key, value] : before.items()) {
    if (kept == after.end() || kept.key() != key || kept.value() != value) return "the store lost its entry " + key;
    ++kept;
  }
  for (const auto& [key, value] : after.items()) {
    if (!atproto::oauth::parse_store_entry(value)) return "the store's entry " + key + " cannot be read: " + value.dump();
  }
  return std::nullopt;
}

// A command as the sweeps run it.
struct Command {
  std::string name;
  // The arguments, given the store to use.
  std::function<std::vector<std::string>(const fs::path& store)> arguments;
  // Whether the whole output is what the command prints when it succeeds;
  // with `complete` false, whether the output is what it may have printed
  // before a failure cut it short.
  std::function<bool(const std::string& out, bool complete)> output_fits;
  bool uses_store;
  // put -o listens on port 4000: one run at a time.
  bool parallel;
};

// One run of a sweep: the call refused, how the run ended, and what is wrong
// with the session store after it (for a command that uses one).
struct SweptRun {
  std::uint64_t number;
  ProcessResult result;
  std::optional<std::string> store_fault;
};

// The listed faults of a sweep, the first 20 in full.
inline std::string listed(const std::vector<std::string>& faults) {
  std::string report;
  for (std::size_t i = 0; i < faults.size() && i < 20; ++i) report += faults[i];
  return report;
}

// The fake world with two accounts, both found through the HTTPS well-known
// document after a DNS query that finds nothing, each naming a did:web
// document served over HTTPS too: DNS, TLS and plain HTTP in every run. One
// has three keys to list; the other logs in to store one. The session store
// starts as a login leaves it: a pending authorization and a session.
class RefusalSweepTest : public e2e::FakeWorldTest {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "starved-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    FakeWorldTest::SetUp();
    using pellarin::fakes::DidMethod;
    using pellarin::fakes::HandleMethod;
    world_.add_account({"lister.pellarin.test", HandleMethod::WellKnown, DidMethod::Web, "", ""});
    world_.add_account({"writer.pellarin.test", HandleMethod::WellKnown, DidMethod::Web, "", ""});
    world_.pds().add_key("lister.pellarin.test", "work", work_key, std::vector<std::string>{"laptop", "work"});
    world_.pds().add_key("lister.pellarin.test", "retired", retired_key, std::vector<std::string>{"retired"});
    world_.pds().add_key("lister.pellarin.test", "untagged", untagged_key);
    e2e::write_file(key_file(), key_to_put);

    first_store_ = dir_ / "first" / "store.json";
    auto login = run({"--store", first_store_.string(), "get", "-a", "writer.pellarin.test", "-o"},
                     {"BROWSER=" PELLARIN_FAKE_BROWSER});
    ASSERT_EQ(login.err, "");
    logged_in_ = Json::parse(e2e::read_file(first_store_));
    ASSERT_EQ(logged_in_.size(), 2u);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path key_file() const { return dir_ / "desk.pub"; }

  // akc, get, put -p and put -o, each as it succeeds in this world.
  std::vector<Command> commands() {
    const auto exactly = [](std::string expected) {
      return [expected](const std::string& out, bool complete) {
        return complete ? out == expected : expected.starts_with(out);
      };
    };
    const std::string issuer = world_.auth().issuer();
    const fs::path key = key_file();
    const std::string password(pellarin::fakes::FakeAccount::default_app_password);
    return {
        {"akc",
         [](const fs::path&) {
           return std::vector<std::string>{"akc", "-u", "alice", "-m", "alice=lister.pellarin.test", "-e", "retired"};
         },
         // Nothing or everything: a partial list never reaches sshd.
         [](const std::string& out, bool complete) {
           return out == (complete ? untagged_key + "\n" + work_key + "\n" : "");
         },
         false, true},
        {"get",
         [](const fs::path&) { return std::vector<std::string>{"get", "-a", "lister.pellarin.test"}; },
         // Newest first.
         exactly("Keys for @lister.pellarin.test\n"
                 "name: untagged\n"
                 "tags:  \n"
                 "key:  " + untagged_key + "\n"
                 "name: retired\n"
                 "tags:  retired\n"
                 "key:  " + retired_key + "\n"
                 "name: work\n"
                 "tags:  laptop, work\n"
                 "key:  " + work_key + "\n"),
         false, true},
        {"put -p",
         [key, password](const fs::path& store) {
           return std::vector<std::string>{"--store", store.string(), "put", "-a", "writer.pellarin.test", "-p",
                                           password, "-n", "desk", "-k", key.string()};
         },
         exactly(created), true, true},
        {"put -o",
         [key](const fs::path& store) {
           return std::vector<std::string>{"--store", store.string(), "put", "-a", "writer.pellarin.test", "-o", "-n",
                                           "desk", "-k", key.string()};
         },
         // The authorization address differs from run to run.
         [issuer](const std::string& out, bool complete) {
           const std::string head = listening + issuer + "/oauth/authorize?";
           if (!out.starts_with(head)) return !complete && head.starts_with(out);
           const auto end = out.find('\n', head.size());
           if (end == std::string::npos) return !complete;
           const std::string whole = out.substr(0, end) + "\n\n" + created;
           return complete ? out == whole : whole.starts_with(out);
         },
         true, false},
    };
  }

  // pellarin-test with `arguments`, `library` preloaded and `environment`
  // added (the preloaded library's settings).
  ProcessResult run_preloaded(const std::string& library, std::vector<std::string> arguments,
                              const std::vector<std::string>& environment) const {
    pellarin::test_support::ProcessOptions options;
    options.program = PELLARIN_TEST_PROGRAM;
    options.argv = {"pellarin"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = pellarin::fakes::environment_without_proxies();
    options.environment->push_back("BROWSER=" PELLARIN_FAKE_BROWSER);
    options.environment->push_back("LD_PRELOAD=" + library);
    options.environment->insert(options.environment->end(), environment.begin(), environment.end());
    options.time_limit = time_limit;
    return pellarin::test_support::run_process(options);
  }

  // The number of calls an ordinary run of `command` makes, as `library`
  // counts them into the file that `count_variable` names; `environment` is
  // added. The run must succeed.
  void count_calls(const Command& command, const std::string& library, const std::string& count_variable,
                   const std::vector<std::string>& environment, std::uint64_t& count) const {
    const fs::path count_file = dir_ / "count";
    const fs::path store = dir_ / "count-store" / "store.json";
    fs::create_directories(store.parent_path());
    fs::copy_file(first_store_, store, fs::copy_options::overwrite_existing);
    std::vector<std::string> settings = environment;
    settings.push_back(count_variable + "=" + count_file.string());
    auto counted = run_preloaded(library, command.arguments(store), settings);
    ASSERT_TRUE(counted.exit_status == 0 && counted.err.empty() && command.output_fits(counted.out, true))
        << describe(counted);
    count = std::stoull(e2e::read_file(count_file));
  }

  // Runs `command` once for each of `numbers`, with `library` preloaded and
  // `fail_variable` set to the number, each run from the session store as the
  // login left it; in parallel where the command allows.
  std::vector<SweptRun> sweep(const Command& command, const std::string& library, const std::string& fail_variable,
                              const std::vector<std::uint64_t>& numbers) const {
    std::vector<SweptRun> runs(numbers.size());
    std::atomic<std::size_t> next{0};
    auto work = [&](int worker) {
      const fs::path store = dir_ / ("worker-" + std::to_string(worker)) / "store.json";
      for (std::size_t i; (i = next++) < numbers.size();) {
        if (command.uses_store) {
          fs::remove_all(store.parent_path());
          fs::create_directories(store.parent_path());
          fs::copy_file(first_store_, store);
        }
        runs[i].number = numbers[i];
        runs[i].result =
            run_preloaded(library, command.arguments(store), {fail_variable + "=" + std::to_string(numbers[i])});
        if (command.uses_store) runs[i].store_fault = store_fault(store, logged_in_);
      }
    };
    const int workers =
        command.parallel ? static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)) : 1;
    std::vector<std::jthread> threads;
    for (int worker = 0; worker < workers; ++worker) threads.emplace_back(work, worker);
    threads.clear();
    return runs;
  }

  fs::path dir_;
  fs::path first_store_;
  Json logged_in_;
};

}  // namespace starved
