// Publishing on the bus with five subscribers, one of which never reads
// (its queue stays full, so every publish also drops its oldest event).
// With four live readers a publish should cost at most about three times
// the same publish without reader threads: the publisher wakes no reader
// itself (the bus's waker does, only for readers asleep on an empty queue).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bus/bus.h"

namespace {

using orim::json::List;
using orim::json::Obj;

Obj StepEvent(int i) {
  return Obj{
      {"type", "step"},
      {"task_id", 4211},
      {"step", Obj{{"id", 90000 + i},
                   {"kind", "assistant"},
                   {"created_at", 1718000000.25 + i},
                   {"payload", Obj{{"type", "assistant"},
                                   {"content", List{Obj{{"type", "text"},
                                                        {"text", "Running the parser tests now."}},
                                                    Obj{{"type", "tool_use"},
                                                        {"name", "Bash"},
                                                        {"input", Obj{{"command", "go test ./..."}}}}}}}}}},
  };
}

void BM_PublishFiveSubscribersOneIdle(benchmark::State& state) {
  orim::bus::Bus bus;
  auto idle = bus.Subscribe();
  std::vector<std::shared_ptr<orim::bus::Subscription>> subs;
  std::atomic<int64_t> received{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    subs.push_back(bus.Subscribe());
    readers.emplace_back([sub = subs.back(), &received](std::stop_token st) {
      auto ctx = orim::base::Context::FromStopToken(st);
      while (sub->C.Recv(ctx)) received.fetch_add(1, std::memory_order_relaxed);
    });
  }
  const Obj ev = StepEvent(1);
  for (auto _ : state) {
    auto r = bus.Publish(ev);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  readers.clear();  // stop and join
  state.counters["idle_queue"] = static_cast<double>(idle->C.Size());
  state.counters["delivered"] = static_cast<double>(received.load());
}
BENCHMARK(BM_PublishFiveSubscribersOneIdle)->UseRealTime();

// The same without reader threads: five full queues, no wake-ups.
void BM_PublishFiveIdleSubscribers(benchmark::State& state) {
  orim::bus::Bus bus;
  std::vector<std::shared_ptr<orim::bus::Subscription>> subs;
  for (int i = 0; i < 5; ++i) subs.push_back(bus.Subscribe());
  const Obj ev = StepEvent(1);
  for (auto _ : state) {
    auto r = bus.Publish(ev);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishFiveIdleSubscribers);

void BM_PublishNoSubscribers(benchmark::State& state) {
  orim::bus::Bus bus;
  const Obj ev = StepEvent(1);
  for (auto _ : state) {
    auto r = bus.Publish(ev);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishNoSubscribers);

}  // namespace

BENCHMARK_MAIN();
