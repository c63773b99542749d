// A warm connector access token from 1 and 16 threads, beside the three
// reads it is made of done bare (the servers setting, the token row and
// the decryption of the token set).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "../common/bench_store.h"
#include "connectors/oauth.h"
#include "registry/registry.h"
#include "store/store.h"

namespace {

using namespace orim;
using Clock = std::chrono::steady_clock;
using benchcommon::P99;

// The BenchStore base is built first, so the store and cfg exist when the registry is made over
// them; on destruction the members would go before the base closes the store.
struct Fixture : benchcommon::BenchStore {
  std::unique_ptr<registry::Registry> reg;
  connectors::OAuth oauth;

  Fixture() : BenchStore("connectors") {
    reg = registry::New(cfg, st.get());
    auto change = json::ParseJSON(R"({"mcp.servers":{"r":{"type":"http","url":"https://mcp.example/mcp","auth":"oauth"}}})");
    if (!change || !reg->Update(ctx, *change->IfObj())) std::abort();
    store::NewOAuthToken t;
    t.Name = "r";
    t.URL = "https://mcp.example/mcp";
    t.ExpiresAt = 4e9;
    auto sealed = reg->Secrets->Encrypt(
        ctx, json::Obj{{"access_token", "at"}, {"refresh_token", "rt"}, {"token_type", "Bearer"}, {"scope", nullptr}});
    if (!sealed) std::abort();
    t.Tokens = *sealed;
    if (!st->SetOAuthToken(ctx, t)) std::abort();
    oauth.Store = st.get();
    oauth.Reg = reg.get();
    oauth.Logf = [](std::string_view) {};
    // One call before any timing proves the setup: an error becomes "" through value_or, so it
    // aborts just as a wrong token does.
    if (oauth.AccessToken(ctx, "r", false, false).value_or("") != "at") std::abort();
  }
};

// Made on the first call, which a static local lets only one thread do, then shared by both
// benchmarks and all their threads. The pointer is never deleted, so no destructor runs at exit.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

template <class Body>
void Measure(benchmark::State& state, Body body) {
  std::vector<double> lat;
  // Room for 262,144 samples up front, so up to that many the vector never reallocates in the
  // loop. Each thread has its own vector and needs no lock.
  lat.reserve(1 << 18);
  for (auto _ : state) {
    auto t0 = Clock::now();
    body();
    lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  // Counters are summed over the threads; kAvgThreads divides again, so with 16 threads this is
  // the mean of 16 separate p99 values, not the p99 of all samples pooled. The rate below stays a
  // sum over the threads.
  state.counters["p99_ns"] = benchmark::Counter(P99(lat), benchmark::Counter::kAvgThreads);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AccessTokenWarm(benchmark::State& state) {
  Fixture& f = F();
  Measure(state, [&] {
    auto t = f.oauth.AccessToken(f.ctx, "r", false, false);
    benchmark::DoNotOptimize(t);
  });
}
BENCHMARK(BM_AccessTokenWarm)->Threads(1)->Threads(16)->UseRealTime();

void BM_BareReads(benchmark::State& state) {
  Fixture& f = F();
  Measure(state, [&] {
    auto v = f.reg->Value(f.ctx, "mcp.servers");
    auto row = f.st->OAuthToken(f.ctx, "r");
    // Two checks: the read worked, and it found a row.
    if (row && *row) {
      auto set = f.reg->Secrets->Decrypt(f.ctx, (*row)->Tokens);
      benchmark::DoNotOptimize(set);
    }
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_BareReads)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
