// What the live fan-out benchmarks share: events that carry their publish
// time ("t", steady-clock ticks), a live connection that notes each event's
// latency, 1,000 events at 1 ms steps, and the p50/p99/drops counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/web.h"
#include "bus/bus.h"

namespace orim::bench {

// The publish time an event carries; -1 for a message without one.
inline int64_t SentAt(std::string_view data) {
  const size_t at = data.find("\"t\":");
  return at == std::string_view::npos ? -1 : std::stoll(std::string(data.substr(at + 4)));
}

inline int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// A connection that notes when each event reached it.
class Recorder : public api::liveConn {
 public:
  Result<void> Ping(const base::Context&) override { return Ok(); }
  Result<Message> Read() override { return Message{}; }
  Result<void> Send(const base::Context&, std::string_view data) override {
    const int64_t now = SteadyNow();
    std::lock_guard lock(mu);
    lat.push_back(now - SentAt(data));
    return Ok();
  }
  std::mutex mu;
  std::vector<int64_t> lat;
};

inline void Report(benchmark::State& state, std::vector<int64_t> all, int64_t expected) {
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  state.counters["drops"] = static_cast<double>(expected - static_cast<int64_t>(all.size()));
}

inline void Publish1000(bus::Bus& b) {
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    (void)b.Publish(json::Obj{{"type", "step"}, {"t", SteadyNow()}});
  }
}

// n live loops (the /ws loop, no pings) on the bus while 1,000 events go
// out; their latencies reported.
inline void LoopFanout(benchmark::State& state, bus::Bus& b, int n) {
  std::vector<std::unique_ptr<Recorder>> conns;
  std::vector<std::shared_ptr<bus::Subscription>> subs;
  std::vector<std::thread> loops;
  auto [ctx, cancel] = base::Context().WithCancel();
  auto [never, keep] = base::Context().WithCancel();
  for (int i = 0; i < n; i++) {
    conns.push_back(std::make_unique<Recorder>());
    subs.push_back(b.Subscribe());
    loops.emplace_back([&, i, c = ctx, r = never] { api::liveLoop(c, *conns[i], r, *subs[i], nullptr); });
  }
  Publish1000(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the last events land
  cancel.Cancel();
  for (auto& t : loops) t.join();
  std::vector<int64_t> all;
  for (auto& c : conns) all.insert(all.end(), c->lat.begin(), c->lat.end());
  Report(state, std::move(all), int64_t{1000} * n);
}

}  // namespace orim::bench
