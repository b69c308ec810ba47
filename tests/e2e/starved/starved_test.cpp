// Memory refused anywhere: each run of a command has exactly one of its
// allocations refused (the N-th, counted by the preloaded allocator, in the
// program or inside libcurl, c-ares or OpenSSL), for N spread over a whole
// run. Each must do its work as if nothing had happened, or end with the one
// line "out of memory" and status 101: never a signal, a hang, part of the
// keys, another failure, or a damaged session store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/starved/refusal_sweep.hpp"

namespace {

using starved::Command;
using starved::describe;
using starved::runtime_refused;

const std::string out_of_memory = "out of memory\n";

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

using StarvedTest = starved::RefusalSweepTest;

TEST_F(StarvedTest, EveryRefusedAllocationEndsInTheFullResultOrOutOfMemory) {
  struct Row {
    std::string command;
    std::uint64_t runs;  // about how many allocations to refuse, spread over a run
  };
  const Row rows[] = {{"akc", 400}, {"put -p", 400}, {"put -o", 250}};
  const std::vector<Command> commands = this->commands();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const auto found =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == row.command; });
    ASSERT_NE(found, commands.end());
    const Command& command = *found;
    // The number of allocations of an ordinary run.
    std::uint64_t count = 0;
    ASSERT_NO_FATAL_FAILURE(
        count_calls(command, PELLARIN_FAILING_ALLOCATOR, "PELLARIN_TEST_COUNT_ALLOCATIONS_TO", {}, count));
    ASSERT_GT(count, 1000u);

    const auto runs = sweep(command, PELLARIN_FAILING_ALLOCATOR, "PELLARIN_TEST_FAIL_ALLOCATION_NUMBER",
                            numbers_to_refuse(count, row.runs));
    std::vector<std::string> faults;
    for (const starved::SweptRun& run : runs) {
      const auto& result = run.result;
      const std::string refused = "allocation " + std::to_string(run.number) + " refused: ";
      const bool fine =
          !result.timed_out && result.signal == 0 &&
          ((result.exit_status == 0 && result.err.empty() && command.output_fits(result.out, true)) ||
           (result.exit_status == 101 && result.err == out_of_memory && command.output_fits(result.out, false)) ||
           (result.exit_status == 101 && runtime_refused(result.err) && result.out.empty()));
      std::string fault;
      if (!fine) fault += refused + describe(result) + "\n";
      if (run.store_fault) fault += refused + *run.store_fault + "\n";
      if (!fault.empty()) faults.push_back(fault);
    }
    EXPECT_EQ(faults.size(), 0u) << "of " << runs.size() << " runs, each refusing one of " << count
                                 << " allocations (the first 20 shown):\n"
                                 << starved::listed(faults);
  }
}

}  // namespace
