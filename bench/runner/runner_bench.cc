// Cost of one scheduling pass over a long queue that can start nothing:
// 10,000 queued tasks of a paused sub-agent. Beside it, the bare read of
// the same queued list, so that the walk's own share shows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_runner.h"

namespace {

using namespace orim;

struct Fixture : benchrunner::BenchRunner {
  Fixture()
      : BenchRunner([](config::Config& cfg) {
          cfg.KeyFile = cfg.DataDir + "/secret.key";
          cfg.ConfigPath = cfg.DataDir + "/orim-agent.toml";
          cfg.ClaudeBin = "/bin/true";  // an engine is found; nothing starts anyway
          cfg.MaxTasks = 3;
          cfg.Night = "00:00-08:00";
        }) {
    if (!reg->Update(ctx, json::Obj{{"kelmo.refresh_token", "rt-bench"}})) std::abort();
    auto agent = st->AddAgent(ctx, store::NewAgent{.Slug = "held", .Name = "Held", .Status = "paused"});
    if (!agent) std::abort();
    auto filled = st->Do(ctx, [&](const base::Context& tx) -> Result<void> {
      for (int i = 0; i < 10000; ++i) {
        store::NewTask t;
        t.Prompt = "queued work " + std::to_string(i);
        t.Title = t.Prompt;
        t.AgentID = agent->ID;
        TRY(st->AddTask(tx, t));
      }
      return Ok();
    });
    if (!filled) std::abort();
    r.Getenv = [](const std::string& name) { return name == "PATH" ? std::string("/usr/bin:/bin") : std::string(); };
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ScheduleHeldQueue(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto r = runner::RunnerAccess::schedule(f.r, f.ctx);
    if (!r) state.SkipWithError(r.error().What().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ScheduleHeldQueue)->Unit(benchmark::kMillisecond);

void BM_ReadQueuedList(benchmark::State& state) {
  auto& f = F();
  store::TaskFilter filter;
  filter.Status = "queued";
  filter.Limit = 10000;
  for (auto _ : state) {
    auto ts = f.st->Tasks(f.ctx, filter);
    if (!ts || ts->size() != 10000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(ts);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReadQueuedList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
