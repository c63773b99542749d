// The desktop window bridge beside the loopback TCP listener, in one run:
// GET /health and a 1 MiB body PUT through Desktop::ServeHTTP and over a
// keep-alive connection to the same server; and the "live" stream fan-out
// (10 streams at 1,000 events/s: publish-to-send p50/p99 and drops) beside
// 10 /ws live loops over the same bus.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "api/desktop.h"
#include "api/own_server.h"
#include "api/server.h"
#include "api/web.h"
#include "auth/backoff.h"
#include "httpd/server.h"
#include "store/store.h"
#include "fanout.h"

using namespace orim;
using bench::Publish1000;
using bench::Recorder;
using bench::Report;

namespace {

// All benchmarks here share one Fixture, which holds a store, an API server on it, the desktop
// bridge made from that server and a loopback listener in front of the same server. The request
// benchmarks come in pairs: Window hands a request to the bridge in process, while Conn sends the
// same method, target and body over a socket. The fan-out benchmarks publish on the store's bus
// and collect latencies, one through Page objects served by the bridge and the other through the
// shared live loop. Streams have to be subscribed before publishing starts and joined before their
// latencies are read.
struct Fixture {
  std::string dir;
  // Declared before the server, the bridge and the listener, so it is destroyed after them; the
  // server works on a plain pointer to it.
  std::unique_ptr<store::Store> db;
  api::testing::OwnServer s;
  std::shared_ptr<api::Desktop> d;
  std::unique_ptr<httpd::Server> http;
  uint16_t port = 0;
  std::string chunk = std::string(1 << 20, 'c');

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("orim-desktop-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/data");
    db = std::move(*store::Store::Open(base::Context(), dir + "/orim.db"));
    config::Config cfg;
    cfg.DataDir = dir + "/data";
    s = api::testing::ForStore(cfg, db.get());
    s->EnableDesktopHandoff(std::make_shared<auth::Handoff>());
    // The 2 MiB limit leaves room for the 1 MiB chunk. A body that cannot be read answers 413,
    // which the benchmarks report as an error.
    s->Register("PUT /api/bench/chunk", api::Access::kPublic,
                [](httpd::Request& r, httpd::ResponseWriter& w) {
                  auto b = r.ReadBody();
                  api::writeJSON(w, b ? 200 : 413, json::Obj{{"size", static_cast<int64_t>(b ? b->size() : 0)}});
                },
                httpd::RouteOptions{.max_body = 2 << 20});
    // The callbacks accept window "1" and hand out "t", the same values Window puts in its
    // headers; change them together.
    d = s->DesktopHandler([](const std::string& w) { return w == "1"; }, [](const std::string&) { return std::string("t"); });
    (void)Window("GET", "/api/desktop/handoff", "");
    httpd::Router router;
    (void)router.Handle("/", s->Handler());
    http = std::make_unique<httpd::Server>(std::move(router));
    // Port 0 lets the system choose a free port, and the chosen one is kept for Conn.
    port = http->ListenTCP("127.0.0.1", 0)->port;
  }
  ~Fixture() {
    http->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    std::filesystem::remove_all(dir);
  }
  int Window(const std::string& method, const std::string& target, const std::string& body) const {
    httpd::InProcessRequest r;
    r.method = method;
    r.target = target;
    r.headers.Set(api::kWindowIDHeader, "1");
    r.headers.Set("Origin", api::kShellOrigin);
    r.headers.Set(api::kWindowTokenHeader, "t");
    r.body = body;
    return httpd::ServeInProcess(d->Handler(), std::move(r)).status;
  }
};

// Built on the first call and kept until the program exits, so state left by one benchmark is seen
// by the next.
Fixture& F() {
  static Fixture f;
  return f;
}

// One keep-alive connection to the listener.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Conn() { ::close(fd_); }
  // The status of one request's answer.
  int Do(const std::string& method, const std::string& target, const std::string& body) {
    // HTTP/1.1 keeps the connection open unless told otherwise, so the next call can reuse the
    // socket.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    // send may take only part of a large body, so the loop goes on from off. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    for (size_t off = 0; off < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
    std::string in;
    char buf[65536];
    size_t head = std::string::npos, want = 0;
    while (true) {
      if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
        const size_t cl = in.find("Content-Length: ");
        // The header name with its colon and space is 16 characters long. With the blank line
        // found at 100 and a length of 15, want is 100 + 4 + 15 = 119. A match beyond head, or
        // none at all, counts as an empty body.
        want = head + 4 + (cl < head ? std::stoul(in.substr(cl + 16)) : 0);
      }
      // The whole answer is read before returning, otherwise its rest would be taken for the start
      // of the next one.
      if (head != std::string::npos && in.size() >= want) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A closed or failed connection gives status 0, which callers treat as not 200.
      if (n <= 0) return 0;
      in.append(buf, static_cast<size_t>(n));
    }
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
    return std::stoi(in.substr(9, 3));
  }

 private:
  int fd_ = -1;
};

