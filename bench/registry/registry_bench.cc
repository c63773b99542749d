// Cost of reading settings through the registry, which reads the store on
// every call (no cache): every key, the two proxy keys that each outbound
// request loads, one key, and the masked view, over a database holding a
// realistic set of stored values and secrets.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../common/bench_store.h"
#include "json/json.h"
#include "registry/registry.h"
#include "store/store.h"

namespace {

using namespace orim;

struct Fixture : benchcommon::BenchStore {
  std::unique_ptr<registry::Registry> reg;

  Fixture() : BenchStore("registry") {
    cfg.MaxTasks = 3;
    cfg.Night = "00:00-08:00";
    cfg.TZ = "Asia/Tehran";
    cfg.Wiki = dir + "/wiki";
    reg = registry::New(cfg, st.get());
    // What an owner's database typically holds: a dozen plain values, two
    // bot tokens and the account's refresh token, a proxy with a password,
    // three connectors with headers and env, and two extra variables.
    auto changes = json::ParseJSON(R"json({
      "max_tasks": 4, "night": "01:00-07:00", "owner.name": "Ann", "owner.timezone": "Europe/Berlin",
      "update.auto": true, "media.voice_replies": true, "media.daily_budget": 500,
      "guardrails.ask": ["Bash(git push*)"], "tools.rtk.enabled": false,
      "wiki.path": "/srv/wiki", "kelmo.account": {"display": "Ann", "plan": "pro"},
      "bridges.telegram.enabled": true, "bridges.telegram.owner_id": 123456789,
      "bridges.telegram.token": "123456789:AAEhBOweik6ad9r_QXMENQjcrGbqCr4K-ZqQ",
      "bridges.bale.token": "987654321:BBBhBOweik6ad9r_QXMENQjcrGbqCr4K-ZqQ",
      "kelmo.refresh_token": "rt_8f1c2b7d9e0a4c6b8d2f1e3a5c7b9d0e",
      "network.proxy": "http://ann:pr0xy-pass@proxy.example:3128",
      "network.no_proxy": "localhost,127.0.0.1,::1,.corp,10.0.0.0/8",
      "claude.extra_env": {"HTTP_TIMEOUT": "30", "NPM_TOKEN": "npm_0123456789abcdef"},
      "mcp.servers": {
        "github": {"url": "https://mcp.github.example/", "enabled": true,
                   "headers": {"Authorization": "Bearer ghp_0123456789abcdefghij"}},
        "files": {"command": "npx", "args": ["-y", "files-mcp"], "env": {"ROOT": "/srv"}},
        "search": {"url": "https://search.example/mcp", "headers": {"X-Key": "sk-abcdefghijkl"}}
      }})json");
    if (!changes || !reg->Update(ctx, *changes->IfObj())) std::abort();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_ValuesEveryKey(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto v = f.reg->Values(f.ctx);
    if (!v) state.SkipWithError(v.error().What().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValuesEveryKey);

void BM_ValuesProxyKeys(benchmark::State& state) {
  Fixture& f = F();
  const std::vector<std::string> keys = {"network.proxy", "network.no_proxy"};
  for (auto _ : state) {
    auto v = f.reg->Values(f.ctx, keys);
    if (!v) state.SkipWithError(v.error().What().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValuesProxyKeys);

void BM_ValueOnePlainKey(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto v = f.reg->Value(f.ctx, "max_tasks");
    if (!v) state.SkipWithError(v.error().What().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValueOnePlainKey);

void BM_GetEveryKeyMasked(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto v = f.reg->Get(f.ctx);
    if (!v) state.SkipWithError(v.error().What().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetEveryKeyMasked);

}  // namespace

BENCHMARK_MAIN();
