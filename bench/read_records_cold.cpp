// The first pass of a fresh process over a listRecords answer: reads the
// answer text from a file (as a transfer would leave it in memory), then
// times answer -> listed records -> owned keys -> answer released, once, and
// prints the phases in milliseconds. Run it as many fresh processes
// (bench/run.sh does) to see what akc pays on a login.
//
//   read_records_cold --write FILE COUNT   writes an answer of COUNT records
//   read_records_cold FILE                 two timed passes, each "parse collect release
//                                          total page-faults keys" (times in ms)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "atproto/list_records.hpp"
#include "records_json.hpp"
#include "vell_tarvo/ssh_key.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Minor page faults so far: each is a first touch of a fresh page.
long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write") {
    std::ofstream(argv[2], std::ios::binary)
        << pellarin::bench::list_records_json(std::strtoul(argv[3], nullptr, 10));
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: read_records_cold FILE | --write FILE COUNT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  // The first pass meets fresh memory; the second reuses what the first
  // released, so the difference between them is the cost of first touches.
  for (int pass = 0; pass < 2; ++pass) {
    const long faults_before = page_faults();
    const auto start = Clock::now();
    std::optional<atproto::ListRecordsOutput> output;
    if (auto parsed = atproto::parse_list_records_output(text)) {
      output = std::move(*parsed);
    } else {
      std::cerr << "the answer does not read: " << parsed.error().message() << "\n";
      return 1;
    }
    const auto parsed = Clock::now();
    auto keys = pellarin::vell_tarvo::collect_key_records(std::move(output->records));
    const auto collected = Clock::now();
    output.reset();
    const auto released = Clock::now();
    const long faults = page_faults() - faults_before;
    if (!keys) {
      std::cerr << "the records do not read: " << keys.error().text() << "\n";
      return 1;
    }
    std::printf("%s%.3f %.3f %.3f %.3f %ld %zu", pass == 0 ? "" : "  ", ms(start, parsed),
                ms(parsed, collected), ms(collected, released), ms(start, released), faults,
                keys->size());
  }
  std::printf("\n");
  return 0;
}
