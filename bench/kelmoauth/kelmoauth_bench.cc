// Token cache speed: a warm LLMToken from 1 and 16 threads beside a plain
// mutex-guarded map lookup, and the tail latency of LLMToken callers while
// another resource's refresh waits 200 ms in the fake service.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "../common/bench_store.h"
#include "fakes/kelmo/kelmo.h"
#include "kelmoauth/manager.h"
#include "registry/registry.h"
#include "store/store.h"

namespace {

using namespace orim;
using Clock = std::chrono::steady_clock;
using benchcommon::P99;

struct Fixture : benchcommon::BenchStore {
  std::unique_ptr<registry::Registry> reg;
  fakes::FakeKelmo fake;
  std::unique_ptr<kelmoauth::Manager> m;

  Fixture() : BenchStore("kelmo") {
    reg = registry::New(cfg, st.get());
    m = std::make_unique<kelmoauth::Manager>(reg.get());
    m->Getenv = fake.Env();
    m->Logf = [](std::string_view) {};
    auto s = m->Start(ctx, false);
    if (!s) std::abort();
    if (!m->Paste(ctx, fake.PasteText(fake.Approve(s->AuthorizeURL)))) std::abort();
    if (!m->Confirm(ctx, true)) std::abort();
    if (!m->LLMToken(ctx)) std::abort();
  }
  ~Fixture() { m.reset(); }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_LLMTokenWarm(benchmark::State& state) {
  Fixture& f = F();
  std::vector<double> lat;
  lat.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto t = f.m->LLMToken(f.ctx);
    lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(t);
  }
  state.counters["p99_ns"] = benchmark::Counter(P99(lat), benchmark::Counter::kAvgThreads);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LLMTokenWarm)->Threads(1)->Threads(16)->UseRealTime();

std::mutex g_mu;
std::map<std::string, std::string> g_map{{"https://api.example\0llm", "token"}, {"https://api.example\0", "t2"}};

void BM_MutexMapLookup(benchmark::State& state) {
  const std::string key = std::string("https://api.example") + '\0' + "llm";
  std::vector<double> lat;
  lat.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string v;
    {
      std::lock_guard l(g_mu);
      auto it = g_map.find(key);
      if (it != g_map.end()) v = it->second;
    }
    lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(v);
  }
  state.counters["p99_ns"] = benchmark::Counter(P99(lat), benchmark::Counter::kAvgThreads);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MutexMapLookup)->Threads(1)->Threads(16)->UseRealTime();

// While thread 0 keeps refreshing the API token (each refresh held 200 ms
// by the fake), the others ask for the warm LLM token: the one token lock
// makes them wait for the refresh.
void BM_LLMTokenDuringSlowRefresh(benchmark::State& state) {
  Fixture& f = F();
  if (state.thread_index() == 0) {
    fakes::KelmoAnswer slow;
    slow.delay = std::chrono::milliseconds(200);
    slow.passthrough = true;
    f.fake.Always("POST /oauth/token", slow);
  }
  std::vector<double> lat;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (state.thread_index() == 0) {
      f.m->Forget(f.m->Origins().API);
      auto t = f.m->APIToken(f.ctx);
      benchmark::DoNotOptimize(t);
      // The LLM token of the same origin went with the Forget: put it back
      // so the other threads measure the wait, not their own refresh.
      auto l = f.m->LLMToken(f.ctx);
      benchmark::DoNotOptimize(l);
    } else {
      // Ask for the token as fast as possible through one refresh's time.
      while (Clock::now() - t0 < std::chrono::milliseconds(250)) {
        auto c0 = Clock::now();
        auto t = f.m->LLMToken(f.ctx);
        benchmark::DoNotOptimize(t);
        lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - c0).count());
      }
    }
  }
  if (state.thread_index() != 0) {
    state.counters["p99_ms"] = benchmark::Counter(P99(lat) / 1e6, benchmark::Counter::kAvgThreads);
    state.counters["max_ms"] =
        benchmark::Counter(lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()) / 1e6, benchmark::Counter::kAvgThreads);
  }
  if (state.thread_index() == 0) f.fake.Clear("POST /oauth/token");
}
BENCHMARK(BM_LLMTokenDuringSlowRefresh)->Threads(4)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
