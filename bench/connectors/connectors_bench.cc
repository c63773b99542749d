// A warm connector access token from 1 and 16 threads, beside the three
// reads it is made of done bare (the servers setting, the token row and
// the decryption of the token set).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "connectors/oauth.h"
#include "registry/registry.h"
#include "store/store.h"

namespace {

using namespace orim;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::string dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  connectors::OAuth oauth;
  base::Context ctx;

  Fixture() {
    char tmpl[] = "/tmp/orim-connectors-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto opened = store::Store::Open(ctx, dir + "/orim-agent.db");
    if (!opened) std::abort();
    st = std::move(*opened);
    config::Config cfg;
    cfg.Layout = "system";
    cfg.DataDir = dir;
    cfg.KeyFile = dir + "/secret.key";
    cfg.ConfigPath = dir + "/orim-agent.toml";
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
    if (oauth.AccessToken(ctx, "r", false, false).value_or("") != "at") std::abort();
  }
  ~Fixture() {
    (void)st->Close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

double P99(std::vector<double>& ns) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

template <class Body>
void Measure(benchmark::State& state, Body body) {
  std::vector<double> lat;
  lat.reserve(1 << 18);
  for (auto _ : state) {
    auto t0 = Clock::now();
    body();
    lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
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
