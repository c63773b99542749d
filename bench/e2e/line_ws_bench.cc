// Line to websocket: the fake engine, run by a live chat of a running
// `serve` (signed in against the fake account service), writes tool-result
// step lines stamped with CLOCK_MONOTONIC at 10, 100 and 1,000 lines/s; this
// program reads /ws and takes, per line, the time from the write to the
// step's websocket message. Beside it, in the same run, the same payloads
// at the same rates through a bare pipe and through a bare Boost.Beast
// websocket on loopback. Prints p50, p99 and max per path and rate.
// Goal: p99 under 2 ms on the serve path. Figures measured here are in
// bench/e2e/README.md.
//
//   build/bench/e2e/e2e_line_ws_bench [divisor]   (divisor shortens every phase)
//
// ORIM_LINEWS_BIN names another build of orim-agent-e2e to run (a baseline
// built elsewhere, for a side-by-side run); ORIM_LINEWS_WRAP, a command put
// before it (words split at spaces: a profiler, say). ORIM_LINEWS_SHORT_CLIENT=1
// has the reading ends (the /ws client, the bare paths' readers) ask for the
// short slice (base/latency.h), so that on a loaded machine their own
// wake-ups are not what the figures measure; the writers stay as they are.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/latency.h"
#include "e2e_bench.h"
#include "json/json.h"
#include "signed_serve.h"

using namespace orim;
using namespace orim::e2ebench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

struct Phase {
  int rate;
  int count;
};

// The engine's step line, byte for byte as the fake engine writes it.
std::string Line(int rate, int64_t ns) {
  return R"({"type": "user", "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "tu_1", )"
         R"("is_error": false, "content": "stamp )" +
         std::to_string(rate) + " " + std::to_string(ns) + R"("}]}, "session_id": "bench-session"})";
}

// Latencies in microseconds per rate.
struct Samples {
  std::mutex mu;
  std::map<int, std::vector<double>> us;
  // Notes the stamp found in text (received at now_ns); false when none.
  bool Note(std::string_view text, int64_t now_ns) {
    const size_t at = text.find("stamp ");
    if (at == std::string_view::npos) return false;
    int rate = 0;
    int64_t ns = 0;
    if (std::sscanf(std::string(text.substr(at + 6, 40)).c_str(), "%d %" SCNd64, &rate, &ns) != 2) return false;
    std::lock_guard lock(mu);
    us[rate].push_back(static_cast<double>(now_ns - ns) / 1000.0);
    return true;
  }
};

// The reading ends' slice, as ORIM_LINEWS_SHORT_CLIENT asks.
void ClientSlice() {
  const char* v = std::getenv("ORIM_LINEWS_SHORT_CLIENT");
  if (v != nullptr && *v != 0 && *v != '0') (void)base::ShortSlice();
}

