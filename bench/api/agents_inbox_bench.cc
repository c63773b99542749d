// GET /api/agents with 100 sub-agents and GET /api/inbox with 1,000 open
// entries beside GET /health of the same server, served in process through
// the whole guard chain, the core and the domain services. Each reports
// its p99 in milliseconds as a counter (target: under 10 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../common/domain_server.h"
#include "api/server.h"
#include "httpd/server.h"
#include "inprocess.h"
#include "registry/registry.h"
#include "store/store.h"

using namespace orim;

namespace {

constexpr int kAgents = 100;
constexpr int kEntries = 1000;

struct World {
  std::string dir;
  base::Context ctx;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<bench::DomainServer> server;
  api::Server* api = nullptr;

  World() {
    char tmpl[] = "/tmp/orim-agentsbench-XXXXXX";
    dir = mkdtemp(tmpl);
    config::Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.KeyFile = dir + "/data/key";
    cfg.FilesDir = dir + "/data/files";
    cfg.TZ = "UTC";
    cfg.Wiki = dir + "/workspace";
    std::filesystem::create_directories(cfg.Wiki + "/Agent");
    (void)config::EnsureDataDir(cfg.DataDir);
    st = std::move(*store::Store::Open(ctx, cfg.DataDir + "/orim-agent.db"));
    reg = registry::New(cfg, st.get());
    server = std::make_unique<bench::DomainServer>(cfg, st.get(), reg.get());
    api = server->api.get();
    for (int i = 0; i < kAgents; ++i) {
      const std::string n = std::to_string(i);
      (void)st->AddAgent(ctx, store::NewAgent{.Slug = "agent-" + n, .Name = "Agent " + n, .Status = "active"});
    }
    for (int i = 0; i < kEntries; ++i) {
      store::NewInboxItem it;
      it.Kind = i % 3 == 0 ? "review" : i % 3 == 1 ? "alert" : "followup";
      it.Title = "entry " + std::to_string(i);
      it.Body = "something to look at";
      (void)st->AddInboxItem(ctx, it);
    }
  }
  ~World() {
    server.reset();
    reg.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }

  size_t Get(const std::string& target) {
    return bench::GetInProcess(api->Handler(), target);
  }
};

World& world() {
  static World w;
  return w;
}

// One GET of the target per iteration; the answer's size and the p99 of
// the iterations as counters.
void BM_Get(benchmark::State& state, const std::string& target) {
  World& w = world();
  size_t bytes = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = w.Get(target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (bytes == 0) state.SkipWithError("the route did not answer 200");
  std::sort(ms.begin(), ms.end());
  state.counters["bytes"] = static_cast<double>(bytes);
  if (!ms.empty()) state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK_CAPTURE(BM_Get, health, std::string("/health"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, agents100, std::string("/api/agents"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, inbox1000, std::string("/api/inbox"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
