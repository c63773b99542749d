// Cron matching over a year of minutes beside the bare minute loop; a tick
// over 1,000 schedule rules of which 10 match beside 1,000 that match
// nothing; event handling with 100 pattern rules.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fakes/clocks.h"
#include "rules/engine.h"

namespace orim::rules {
namespace {

namespace fs = std::filesystem;

// A port that creates tasks in memory and finds no agents.
class NullAPI : public API {
 public:
  int64_t next = 1;
  Result<store::InboxItem> AddAlert(const base::Context&, int64_t, const std::string&, const std::string&,
                                    const json::Value&) override {
    return store::InboxItem{};
  }
  Result<store::Task> CreateTask(const base::Context&, const std::string&, const std::string&, bool,
                                 std::optional<int64_t>, const std::string&) override {
    store::Task t;
    t.ID = next++;
    return t;
  }
  Result<std::optional<store::Agent>> FindAgent(const base::Context&, const std::string&) override {
    return std::optional<store::Agent>();
  }
  Result<std::optional<TaskInfo>> GetTask(const base::Context&, int64_t) override {
    return std::optional<TaskInfo>();
  }
  Result<std::vector<store::Task>> ListTasks(const base::Context&, int64_t) override {
    return std::vector<store::Task>{};
  }
  Result<store::Message> Notify(const base::Context&, const std::string&, std::optional<int64_t>) override {
    return store::Message{};
  }
  std::string OwnerName(const base::Context&) override { return "the owner"; }
  Result<CheckResult> RunCheck(const base::Context&, const std::string&, Seconds) override { return CheckResult{}; }
  Result<json::Obj> SendToGroup(const base::Context&, const std::string&, const std::string&,
                                const std::optional<std::string>&) override {
    return json::Obj{};
  }
};

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/rules-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
};

constexpr double kT0 = 1741003200.0;  // 2025-03-03 12:00 UTC

void BM_CronMatchYear(benchmark::State& state) {
  Cron c = *ParseCron("*/5 9-17 * * 1-5");
  WallTime start = WallMinute(nullptr, kT0);
  for (auto _ : state) {
    int64_t hits = 0;
    for (int m = 0; m < 525600; ++m) hits += c.Match(start + std::chrono::minutes(m));
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * 525600);
}
BENCHMARK(BM_CronMatchYear)->Unit(benchmark::kMillisecond);

void BM_MinuteLoopYear(benchmark::State& state) {
  WallTime start = WallMinute(nullptr, kT0);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int m = 0; m < 525600; ++m) {
      WallTime t = start + std::chrono::minutes(m);
      benchmark::DoNotOptimize(t);
      sum += t.time_since_epoch().count() & 1;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 525600);
}
BENCHMARK(BM_MinuteLoopYear)->Unit(benchmark::kMillisecond);

// 1,000 schedule rules; `matching` of them fire every minute.
void BM_Tick(benchmark::State& state) {
  const int matching = static_cast<int>(state.range(0));
  Dir dir;
  std::string rules = dir.path + "/rules.json";
  {
    json::List list;
    for (int i = 0; i < 1000; ++i) {
      list.emplace_back(json::Obj{{"id", "r" + std::to_string(i)},
                                  {"kind", "schedule"},
                                  {"cron", i < matching ? "* * * * *" : "0 0 1 1 *"},
                                  {"prompt", "p"}});
    }
    std::ofstream(rules) << *json::PyDumps(json::Value(list), false);
  }
  NullAPI api;
  fakes::ManualClocks clocks(kT0);
  Engine e(rules, dir.path + "/state.json", nullptr, &api, [](std::string_view) {}, &clocks);
  base::Context ctx;
  e.Reload(ctx);
  for (auto _ : state) {
    clocks.Advance(std::chrono::seconds(60));
    benchmark::DoNotOptimize(e.Tick(ctx));
  }
}
BENCHMARK(BM_Tick)->Arg(10)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_OnEvent100Patterns(benchmark::State& state) {
  Dir dir;
  std::string rules = dir.path + "/rules.json";
  {
    json::List list;
    for (int i = 0; i < 100; ++i) {
      list.emplace_back(json::Obj{
          {"id", "e" + std::to_string(i)},
          {"kind", "event"},
          {"on", "message"},
          {"prompt", "p"},
          {"match", json::Obj{{"message.text", json::Obj{{"regex", "(?i)urgent-" + std::to_string(i) + "\\b"}}}}}});
    }
    std::ofstream(rules) << *json::PyDumps(json::Value(list), false);
  }
  NullAPI api;
  fakes::ManualClocks clocks(kT0);
  Engine e(rules, dir.path + "/state.json", nullptr, &api, [](std::string_view) {}, &clocks);
  base::Context ctx;
  e.Reload(ctx);
  json::Value ev = json::Obj{
      {"type", "message"},
      {"message", json::Obj{{"task_id", 5}, {"role", "user"},
                            {"text", "a routine status line from the build server, nothing to act on here"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(e.OnEvent(ctx, ev));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnEvent100Patterns);

}  // namespace
}  // namespace orim::rules
BENCHMARK_MAIN();
