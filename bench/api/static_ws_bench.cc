// The static UI and the event websocket, in process: a 304 revalidation and
// a cached gzip hit beside /health of the same server, and /ws fan-out (50
// live loops at 1,000 events/s: publish-to-send latency and drops) beside
// 50 bare bus subscribers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "api/own_server.h"
#include "api/server.h"
#include "api/web.h"
#include "bus/bus.h"
#include "httpd/server.h"
#include "fanout.h"

using namespace orim;
using bench::Publish1000;
using bench::Recorder;
using bench::Report;

namespace {

// Builds one temporary UI directory and one server over it, then times requests handed straight to
// the server's handler, with no socket between. The request benchmarks share that fixture through
// F(), so whatever the server keeps from one request is there for the next. The fan-out benchmarks
// leave it alone and make a new bus in each iteration.
struct Fixture {
  std::string dir;
  api::testing::OwnServer s;
  std::string etag;
  Fixture() {
    // The process ID in the name keeps two runs at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("orim-static-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/assets");
    std::ofstream(dir + "/index.html") << "<!doctype html><html dir=\"rtl\"></html>";
    std::string js;
    // For i = 3 this adds `export const a3 = 21;`. 2,000 such lines make a body that is long and
    // repetitive, so gzip has something to shrink.
    for (int i = 0; i < 2000; i++) js += "export const a" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    std::ofstream(dir + "/assets/app-1.js") << js;
    config::Config cfg;
    cfg.UIDir = dir;
    s = api::testing::ForStore(cfg, nullptr);  // serves its own GET /health
    // The tag comes from a real answer, so the files and the server must exist by now. It is
    // copied into a string of its own because the response is a temporary.
    etag = std::string(Do("/index.html", {}).headers.Get("ETag"));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  // Headers are taken by value: a benchmark can pass the same prepared set in each iteration, and
  // the move below empties just this call's copy.
  httpd::InProcessResponse Do(const std::string& target, httpd::Headers h) const {
    httpd::InProcessRequest r;
    r.target = target;
    r.headers = std::move(h);
    r.headers.Set("Host", "127.0.0.1:8790");
    r.peer.kind = httpd::Peer::Kind::kTCP;
    r.peer.address = "127.0.0.1";
    return httpd::ServeInProcess(s->Handler(), std::move(r));
  }
};

// Built on the first call and destroyed at process exit, which also removes the directory.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Health(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(F().Do("/health", {}).status);
}
BENCHMARK(BM_Health);

void BM_Static304(benchmark::State& state) {
  httpd::Headers h;
  // Reading the tag here also makes sure the fixture is built before the timed loop starts.
  h.Set("If-None-Match", F().etag);
  for (auto _ : state) {
    // A full 200 answer would be a different cost, so any status but 304 turns the result into an
    // error.
    if (F().Do("/index.html", h).status != 304) state.SkipWithError("not 304");
  }
}
BENCHMARK(BM_Static304);

void BM_StaticGzipHit(benchmark::State& state) {
  httpd::Headers h;
  h.Set("Accept-Encoding", "gzip");
  for (auto _ : state) {
    if (F().Do("/assets/app-1.js", h).headers.Get("Content-Encoding") != "gzip") state.SkipWithError("not gzip");
  }
}
BENCHMARK(BM_StaticGzipHit);

void BM_WSFanout(benchmark::State& state) {
  for (auto _ : state) {
    bus::Bus b;
    bench::LoopFanout(state, b, static_cast<int>(state.range(0)));
  }
}
BENCHMARK(BM_WSFanout)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BusFanout(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bus::Bus b;
    // One slot per reader, all made before the first thread starts. Each thread appends to its own
    // slot alone, so the samples need no lock.
    std::vector<std::vector<int64_t>> lat(static_cast<size_t>(n));
    std::vector<std::shared_ptr<bus::Subscription>> subs;
    std::vector<std::thread> readers;
    auto [ctx, cancel] = base::Context().WithCancel();
    for (int i = 0; i < n; i++) {
      // Subscribing on this thread, ahead of the publishing below, means no reader can miss the
      // first events by starting late.
      subs.push_back(b.Subscribe());
      // The index is captured by value because the loop goes on changing it while the thread runs.
      readers.emplace_back([&, i, c = ctx] {
        while (auto ev = subs[static_cast<size_t>(i)]->C.Recv(c)) {
          // The send time travels inside the event, so a reader need not match events to
          // publishes; a dropped event is simply a missing sample.
          lat[static_cast<size_t>(i)].push_back(bench::SteadyNow() - bench::SentAt(ev->JSON()));
        }
      });
    }
    Publish1000(b);
    // Gives the readers a moment to take what is still queued before the cancellation ends their
    // Recv loops.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Cancel();
    // The slots may be merged only after every reader has ended.
    for (auto& t : readers) t.join();
    std::vector<int64_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    // With n = 50 the expected total is 50,000 events, passed beside the samples that really
    // arrived.
    Report(state, std::move(all), int64_t{1000} * n);
  }
}
BENCHMARK(BM_BusFanout)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