void BM_HealthDesktop(benchmark::State& state) {
  for (auto _ : state) {
    if (F().Window("GET", "/health", "") != 200) state.SkipWithError("not 200");
  }
}
BENCHMARK(BM_HealthDesktop);

void BM_HealthTCP(benchmark::State& state) {
  // Connecting happens outside the loop, so the handshake is not timed.
  Conn c(F().port);
  for (auto _ : state) {
    if (c.Do("GET", "/health", "") != 200) state.SkipWithError("not 200");
  }
}
BENCHMARK(BM_HealthTCP);

void BM_ChunkDesktop(benchmark::State& state) {
  for (auto _ : state) {
    if (F().Window("PUT", "/api/bench/chunk", F().chunk) != 200) state.SkipWithError("not 200");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_ChunkDesktop);

void BM_ChunkTCP(benchmark::State& state) {
  Conn c(F().port);
  for (auto _ : state) {
    if (c.Do("PUT", "/api/bench/chunk", F().chunk) != 200) state.SkipWithError("not 200");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_ChunkTCP);

// A page that takes every message at once and notes when each event came.
class Page : public api::StreamConn {
 public:
  Page() { std::tie(ctx_, cancel_) = base::Context().WithCancel(); }
  Result<void> Close() override {
    cancel_.Cancel();
    std::lock_guard lock(mu_);
    // Set under the lock that Receive waits with, so the wakeup cannot slip in between its test
    // and its sleep.
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  base::Context Ctx() override { return ctx_; }
  // The page has nothing to say, so this blocks until Close and then reports an error.
  Result<std::string> Receive() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Error("closed");
  }
  Result<void> Send(std::string_view msg) override { return TrySend(msg); }
  Result<void> TrySend(std::string_view msg) override {
    const int64_t t = bench::SentAt(msg);
    if (t < 0) return Ok();
    // Taken before the lock, so waiting for the lock does not add to the latency.
    const int64_t now = bench::SteadyNow();
    std::lock_guard lock(mu_);
    lat.push_back(now - t);
    return Ok();
  }
  // Written under mu_ while the stream runs; the benchmark reads it without the lock, which holds
  // only after the stream's thread is joined.
  std::vector<int64_t> lat;

 private:
  base::Context ctx_;
  base::Canceller cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

void BM_LiveStreamFanout(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<Page>> pages;
    std::vector<std::thread> streams;
    for (int i = 0; i < n; i++) {
      pages.push_back(std::make_unique<Page>());
      // The thread gets the page's own address, which stays valid when the vector of pointers
      // grows.
      streams.emplace_back([p = pages.back().get()] { F().d->ServeStream("live", "1", *p); });
    }
    // Events published before every stream has subscribed would be missed and counted as drops.
    while (F().d->OpenStreams() < static_cast<size_t>(n) || F().db->Bus.Subscribers() < static_cast<size_t>(n)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Publish1000(F().db->Bus);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Closing comes before joining, because a pending Receive returns only once its page is
    // closed.
    for (auto& p : pages) (void)p->Close();
    for (auto& t : streams) t.join();
    std::vector<int64_t> all;
    for (auto& p : pages) all.insert(all.end(), p->lat.begin(), p->lat.end());
    // Ten streams should see 10,000 events in all; 9,990 latencies would be reported as 10 drops.
    Report(state, std::move(all), int64_t{1000} * n);
  }
}
// One iteration already publishes for about a second. Most of that is sleeping, so wall time is
// reported rather than CPU time.
BENCHMARK(BM_LiveStreamFanout)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WSLoopFanout(benchmark::State& state) {
  for (auto _ : state) {
    bench::LoopFanout(state, F().db->Bus, static_cast<int>(state.range(0)));
  }
}
BENCHMARK(BM_WSLoopFanout)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
