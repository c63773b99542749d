// The instruments' cost: one request's counting (two clock reads and the
// histogram's two atomic adds) from one thread and from four at once on the
// same cells, beside the two clock reads alone; and the text of a whole
// scrape with every cell of a server-sized request histogram observed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "metrics/metrics.h"

namespace {

using orim::metrics::Family;
using orim::metrics::Kind;

// As the API's: 34 groups by six status classes.
Family& Requests() {
  static Family* f = [] {
    orim::metrics::Label groups{"group", {}};
    for (int i = 0; i < 33; ++i) groups.values.push_back("Group" + std::to_string(i) + "Routes");
    groups.values.emplace_back("other");
    return new Family(Kind::kHistogram, "bench_request_duration_seconds", "Requests.",
                      {groups, {"code", orim::metrics::StatusClasses()}});
  }();
  return *f;
}

void BM_ClockReads(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(BM_ClockReads)->Threads(1)->Threads(4);

void BM_CountRequest(benchmark::State& state) {
  Family& f = Requests();
  const size_t cell = f.Cell({0, 1});
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f.Observe(cell, std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(BM_CountRequest)->Threads(1)->Threads(4);

void BM_ScrapeText(benchmark::State& state) {
  Family& f = Requests();
  for (size_t c = 0; c < f.Cells(); ++c) f.Observe(c, std::chrono::microseconds(300));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(64 * 1024);
    orim::metrics::WriteAll(out, state.range(0) ? orim::metrics::Format::kOpenMetrics : orim::metrics::Format::kText);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
