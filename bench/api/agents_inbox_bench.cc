// GET /api/agents with 100 sub-agents and GET /api/inbox with 1,000 open
// entries beside GET /health of the same server, served in process through
// the whole guard chain, the core and the domain services; and the same
// two routes of a second server whose 50 sub-agents each have their
// knowledge folder with a work list (open.md), as scaffolding leaves them
// once work is under way. Each reports its p99 in milliseconds as a
// counter (targets: /api/agents with 50 agents under 10 ms, /api/inbox
// under 5 ms). The inbox list is kept between requests while nothing is
// committed; BM_InboxAfterCommit reads it afresh each time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

constexpr int kEntries = 1000;

// A sub-agent's work list with a status line and items in every state.
std::string OpenList(const std::string& name) {
  return "# " + name + "\n\nworking through the week's reports\n\n## در حال انجام\n\n- [ ] draft the summary\n"
         "  due: 2027-01-05\n\n## منتظر\n\n- [ ] numbers from finance\n\n## برنامه\n\n- [ ] review last month\n"
         "- [ ] plan the next one\n\n## انجام شد\n\n- [x] collect the sources\n";
}

struct World {
  std::string dir;
  base::Context ctx;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<bench::DomainServer> server;
  api::Server* api = nullptr;

  World(int agents, bool folders) {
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
    for (int i = 0; i < agents; ++i) {
      const std::string n = std::to_string(i);
      (void)st->AddAgent(ctx, store::NewAgent{.Slug = "agent-" + n, .Name = "Agent " + n, .Status = "active"});
      if (!folders) continue;
      const std::string folder = cfg.Wiki + "/Agent/Agents/agent-" + n;
      std::filesystem::create_directories(folder);
      std::ofstream(folder + "/open.md") << OpenList("Agent " + n);
      std::ofstream(folder + "/index.md") << "# Agent " << n << "\n";
      std::ofstream(folder + "/log.md") << "# Agent " << n << ": log\n";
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

World& bare() {
  static World w(100, false);
  return w;
}

World& scaffolded() {
  static World w(50, true);
  return w;
}

// One GET of the target per iteration; the answer's size and the p99 of
// the iterations as counters.
void BM_Get(benchmark::State& state, World& (*world)(), const std::string& target) {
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
// The inbox read afresh: a commit (of a setting nothing here reads) comes
// before each request, with the clock stopped, so nothing kept holds.
void BM_InboxAfterCommit(benchmark::State& state) {
  World& w = bare();
  size_t bytes = 0;
  int64_t tick = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    (void)w.st->SetSettings(w.ctx, {{"bench.tick", json::Value(++tick)}});
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    bytes = w.Get("/api/inbox");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (bytes == 0) state.SkipWithError("the route did not answer 200");
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_InboxAfterCommit)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Get, health, bare, std::string("/health"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, agents100, bare, std::string("/api/agents"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, inbox1000, bare, std::string("/api/inbox"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, agents50_folders, scaffolded, std::string("/api/agents"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, inbox1000_folders, scaffolded, std::string("/api/inbox"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
