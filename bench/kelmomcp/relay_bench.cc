// The relay beside a client that talks to the upstream straight: time to
// the first byte of an event stream, and the rate of a 64 MiB stream. The
// upstream is the program's own HTTP server behind TLS on 127.0.0.1; both
// clients keep their connections warm between iterations.
//
//   build/bench/kelmomcp/kelmomcp_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "fakes/httpserver/server.h"
#include "httpd/server.h"
#include "kelmomcp/kelmomcp.h"
#include "outbound/outbound.h"

namespace {

using namespace orim;

constexpr std::string_view kSecret = "bench-secret";
constexpr int64_t kStreamBytes = int64_t{64} << 20;

// Two paths lead to one upstream: direct calls it over TLS, while via_relay calls relay_srv over
// plain HTTP, whose handler is the relay, which calls the upstream over TLS with its own client.
struct Setup {
  fakes::TestCert cert = fakes::TestCert::Make();
  std::unique_ptr<httpd::Server> upstream, relay_srv;
  std::shared_ptr<kelmomcp::Relay> relay;
  std::string direct_url, relay_url;
  outbound::Client direct, via_relay;

  // The order matters: each server listens on port 0 and gets its port from the system, so a URL
  // can be built only after its listener is up. The upstream comes first because NewRelay takes
  // direct_url.
  Setup() {
    httpd::Router up;
    (void)up.Handle("/mcp", [](httpd::Request& req, httpd::ResponseWriter& w) {
      (void)req.ReadBody();
      w.Header().Set("Content-Type", "text/event-stream");
      if (!w.WriteHeader(200)) return;
      // The method picks the answer: GET streams kStreamBytes for BM_Stream, and any other method
      // gets one short event, which BM_FirstByte uses.
      if (req.method == "GET") {
        // GET: the long stream.
        const std::string chunk(32 << 10, 'x');
        // 64 MiB in chunks of 32 KiB is exactly 2,048 writes. BM_Stream demands an exact total, so
        // kStreamBytes must stay a multiple of the chunk size, or the last chunk would overshoot
        // it.
        for (int64_t sent = 0; sent < kStreamBytes; sent += static_cast<int64_t>(chunk.size())) {
          if (!w.Write(chunk)) return;
        }
        return;
      }
      (void)w.Write("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
    });
    upstream = std::make_unique<httpd::Server>(std::move(up));
    auto ub = upstream->ListenTLS("127.0.0.1", 0, {.cert_file = cert.cert, .key_file = cert.key});
    direct_url = "https://127.0.0.1:" + std::to_string(ub->port) + "/mcp";

    auto client = kelmomcp::NewClient(nullptr);
    // The upstream's certificate is made for this run, so the relay's client is given it as its CA
    // file; the benchmark clients get the same below.
    client->TLS = outbound::TLSConfig{.CAFile = cert.cert, .CAPem = ""};
    relay = kelmomcp::NewRelay(
        direct_url,
        std::make_shared<kelmomcp::KeyFunc>([](const base::Context&) { return std::optional<std::string>("key"); }),
        [](const std::string& s) { return s == kSecret; }, nullptr, client, nullptr, [](std::string_view) {});
    // Accepts any resource, so this step cannot turn the local upstream away.
    relay->checkResource = [](std::string_view) -> Result<void> { return Ok(); };
    httpd::Router rr;
    (void)rr.Handle("/mcp/kelmo", relay->Handler(), {.max_body = 8 << 20, .blocking = true});
    relay_srv = std::make_unique<httpd::Server>(std::move(rr));
    auto rb = relay_srv->ListenTCP("127.0.0.1", 0);
    relay_url = "http://127.0.0.1:" + std::to_string(rb->port) + "/mcp/kelmo";

    outbound::Options o;
    o.Timeout = std::chrono::seconds(60);
    // Twice the stream, 128 MiB, so the response cap does not cut off the 64 MiB body.
    o.MaxResponse = kStreamBytes * 2;
    o.TLS = outbound::TLSConfig{.CAFile = cert.cert, .CAPem = ""};
    direct = outbound::New(o);
    via_relay = outbound::New(o);
  }
  ~Setup() {
    // The relay's server stops first because it is a client of the upstream. The certificate files
    // go last, after both servers are down.
    relay_srv->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    upstream->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    cert.Remove();
  }
};

Setup& S() {
  static Setup s;
  return s;
}

// Both paths send the same headers and body, so the two requests differ in nothing but the URL.
outbound::Request Req(bool relay, std::string method) {
  outbound::Request r;
  r.Method = std::move(method);
  r.URL = relay ? S().relay_url : S().direct_url;
  outbound::HeaderSet(r.Header, "X-Orim-Agent-Task", std::string(kSecret));
  outbound::HeaderSet(r.Header, "Content-Type", "application/json");
  if (r.Method == "POST") r.Body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})";
  return r;
}

// Time from sending a tool call to the first byte of its event stream.
void BM_FirstByte(benchmark::State& state) {
  const bool relay = state.range(0) == 1;
  // A reference to the shared client, not a copy, so connections opened in one iteration are there
  // for the next.
  const auto& c = relay ? S().via_relay : S().direct;
  char buf[4096];
  for (auto _ : state) {
    auto resp = c.Do(base::Context(), Req(relay, "POST"));
    if (!resp || resp->StatusCode != 200) {
      state.SkipWithError("request failed");
      return;
    }
    // The timed part ends with this first read, which returns whatever has arrived, up to 4,096
    // bytes.
    auto n = resp->Body.Read(buf);
    benchmark::DoNotOptimize(n);
    // The rest of the body is read with the clock stopped, until an error or a zero-length read,
    // so that the response is finished before the next request.
    state.PauseTiming();
    while (true) {
      auto m = resp->Body.Read(buf);
      if (!m || *m == 0) break;
    }
    state.ResumeTiming();
  }
  state.SetLabel(relay ? "relay" : "direct");
}
BENCHMARK(BM_FirstByte)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The rate of a 64 MiB stream.
void BM_Stream(benchmark::State& state) {
  const bool relay = state.range(0) == 1;
  const auto& c = relay ? S().via_relay : S().direct;
  std::string buf(64 << 10, '\0');
  for (auto _ : state) {
    auto resp = c.Do(base::Context(), Req(relay, "GET"));
    if (!resp || resp->StatusCode != 200) {
      state.SkipWithError("request failed");
      return;
    }
    int64_t got = 0;
    while (true) {
      auto m = resp->Body.Read(std::span<char>(buf.data(), buf.size()));
      if (!m || *m == 0) break;
      got += static_cast<int64_t>(*m);
    }
    // The read loop ends the same way on an error and at the end of the stream; the byte count
    // tells them apart, so a stream cut short is not reported as a fast one.
    if (got != kStreamBytes) {
      state.SkipWithError("short stream");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
  state.SetLabel(relay ? "relay" : "direct");
}
// The servers work on threads of their own, so the rate is taken from wall time and not from this
// thread's CPU time.
BENCHMARK(BM_Stream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
