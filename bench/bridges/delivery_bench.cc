// The time from a store event of the agent's reply to the fake Bot API's
// answer of the sendMessage it causes: the whole of one event's delivery in
// the owner's private chat (decode, render, the HTTP call), with its p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bridges/telegram.h"
#include "bridges/fixture.h"
#include "fakes/botapi/botapi.h"

namespace {

using namespace orim;

// Starts a Telegram bridge against a fake Bot API and a stub core, hands it reply events by
// calling OnEvent directly, and times each call. The stub names task 1 as the agent's chat and the
// events carry that same task_id, which ties the replies to the chat. A second thread runs the
// bridge's loop meanwhile, and it has to end before the bridge is stopped.
class ChatCore : public bridges::testing::FakeCore {
 public:
  Result<store::Task> ChatTask(const base::Context&, bridges::AgentID) override {
    store::Task t;
    t.ID = 1;
    t.Kind = "chat";
    return t;
  }
  // No other tasks exist, so the chat is the one task the bridge can learn of from this core.
  Result<std::vector<store::Task>> ListTasks(const base::Context&, int) override {
    return std::vector<store::Task>{};
  }
};

void BM_StoreMessageToSendMessage(benchmark::State& state) {
  fakes::FakeBotAPI api;
  ChatCore core;
  bridges::testing::RecordingHost host;
  host.endpoint = api.Base();
  host.core = &core;
  auto t = bridges::NewTelegram(&host, "telegram");
  // Discards log lines, so that writing them is not part of the measured time.
  t->b.Logf = [](std::string_view) {};
  bridges::Config c;
  c.Enabled = true;
  c.Token = api.Token();
  c.OwnerID = 7;
  base::Context ctx;
  if (!t->Start(ctx, c)) {
    // No thread has been started yet, so returning here leaves nothing to join.
    state.SkipWithError("start failed");
    return;
  }
  auto [run, cancel] = base::Context::Background().WithCancel();
  std::thread runner([&t, run = run] { (void)t->Run(run); });
  // The first poll shows that the loop is up, which keeps its startup out of the first samples.
  if (!api.WaitCount("getUpdates", 1)) state.SkipWithError("no poll");

  // Encoded once, ahead of the loop: the samples include decoding the event but not making its
  // JSON.
  const std::string body = json::Marshal(json::Value(json::Obj{
                                             {"message", json::Obj{{"task_id", 1},
                                                                   {"role", "assistant"},
                                                                   {"text", "**Done**: the report is in `out/`."},
                                                                   {"notify", 0}}}}))
                               .value();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    t->OnEvent(ctx, bus::Event("message", body));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Each sample ends when OnEvent returns, so the sends must match the samples one to one: 2,000
  // events need exactly 2,000 calls. A lost or split reply fails the run.
  if (api.Count("sendMessage") != ms.size()) state.SkipWithError("not every reply was sent");
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With 2,000 sorted samples p50 is index 1,000 and p99 index 1,980. The min keeps the index
    // inside the array.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  // Cancelling lets Run return. The join must follow, since the thread uses t by reference and
  // destroying a joinable std::thread ends the process.
  cancel.Cancel();
  runner.join();
  t->Stop(ctx);
}
BENCHMARK(BM_StoreMessageToSendMessage)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
