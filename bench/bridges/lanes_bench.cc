// Owner messages through a whole bridge into a real core, beside the same
// core calls made directly. One Telegram bridge in forum mode polls the
// fake Bot API, which serves N updates spread over M forum topics (one lane
// each, so M lanes run at once); every message reaches the core through
// CoreAdapter::Chat, into the main chat. The clock runs from the bridge's
// Run (its first poll answers every update) until the store has published
// the last of the N messages. The bridge's saved state goes into the same
// store through the manager's StateCache, as it does in the daemon (or, in
// the cases marked mem, only into memory). Beside it, on a fresh core of its own, M
// threads make the same N CoreAdapter::Chat calls, N/M each. Both arms use
// the core tests' fixture (store, registry, runner, core).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "bridges/telegram.h"
#include "bridges/fixture.h"
#include "core/core_fixture.h"
#include "fakes/botapi/botapi.h"

namespace {

using namespace orim;
using Clock = std::chrono::steady_clock;

constexpr int64_t kOwner = 7;
constexpr int64_t kForum = -1001;

// The core fixture outside a test: SetUp on construction, TearDown on
// destruction.
class CoreRig : public core::testing::CoreTest {
 public:
  CoreRig() {
    SetUp();
    if (!core_) return;
    // The main chat is made with its opening message, which is not counted.
    auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
    if (!chat) return;
    before_ = UserMessages();
    while (sub_->C.TryRecv()) {
    }
    ad.C = {&core_->Env(), &core_->Chats(), &core_->Tasks(), &core_->Files(), &core_->Voice()};
  }
  ~CoreRig() override {
    if (st_) TearDown();
  }
  bool Ready() const { return core_ != nullptr && ad.C.Chats != nullptr; }
  void TestBody() override {}
  // The owner messages the main chat got since the rig was made.
  size_t Added() { return UserMessages() - before_; }
  // Waits until n messages were published since the subscription began
  // (the store checked after every quiet 20 ms, should the bus have dropped
  // some). False after 60 s.
  bool WaitMessages(size_t n) {
    size_t seen = 0;
    first = Clock::time_point{};
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      auto ev = sub_->C.RecvFor(ctx_, std::chrono::milliseconds(20));
      if (ev) {
        if (ev->Type() != "message") continue;
        if (seen == 0) first = Clock::now();
        if (++seen >= n) return true;
        continue;
      }
      if (Added() >= n) return true;
    }
    return false;
  }

  store::Store* Store() const { return st_.get(); }

  bridges::CoreAdapter ad;
  Clock::time_point first{};  // when WaitMessages saw the first message

 private:
  size_t UserMessages() {
    auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
    return chat ? Msgs(chat->ID, "user").size() : 0;
  }
  size_t before_ = 0;
};

std::string Text(int i, int lane) { return "message " + std::to_string(i) + " in topic " + std::to_string(lane); }

// An owner message in a topic of the forum group.
json::Obj Update(int i, int lane) {
  json::Obj m{{"message_id", i + 1},
              {"date", 1000},
              {"chat", json::Obj{{"id", kForum}, {"type", "supergroup"}, {"is_forum", true}}},
              {"from", json::Obj{{"id", kOwner}, {"is_bot", false}, {"first_name", "Sara"}}},
              {"message_thread_id", lane + 2},
              {"is_topic_message", true},
              {"text", Text(i, lane)}};
  return json::Obj{{"message", m}};
}

// A host whose saved states go to the store through the manager's cache.
class StoreHost : public bridges::testing::RecordingHost {
 public:
  explicit StoreHost(store::Store* st) { cache.Store = st; }
  void SaveState(const std::string& name, const json::Value& value) override {
    saves.fetch_add(1);
    cache.SaveState(name, value);
  }
  std::string State(const std::string& name) override { return cache.State(name); }
  bridges::StateCache cache;
  std::atomic<int> saves{0};
};

