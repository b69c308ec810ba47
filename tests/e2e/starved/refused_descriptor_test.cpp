// Descriptors refused anywhere: each run of a command has exactly one of its
// descriptor-making calls refused with EMFILE (the N-th, counted by the
// preloaded library, in the program or inside libcurl, c-ares or OpenSSL), for
// every N of an ordinary run. A refused descriptor is the system's error where
// it happens: each run does its work as if nothing had happened, or says on
// standard error what failed (status 0), or says why its runtime could not
// start (status 101); never a signal, a hang, "out of memory", part of the
// keys, or a damaged session store.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/starved/refusal_sweep.hpp"

namespace {

using starved::Command;
using starved::describe;
using starved::runtime_refused;

using RefusedDescriptorTest = starved::RefusalSweepTest;

TEST_F(RefusedDescriptorTest, EveryRefusedDescriptorEndsInTheFullResultOrAFailure) {
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    // The calls of an ordinary run, named so that a fault says which call was
    // refused (runs make them in the same order, unless a thread races).
    const auto log = dir_ / "calls";
    std::uint64_t count = 0;
    ASSERT_NO_FATAL_FAILURE(count_calls(command, PELLARIN_FAILING_DESCRIPTORS, "PELLARIN_TEST_COUNT_DESCRIPTORS_TO",
                                        {"PELLARIN_TEST_LOG_DESCRIPTORS_TO=" + log.string()}, count));
    ASSERT_GT(count, 0u);
    std::vector<std::string> calls(count);
    std::istringstream lines(e2e::read_file(log));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      calls.at(std::stoull(line.substr(0, space)) - 1) = line.substr(space + 1);
    }

    std::vector<std::uint64_t> numbers;
    for (std::uint64_t n = 1; n <= count; ++n) numbers.push_back(n);
    const auto runs = sweep(command, PELLARIN_FAILING_DESCRIPTORS, "PELLARIN_TEST_FAIL_DESCRIPTOR_NUMBER", numbers);
    std::vector<std::string> faults;
    std::size_t failed_runs = 0;
    for (const starved::SweptRun& run : runs) {
      const auto& result = run.result;
      const std::string refused =
          "call " + std::to_string(run.number) + " (" + calls[run.number - 1] + ") refused: ";
      const bool out_of_memory = (result.out + result.err).find("out of memory") != std::string::npos;
      const bool fine =
          !result.timed_out && result.signal == 0 && !out_of_memory &&
          ((result.exit_status == 0 && result.err.empty() && command.output_fits(result.out, true)) ||
           (result.exit_status == 0 && !result.err.empty() &&
            (command.output_fits(result.out, false) || command.output_fits(result.out, true))) ||
           (result.exit_status == 101 && runtime_refused(result.err) && result.out.empty()));
      if (result.exit_status != 0 || !result.err.empty()) ++failed_runs;
      std::string fault;
      if (!fine) fault += refused + describe(result) + "\n";
      if (run.store_fault) fault += refused + *run.store_fault + "\n";
      if (!fault.empty()) faults.push_back(fault);
    }
    // The library refused nothing if every run went through.
    EXPECT_GT(failed_runs, 0u);
    EXPECT_EQ(faults.size(), 0u) << "of " << runs.size() << " runs, each refusing one of " << count
                                 << " descriptor calls (the first 20 shown):\n"
                                 << starved::listed(faults);
  }
}

}  // namespace
