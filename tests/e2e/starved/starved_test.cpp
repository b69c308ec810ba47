// Memory refused anywhere: each run of a command has exactly one of its
// allocations refused (the N-th, counted by the preloaded allocator, in the
// program or inside libcurl, c-ares or OpenSSL), for N spread over a whole
// run. Each must do its work as if nothing had happened, or end with the one
// line "out of memory" and status 101: never a signal, a hang, part of the
// keys, another failure, or a damaged session store.
#include <gtest/gtest.h>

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

namespace {

namespace fs = std::filesystem;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::HandleMethod;
using pellarin::test_support::ProcessResult;
using Json = nlohmann::ordered_json;

const std::string out_of_memory = "out of memory\n";
const std::string created = e2e::success_label + ": Created SSH Key Record\n";
const std::string listening = "Listening on 127.0.0.1:4000\nTo authenticate with your PDS, visit:\n";
const std::string work_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIWork work@laptop";
const std::string retired_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld old@laptop";
const std::string untagged_key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB untagged";
const std::string key_to_put = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g desk\n";

// Far above a run's time on a loaded machine: only a hang reaches it.
constexpr std::chrono::seconds time_limit{20};

bool is_prime(std::uint64_t n) {
  if (n < 2) return false;
  for (std::uint64_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// Every stride-th allocation from the first, with a prime stride, so that the
// runs do not keep meeting the same step of a loop that allocates a round
// number of times; and the last few, made while the command winds up after
// its output.
std::vector<std::uint64_t> numbers_to_refuse(std::uint64_t count, std::uint64_t runs) {
  std::uint64_t stride = std::max<std::uint64_t>(1, count / runs);
  while (stride > 1 && !is_prime(stride)) ++stride;
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t n = 1; n <= count; n += stride) numbers.push_back(n);
  constexpr std::uint64_t last = 16;
  for (std::uint64_t n = count > last ? count - last + 1 : 1; n <= count; ++n) {
    if (n > numbers.back()) numbers.push_back(n);
  }
  return numbers;
}

std::string shown(const std::string& text) {
  constexpr std::size_t most = 2000;
  return text.size() <= most ? text : text.substr(0, most) + "[... " + std::to_string(text.size() - most) + " bytes]";
}

std::string describe(const ProcessResult& result) {
  std::string text = result.timed_out ? "hung (killed after " + std::to_string(time_limit.count()) + " s)"
                     : result.signal != 0 ? "signal " + std::to_string(result.signal)
                                          : "status " + std::to_string(result.exit_status);
  return text + "\n  stdout: " + shown(result.out) + "\n  stderr: " + shown(result.err);
}

// An allocation refused inside pthread_create comes back as EAGAIN, the
// same as a thread the system refuses: the runtime's builder says so.
bool refused_thread(const std::string& err) {
  const std::string head = "Failed building the Runtime: ";
  return err.starts_with(head) && err.size() > head.size() + 1 && err.find('\n') == err.size() - 1;
}

// A store folder must hold the store alone (no temporary file left), and the
// store must hold what it held before, in order, as entries the program can
// read, and perhaps a new login's entries after them.
std::optional<std::string> store_fault(const fs::path& store, const Json& before) {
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

class StarvedTest : public e2e::FakeWorldTest {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "starved-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    FakeWorldTest::SetUp();
    // Both handles are found through the HTTPS well-known document after a
    // DNS query that finds nothing, and name a did:web document served over
    // HTTPS too: DNS, TLS and plain HTTP in every run.
    world_.add_account({"lister.pellarin.test", HandleMethod::WellKnown, DidMethod::Web, "", ""});
    world_.add_account({"writer.pellarin.test", HandleMethod::WellKnown, DidMethod::Web, "", ""});
    world_.pds().add_key("lister.pellarin.test", "work", work_key, std::vector<std::string>{"laptop", "work"});
    world_.pds().add_key("lister.pellarin.test", "retired", retired_key, std::vector<std::string>{"retired"});
    world_.pds().add_key("lister.pellarin.test", "untagged", untagged_key);
    e2e::write_file(key_file(), key_to_put);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path key_file() const { return dir_ / "desk.pub"; }

  ProcessResult run_starved(std::vector<std::string> arguments, std::vector<std::string> environment) {
    pellarin::test_support::ProcessOptions options;
    options.program = PELLARIN_TEST_PROGRAM;
    options.argv = {"pellarin"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = pellarin::fakes::environment_without_proxies();
    options.environment->push_back("BROWSER=" PELLARIN_FAKE_BROWSER);
    options.environment->push_back("LD_PRELOAD=" PELLARIN_FAILING_ALLOCATOR);
    options.environment->insert(options.environment->end(), environment.begin(), environment.end());
    options.time_limit = time_limit;
    return pellarin::test_support::run_process(options);
  }

  fs::path dir_;
};

TEST_F(StarvedTest, EveryRefusedAllocationEndsInTheFullResultOrOutOfMemory) {
  // A session store as a login leaves it: a pending authorization and a
  // session.
  const fs::path first_store = dir_ / "first" / "store.json";
  auto login = run({"--store", first_store.string(), "get", "-a", "writer.pellarin.test", "-o"},
                   {"BROWSER=" PELLARIN_FAKE_BROWSER});
  ASSERT_EQ(login.err, "");
  const Json logged_in = Json::parse(e2e::read_file(first_store));
  ASSERT_EQ(logged_in.size(), 2u);

  struct Row {
    std::string name;
    // The arguments, given the store to use.
    std::function<std::vector<std::string>(const fs::path& store)> arguments;
    // Whether the whole output is what the command prints when it succeeds;
    // with `complete` false, whether the output is a beginning of it.
    std::function<bool(const std::string& out, bool complete)> output_fits;
    bool uses_store;
    // put -o listens on port 4000: one run at a time.
    bool parallel;
    std::uint64_t runs;  // about how many allocations to refuse, spread over a run
  };
  const auto exactly = [](std::string expected) {
    return [expected](const std::string& out, bool complete) {
      return complete ? out == expected : expected.starts_with(out);
    };
  };
  const std::string issuer = world_.auth().issuer();
  const Row rows[] = {
      {"akc",
       [](const fs::path&) {
         return std::vector<std::string>{"akc", "-u", "alice", "-m", "alice=lister.pellarin.test", "-e", "retired"};
       },
       // Nothing or everything: a partial list never reaches sshd.
       [](const std::string& out, bool complete) {
         return out == (complete ? untagged_key + "\n" + work_key + "\n" : "");
       },
       false, true, 400},
      {"put -p",
       [&](const fs::path& store) {
         return std::vector<std::string>{"--store", store.string(), "put", "-a", "writer.pellarin.test", "-p",
                                         std::string(FakeAccount::default_app_password), "-n", "desk", "-k",
                                         key_file().string()};
       },
       exactly(created), true, true, 400},
      {"put -o",
       [&](const fs::path& store) {
         return std::vector<std::string>{"--store", store.string(), "put", "-a", "writer.pellarin.test", "-o", "-n",
                                         "desk", "-k", key_file().string()};
       },
       // The authorization address differs from run to run.
       [&](const std::string& out, bool complete) {
         const std::string head = listening + issuer + "/oauth/authorize?";
         if (!out.starts_with(head)) return !complete && head.starts_with(out);
         const auto end = out.find('\n', head.size());
         if (end == std::string::npos) return !complete;
         const std::string whole = out.substr(0, end) + "\n\n" + created;
         return complete ? out == whole : whole.starts_with(out);
       },
       true, false, 250},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The number of allocations of an ordinary run.
    const fs::path count_file = dir_ / "count";
    const fs::path count_store = dir_ / "count-store" / "store.json";
    fs::create_directories(count_store.parent_path());
    fs::copy_file(first_store, count_store, fs::copy_options::overwrite_existing);
    auto counted = run_starved(row.arguments(count_store), {"PELLARIN_TEST_COUNT_ALLOCATIONS_TO=" + count_file.string()});
    ASSERT_TRUE(counted.exit_status == 0 && counted.err.empty() && row.output_fits(counted.out, true))
        << describe(counted);
    const std::uint64_t count = std::stoull(e2e::read_file(count_file));
    ASSERT_GT(count, 1000u);

    const std::vector<std::uint64_t> numbers = numbers_to_refuse(count, row.runs);
    std::vector<std::string> faults(numbers.size());
    std::atomic<std::size_t> next{0};
    auto work = [&](int worker) {
      const fs::path store = dir_ / ("worker-" + std::to_string(worker)) / "store.json";
      for (std::size_t i; (i = next++) < numbers.size();) {
        if (row.uses_store) {
          fs::remove_all(store.parent_path());
          fs::create_directories(store.parent_path());
          fs::copy_file(first_store, store);
        }
        const std::string n = std::to_string(numbers[i]);
        auto result = run_starved(row.arguments(store), {"PELLARIN_TEST_FAIL_ALLOCATION_NUMBER=" + n});
        const bool fine =
            !result.timed_out && result.signal == 0 &&
            ((result.exit_status == 0 && result.err.empty() && row.output_fits(result.out, true)) ||
             (result.exit_status == 101 && result.err == out_of_memory && row.output_fits(result.out, false)) ||
             (result.exit_status == 101 && refused_thread(result.err) && result.out.empty()));
        if (!fine) faults[i] += "allocation " + n + " refused: " + describe(result) + "\n";
        if (!row.uses_store) continue;
        if (auto fault = store_fault(store, logged_in)) faults[i] += "allocation " + n + " refused: " + *fault + "\n";
      }
    };
    const int workers = row.parallel ? static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)) : 1;
    std::vector<std::jthread> threads;
    for (int worker = 0; worker < workers; ++worker) threads.emplace_back(work, worker);
    threads.clear();

    std::string report;
    std::size_t failed = 0;
    for (const std::string& fault : faults) {
      if (fault.empty()) continue;
      if (++failed <= 20) report += fault;
    }
    EXPECT_EQ(failed, 0u) << "of " << numbers.size() << " runs, each refusing one of " << count
                          << " allocations (the first 20 shown):\n"
                          << report;
  }
}

}  // namespace