// Seconds for the bridge to carry n updates over m topics into the core
// (and in firstS until the first of them was published, in polls the
// getUpdates calls it made meanwhile); negative on failure (why in err).
// With toStore the saved state goes to the rig's store. In saves the states
// the bridge saved meanwhile.
double ThroughBridge(int n, int m, bool toStore, std::string& err, double& firstS, double& polls,
                     double& saves) {
  CoreRig rig;
  if (!rig.Ready()) {
    err = "core fixture failed";
    return -1;
  }
  fakes::FakeBotAPI api;
  bridges::testing::RecordingHost mem;
  StoreHost stored(rig.Store());
  bridges::testing::RecordingHost& host = toStore ? stored : mem;
  host.endpoint = api.Base();
  host.core = &rig.ad;
  auto t = bridges::NewTelegram(&host, "telegram");
  t->b.Core = &rig.ad;
  t->b.Logf = [](std::string_view) {};
  bridges::Config c;
  c.Enabled = true;
  c.Token = api.Token();
  c.OwnerID = kOwner;
  c.ChatID = kForum;
  base::Context ctx;
  if (!t->Start(ctx, c)) {
    err = "start failed";
    return -1;
  }
  for (int i = 0; i < n; ++i) api.Inject(Update(i, i % m));
  auto [run, cancel] = base::Context::Background().WithCancel();
  const auto t0 = Clock::now();
  std::thread runner([&t, run = run] { (void)t->Run(run); });
  const bool all = rig.WaitMessages(static_cast<size_t>(n));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rig.first != Clock::time_point{}) firstS = std::chrono::duration<double>(rig.first - t0).count();
  polls = static_cast<double>(api.Count("getUpdates"));
  saves = static_cast<double>(toStore ? stored.saves.load() : static_cast<int>(mem.Saves()));
  cancel.Cancel();
  runner.join();
  t->Stop(ctx);
  if (!all || rig.Added() != static_cast<size_t>(n)) {
    err = "the core got " + std::to_string(rig.Added()) + " messages";
    return -1;
  }
  return s;
}

// Seconds for m threads to make the same n adapter calls directly.
double Direct(int n, int m, std::string& err) {
  CoreRig rig;
  if (!rig.Ready()) {
    err = "core fixture failed";
    return -1;
  }
  base::Context ctx;
  std::atomic<int> failed{0};
  std::vector<std::thread> lanes;
  const auto t0 = Clock::now();
  for (int lane = 0; lane < m; ++lane) {
    lanes.emplace_back([&, lane] {
      for (int i = lane; i < n; i += m) {
        if (auto r = rig.ad.Chat(ctx, Text(i, lane), std::nullopt); !r) {
          if (failed.fetch_add(1) == 0) fprintf(stderr, "direct: %s\n", r.error().What().c_str());
        }
      }
    });
  }
  for (auto& th : lanes) th.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load() != 0 || rig.Added() != static_cast<size_t>(n)) {
    err = "a direct call failed (" + std::to_string(failed.load()) + " failed, " +
          std::to_string(rig.Added()) + " stored)";
    return -1;
  }
  return s;
}

void BM_UpdatesThroughLanes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const bool toStore = state.range(2) != 0;
  double bridge = 0;
  double direct = 0;
  double first = 0;
  double polls = 0;
  double saves = 0;
  int k = 0;
  for (auto _ : state) {
    std::string err;
    // Alternate which arm goes first, so that neither always meets a
    // warmer machine.
    double b = 0;
    double d = 0;
    double f = 0;
    double p = 0;
    double sv = 0;
    if (k++ % 2 == 0) {
      b = ThroughBridge(n, m, toStore, err, f, p, sv);
      if (b >= 0) d = Direct(n, m, err);
    } else {
      d = Direct(n, m, err);
      if (d >= 0) b = ThroughBridge(n, m, toStore, err, f, p, sv);
    }
    if (b < 0 || d < 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    bridge += b;
    direct += d;
    first += f;
    polls += p;
    saves += sv;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["bridge_ms"] = 1000 * bridge / iters;
  state.counters["direct_ms"] = 1000 * direct / iters;
  state.counters["first_ms"] = 1000 * first / iters;  // from Run to the first message in the store
  state.counters["polls"] = polls / iters;             // getUpdates calls until the last message
  state.counters["saves"] = saves / iters;            // states saved until the last message
  state.counters["ratio"] = bridge / direct;  // target: <= 1.5
}
// The third argument: 1 when the saved state goes to the store, 0 when it
// stays in memory.
BENCHMARK(BM_UpdatesThroughLanes)
    ->ArgNames({"", "", "store"})
    ->Args({1000, 50, 1})
    ->Args({1000, 50, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
// The smoke run's small case.
BENCHMARK(BM_UpdatesThroughLanes)->ArgNames({"", "", "store"})->Args({100, 10, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
