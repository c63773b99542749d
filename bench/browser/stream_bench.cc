// The live-view stream against the scripted DevTools fake, which answers
// each acknowledgement with the next 50 KB frame: frames per second and the
// frame-to-Send latency (p50, p99) with a no-op Send, beside the bare loop
// of the same frames and acknowledgements over one Beast WebSocket; and the
// CPU time of a stream over a static page for 10 s.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "browser/browser.h"
#include "fakes/devtools/devtools.h"

namespace {

using namespace orim;
constexpr size_t kFrameBytes = 50 * 1024;
constexpr int64_t kFrames = 2000;

double CPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_StreamFrames(benchmark::State& state) {
  std::vector<double> lat_us;
  int64_t total = 0;
  for (auto _ : state) {
    fakes::FakeDevTools f;
    f.StreamFrames(kFrames, kFrameBytes);
    auto [ctx, cancel] = base::Context().WithCancel();
    std::vector<base::Clock::time_point> got;
    got.reserve(kFrames);
    browser::Send send = [&, c = cancel](const base::Context&, const json::Obj& ev) -> Result<void> {
      if (ev.Val("type").Str() != "frame") return Ok();
      got.push_back(base::Clock::now());
      if (static_cast<int64_t>(got.size()) == kFrames) c();
      return Ok();
    };
    (void)browser::StreamWith(ctx, f.Base(), "P", {}, send, nullptr);
    auto sent = f.FrameTimes();
    for (size_t i = 0; i < got.size() && i < sent.size(); ++i) {
      lat_us.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
    }
    total += static_cast<int64_t>(got.size());
  }
  std::sort(lat_us.begin(), lat_us.end());
  if (!lat_us.empty()) {
    state.counters["p50_us"] = lat_us[lat_us.size() / 2];
    state.counters["p99_us"] = lat_us[lat_us.size() * 99 / 100];
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same frames and acknowledgements, read and written by hand over one
// synchronous Beast WebSocket.
void BM_BareLoop(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  int64_t total = 0;
  for (auto _ : state) {
    fakes::FakeDevTools f;
    f.StreamFrames(kFrames, kFrameBytes);
    asio::io_context io;
    asio::ip::tcp::resolver r(io);
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(f.Port())));
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.read_message_max(browser::kMaxMessage);
    ws.handshake("127.0.0.1", "/devtools/page/P");
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"id":1,"method":"Page.startScreencast","params":{}})")));
    int64_t id = 1, frames = 0;
    beast::flat_buffer buf;
    while (frames < kFrames) {
      buf.clear();
      ws.read(buf);
      auto v = json::ParseJSON(beast::buffers_to_string(buf.data()));
      if (!v || (*v)["method"].Str() != "Page.screencastFrame") continue;
      ++frames;
      const std::string ack = fmt::format(R"({{"id":{},"method":"Page.screencastFrameAck","params":{{"sessionId":{}}}}})",
                                          ++id, (*v)["params"]["sessionId"].Int().value_or(0));
      ws.write(asio::buffer(ack));
    }
    beast::get_lowest_layer(ws).close();
    total += frames;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A static page: no screencast frames, so the fallback poller takes a
// screenshot every 2 s. CPU seconds of the whole process over 10 s.
void BM_StaticPageCPU(benchmark::State& state) {
  for (auto _ : state) {
    fakes::FakeDevTools f;
    fakes::CDPAnswer shot;
    shot.result = json::Obj{{"data", std::string(kFrameBytes, 'A')}};
    f.On("Page.captureScreenshot", shot);
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
    browser::Send send = [](const base::Context&, const json::Obj&) -> Result<void> { return Ok(); };
    const double cpu0 = CPUSeconds();
    (void)browser::StreamWith(ctx, f.Base(), "P", {}, send, nullptr);
    state.counters["cpu_s"] = CPUSeconds() - cpu0;
  }
}
BENCHMARK(BM_StaticPageCPU)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