// Writes the phases' lines at their rates; write(line) sends one.
template <class Write>
void Pace(const std::vector<Phase>& phases, Write write) {
  for (const auto& p : phases) {
    const int64_t step = 1'000'000'000LL / p.rate;
    int64_t due = MonoNS();
    for (int i = 0; i < p.count; ++i) {
      due += step;
      if (int64_t left = due - MonoNS(); left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
      write(Line(p.rate, MonoNS()));
    }
  }
}

void BarePipe(const std::vector<Phase>& phases, Samples& s) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::exit(1);
  std::thread reader([&] {
    ClientSlice();
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(p[0], chunk, sizeof chunk);
      if (n <= 0) break;
      const int64_t now = MonoNS();
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        s.Note(std::string_view(buf).substr(0, nl), now);
        buf.erase(0, nl + 1);
      }
    }
  });
  Pace(phases, [&](std::string line) {
    line += '\n';
    if (::write(p[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
  });
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
}

void BareBeast(const std::vector<Phase>& phases, Samples& s) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acc(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  std::thread server([&] {
    websocket::stream<beast::tcp_stream> ws(acc.accept());
    ws.accept();
    ws.text(true);
    Pace(phases, [&](const std::string& line) { ws.write(asio::buffer(line)); });
    ws.close(websocket::close_code::normal);
  });
  asio::io_context cioc;
  websocket::stream<beast::tcp_stream> c(cioc);
  beast::get_lowest_layer(c).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  c.handshake("127.0.0.1:" + std::to_string(port), "/");
  for (;;) {
    beast::flat_buffer b;
    beast::error_code ec;
    c.read(b, ec);
    if (ec) break;
    const int64_t now = MonoNS();
    s.Note(beast::buffers_to_string(b.data()), now);
  }
  server.join();
}

// ---- the serve path

bool ThroughServe(const std::vector<Phase>& phases, Samples& s, const std::string& dir) {
  // The fake engine: a stamped turn after the first input line, then a
  // closing text the reader stops at.
  json::List turn;
  for (const auto& p : phases) turn.push_back(json::Obj{{"stamped", json::Obj{{"rate", p.rate}, {"count", p.count}}}});
  turn.push_back(json::Obj{{"text", "bench done"}});
  turn.push_back(json::Obj{{"result", json::Obj{}}});
  json::Value scenario = json::Obj{{"start", json::List{json::Obj{{"init", "bench-session"}}}},
                                   {"turn", json::List{json::Value(std::move(turn))}}};
  SignedServe srv;
  std::vector<std::string> wrap;
  if (const char* w = std::getenv("ORIM_LINEWS_WRAP")) {
    std::string word;
    for (const char* c = w;; ++c) {
      if (*c == ' ' || *c == 0) {
        if (!word.empty()) wrap.push_back(std::move(word));
        word.clear();
        if (*c == 0) break;
      } else {
        word += *c;
      }
    }
  }
  const char* bin = std::getenv("ORIM_LINEWS_BIN");
  if (!StartSignedServe(srv, dir, scenario, wrap, {}, bin && *bin ? bin : ORIM_AGENT_E2E_BIN)) return false;
  fakes::LineProc& serve = *srv.proc;
  const daemon::Instance& in = srv.in;
  auto dump = [&] { srv.Dump(); };

  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                              static_cast<uint16_t>(in.APIPort)));
  beast::error_code ec;
  ws.handshake("127.0.0.1:" + std::to_string(in.APIPort), "/ws", ec);
  if (ec) {
    std::fprintf(stderr, "/ws: %s\n", ec.message().c_str());
    return false;
  }
  // A watchdog ends the read loop when the run does not finish in time.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const int64_t until = MonoNS() + 180'000'000'000LL;
    while (!done && MonoNS() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      std::fprintf(stderr, "the run did not finish within 180 s\n");
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    }
  });
  const std::string api = "http://127.0.0.1:" + std::to_string(in.APIPort);
  const double cpu0 = CPUms(serve.Pid());
  Reply posted = Call("", api, "POST", "/api/chat", R"({"text":"bench"})");
  bool finished = false;
  if (posted.status == 200) {
    for (;;) {
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) {
        std::fprintf(stderr, "/ws ended: %s (close code %d)\n", ec.message().c_str(), ws.reason().code);
        break;
      }
      const int64_t now = MonoNS();
      const std::string msg = beast::buffers_to_string(b.data());
      if (msg.starts_with(R"({"type":"step")") && s.Note(msg, now)) continue;
      if (msg.find("bench done") != std::string::npos) {
        finished = true;
        break;
      }
    }
  } else {
    std::fprintf(stderr, "POST /api/chat: %d %s\n", posted.status, posted.body.c_str());
  }
  done = true;
  watchdog.join();
  int lines = 0;
  for (const auto& p : phases) lines += p.count;
  std::printf("serve CPU while the chat ran: %.0f ms, %.0f us a line (the engine's own time not counted)\n",
              CPUms(serve.Pid()) - cpu0, (CPUms(serve.Pid()) - cpu0) * 1000.0 / lines);
  ws.close(websocket::close_code::normal, ec);
  serve.Signal(SIGTERM);
  if (serve.Wait() != 0 || !finished) dump();
  return finished;
}

void Print(const char* path, const std::vector<Phase>& phases, Samples& s) {
  for (const auto& p : phases) {
    const auto& v = s.us[p.rate];
    std::printf("%-16s %5d lines/s  n=%4zu/%-4d  p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", path, p.rate,
                v.size(), p.count, Percentile(v, 50), Percentile(v, 99), Percentile(v, 100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::vector<Phase> phases = {{10, 60 / divisor}, {100, 300 / divisor}, {1000, 3000 / divisor}};
  const std::string dir = TempDir("orim-linews-bench");
  ClientSlice();  // this thread reads /ws and the bare websocket
  Samples serve, pipe, beast;
  const bool ok = ThroughServe(phases, serve, dir);
  BarePipe(phases, pipe);
  BareBeast(phases, beast);
  std::printf("%s\n", LoadLine().c_str());
  Print("serve /ws", phases, serve);
  Print("bare pipe", phases, pipe);
  Print("bare beast ws", phases, beast);
  RemoveAll(dir);
  return ok ? 0 : 1;
}
