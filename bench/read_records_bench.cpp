// Reading a listRecords answer into owned keys, in process and warm: the same
// answer text read again and again, so caches and the allocator are primed.
// The first-pass figure of a fresh process is read_records_cold's.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "atproto/list_records.hpp"
#include "records_json.hpp"
#include "vell_tarvo/ssh_key.hpp"

namespace {

// The whole step: answer text -> listed records -> owned keys, and the
// answer released, as the listing does it.
void BM_AnswerToOwnedKeys(benchmark::State& state) {
  const std::string text = pellarin::bench::list_records_json(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    rt::Result<std::vector<pellarin::vell_tarvo::SshKey>> keys;
    {
      // The listing releases the answer before it returns.
      auto output = atproto::parse_list_records_output(text);
      if (!output) {
        state.SkipWithError("the answer does not read");
        break;
      }
      keys = pellarin::vell_tarvo::collect_key_records(std::move(output->records));
    }
    if (!keys || keys->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the records do not read");
      break;
    }
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AnswerToOwnedKeys)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The JSON pass alone: answer text -> listed records (data values).
void BM_ParseListRecords(benchmark::State& state) {
  const std::string text = pellarin::bench::list_records_json(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto output = atproto::parse_list_records_output(text);
    if (!output) {
      state.SkipWithError("the answer does not read");
      break;
    }
    benchmark::DoNotOptimize(output);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseListRecords)->Arg(10000)->Unit(benchmark::kMillisecond);

// The record pass alone: listed records -> owned keys (reading, copying,
// releasing each record). The records it consumes are copied untimed.
void BM_CollectKeyRecords(benchmark::State& state) {
  const std::string text = pellarin::bench::list_records_json(static_cast<std::size_t>(state.range(0)));
  const auto output = atproto::parse_list_records_output(text);
  if (!output) {
    state.SkipWithError("the answer does not read");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto records = output->records;
    state.ResumeTiming();
    auto keys = pellarin::vell_tarvo::collect_key_records(std::move(records));
    if (!keys) {
      state.SkipWithError("the records do not read");
      break;
    }
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectKeyRecords)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
