// Memory soak: `orim-agent-e2e serve` (signed in, the fake engine answering
// every chat message) driven for a while by chat messages through
// POST /api/chat as the local owner, with a /ws reader open throughout and,
// in a phase of its own, a flood of thousands of connections opened and
// closed (plain requests, requests with a large header, bare connects,
// websocket handshakes, and keep-alive connections that send one request
// with a large header and are then held open, idle, until 30 s after the
// flood). The server's VmRSS, RssAnon, Pss (smaps_rollup),
// threads and descriptors are sampled every second to a CSV; the summary
// gives start, peak, end and the slope over the last quarter. The
// database's size (its pages, read through a read-only connection of this
// program) is sampled beside them (each connection's page cache is bounded
// by it), and at the end SQLite's own count of its heap in the server is
// read with gdb, which tells what of the memory is SQLite's from what is
// not. Figures measured here are in bench/soak/README.md.
//
//   build/bench/soak/orim_soak [--seconds N | --quick] [--rate R] [--flood N]
//       [--concurrency C] [--csv PATH] [--env NAME=VALUE]... [--wrap PROGRAM]...
//       [--bin PATH]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_bench.h"
#include "json/json.h"
#include "signed_serve.h"

using namespace orim;
using namespace orim::e2ebench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

struct Options {
  int seconds = 600;
  double rate = 25;         // chat messages a second (1,500 a minute)
  int flood = 24000;        // connections in the flood
  int concurrency = 2000;   // of them open at once
  std::string csv;
  std::vector<std::string> env, wrap;
  std::string bin = ORIM_AGENT_E2E_BIN;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: orim_soak [--seconds N | --quick] [--rate R] [--flood N] [--concurrency C] [--csv PATH]\n"
               "                 [--env NAME=VALUE]... [--wrap PROGRAM]... [--bin PATH]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--seconds") o.seconds = std::atoi(next().c_str());
    else if (a == "--quick") o.seconds = 120;
    else if (a == "--rate") o.rate = std::atof(next().c_str());
    else if (a == "--flood") o.flood = std::atoi(next().c_str());
    else if (a == "--concurrency") o.concurrency = std::atoi(next().c_str());
    else if (a == "--csv") o.csv = next();
    else if (a == "--env") o.env.push_back(next());
    else if (a == "--wrap") o.wrap.push_back(next());
    else if (a == "--bin") o.bin = next();
    else Usage();
  }
  if (o.seconds < 20 || o.rate <= 0 || o.concurrency < 1) Usage();
  if (o.csv.empty()) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    o.csv = std::string("soak-") + stamp + ".csv";
  }
  return o;
}

// The descriptor limit of this process, and so of the server it starts.
void RaiseNoFile() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ::getrlimit(RLIMIT_NOFILE, &r);
  std::printf("descriptor limit %llu\n", static_cast<unsigned long long>(r.rlim_cur));
}

int CountFDs(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// ---- the flood

enum class Kind { kRequest, kLargeHeader, kBare, kWebSocket, kHeld };
constexpr int kKinds = 5;

struct Slot {
  int fd = -1;
  Kind kind = Kind::kRequest;
  std::string out;
  size_t sent = 0;
  std::string in;
  bool connected = false;
  int64_t since = 0;
};

struct FloodCount {
  std::atomic<int> done{0}, failed{0};
  std::mutex mu;
  std::map<int, int> status;  // status code → count (0: no status line)
};

std::string RequestText(Kind k, int port) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  switch (k) {
    case Kind::kRequest:
      return "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    case Kind::kLargeHeader:
      return "GET /api/status HTTP/1.1\r\n" + host + "X-Soak-Pad: " + std::string(48 << 10, 'p') +
             "\r\nConnection: close\r\n\r\n";
    case Kind::kWebSocket:
      return "GET /ws HTTP/1.1\r\n" + host +
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    case Kind::kHeld:
      return "GET /health HTTP/1.1\r\n" + host + "X-Soak-Pad: " + std::string(48 << 10, 'p') + "\r\n\r\n";
    case Kind::kBare:
      return "";
  }
  return "";
}

void Note(FloodCount& c, const Slot& s, bool ok) {
  if (!ok) {
    c.failed++;
  } else if (s.kind != Kind::kBare) {
    int code = 0;
    if (s.in.size() >= 12 && s.in.starts_with("HTTP/1.")) code = std::atoi(s.in.c_str() + 9);
    std::lock_guard l(c.mu);
    c.status[code]++;
  }
  c.done++;
}

// Whether `in` holds a whole response (header and Content-Length body).
bool WholeResponse(const std::string& in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const size_t at = in.find("Content-Length: ");
  const size_t length = at < end ? static_cast<size_t>(std::atol(in.c_str() + at + 16)) : 0;
  return in.size() >= end + 4 + length;
}

// Opens `total` connections to 127.0.0.1:port, `concurrency` at a time, in
// one poll loop, the kinds in turn. The kHeld ones are kept open in `held`.
void Flood(int port, int total, int concurrency, FloodCount& count, std::vector<int>& held) {
  std::vector<Slot> slots(static_cast<size_t>(concurrency));
  int started = 0, open = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto finish = [&](Slot& s, bool ok) {
    Note(count, s, ok);
    ::close(s.fd);
    s = Slot{};
    --open;
  };
  std::vector<pollfd> pfd;
  std::vector<size_t> index;
  while (started < total || open > 0) {
    for (auto& s : slots) {
      if (s.fd >= 0 || started >= total) continue;
      s.kind = static_cast<Kind>(started % kKinds);
      s.out = RequestText(s.kind, port);
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ++started;
      ++open;
      s.since = MonoNS();
      if (s.fd < 0) {
        finish(s, false);
        continue;
      }
      if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) s.connected = true;
      else if (errno != EINPROGRESS) finish(s, false);
    }
    pfd.clear();
    index.clear();
    const int64_t now = MonoNS();
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.fd < 0) continue;
      if (now - s.since > 60'000'000'000LL) {  // a minute: given up
        finish(s, false);
        continue;
      }
      short ev = !s.connected || s.sent < s.out.size() ? POLLOUT : POLLIN;
      pfd.push_back({s.fd, ev, 0});
      index.push_back(i);
    }
    if (pfd.empty()) continue;
    if (::poll(pfd.data(), pfd.size(), 100) < 0 && errno != EINTR) break;
    for (size_t j = 0; j < pfd.size(); ++j) {
      if (pfd[j].revents == 0) continue;
      Slot& s = slots[index[j]];
      if (!s.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          finish(s, false);
          continue;
        }
        s.connected = true;
        if (s.kind == Kind::kBare) {
          finish(s, true);
          continue;
        }
      }
      if (s.sent < s.out.size()) {
        ssize_t n = ::send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) finish(s, false);
        else if (n > 0) s.sent += static_cast<size_t>(n);
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n > 0) s.in.append(buf, static_cast<size_t>(n));
      // A websocket is done once its handshake answer is in, a held
      // connection once its answer is; the others read to the close.
      if (n > 0 && s.kind == Kind::kHeld && WholeResponse(s.in)) {
        held.push_back(s.fd);
        s.fd = ::dup(s.fd);  // finish closes the copy
        finish(s, true);
      } else if (n <= 0 || (s.kind == Kind::kWebSocket && s.in.find("\r\n\r\n") != std::string::npos)) {
        finish(s, !s.in.empty());
      }
    }
  }
}

// ---- the chat and the /ws reader

void Chat(int port, double rate, const std::atomic<bool>& stop, std::atomic<int>& sent, std::atomic<int>& refused) {
  const std::string api = "http://127.0.0.1:" + std::to_string(port);
  const int64_t step = static_cast<int64_t>(1e9 / rate);
  int64_t due = MonoNS();
  for (int i = 0; !stop; ++i) {
    due += step;
    if (int64_t left = due - MonoNS(); left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    json::Value body = json::Obj{{"text", "soak message " + std::to_string(i)}};
    Reply r = Call("", api, "POST", "/api/chat", *body.MarshalJSON());
    if (r.status == 200) sent++;
    else refused++;
  }
}

void ReadWS(int port, const std::atomic<bool>& stop, std::atomic<int>& messages) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::error_code ec;
  beast::get_lowest_layer(ws).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
  if (ec) {
    std::fprintf(stderr, "/ws: %s\n", ec.message().c_str());
    return;
  }
  while (!stop) {
    beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) {
      if (!stop) std::fprintf(stderr, "/ws ended: %s (close code %d)\n", ec.message().c_str(), ws.reason().code);
      return;
    }
    messages++;
  }
}

// ---- samples

struct Sample {
  double t;
  std::string phase;
  long rss, anon, pss, threads, fds;
  long db;  // KiB of the database as SQLite sees it (its pages, the log's new ones too)
};

// The server's database read from a connection of this program's own (read
// only; each reading is one short read transaction).
class DBSize {
 public:
  explicit DBSize(const std::string& path) : path_(path) {}
  ~DBSize() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  long KiB() {
    if (db_ == nullptr && sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return 0;
    }
    return Pragma("page_count") * Pragma("page_size") / 1024;
  }

 private:
  long Pragma(const char* name) {
    sqlite3_stmt* st = nullptr;
    long v = 0;
    if (sqlite3_prepare_v2(db_, (std::string("PRAGMA ") + name).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = static_cast<long>(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    return v;
  }
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Each of the server's SQLite connections keeps at most 16,000 KiB of pages
// (its cache_size) and never more pages than the database has, so the page
// cache of one connection is bounded by min(database, 16,000 KiB).
constexpr long kCacheKiB = 16000;

// SQLite's own count of its heap in the server (page caches, schemas,
// statements), read with gdb: -1 when that is not possible.
long long SQLiteHeap(pid_t pid, const char* call) {
  if (::access("/usr/bin/gdb", X_OK) != 0) return -1;
  const std::string cmd = "/usr/bin/gdb -p " + std::to_string(pid) + " -batch -ex 'print (long long) " + call +
                          "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long long v = -1;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (line[0] == '$') std::sscanf(std::strchr(line, '=') + 1, "%lld", &v);
  }
  ::pclose(p);
  return v;
}

void CacheShare(const std::vector<Sample>& v, pid_t pid) {
  const Sample& b = v.back();
  const long long used = SQLiteHeap(pid, "sqlite3_memory_used()");
  const long long peak = SQLiteHeap(pid, "sqlite3_memory_highwater(0)");
  std::printf("database %.1f MiB at the end (each connection's page cache at most %.1f MiB of it)",
              static_cast<double>(b.db) / 1024.0, static_cast<double>(std::min(b.db, kCacheKiB)) / 1024.0);
  if (used < 0) {
    std::printf("; SQLite's heap not read (no gdb)\n");
    return;
  }
  const double mib = 1024.0 * 1024.0;
  std::printf("; SQLite's heap %.1f MiB (peak %.1f), anon %.1f MiB: %.1f MiB of it is not SQLite's\n", used / mib,
              peak / mib, static_cast<double>(b.anon) / 1024.0, static_cast<double>(b.anon) / 1024.0 - used / mib);
}

// Least-squares slope (KiB/s) of a field over the samples [from, to).
double Slope(const std::vector<Sample>& v, size_t from, size_t to, long Sample::*field) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = from; i < to && i < v.size(); ++i) {
    const double x = v[i].t, y = static_cast<double>(v[i].*field);
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

void Summary(const std::vector<Sample>& v, long Sample::*field, const char* name) {
  if (v.empty()) return;
  auto mib = [&](const Sample* s) { return s ? static_cast<double>(s->*field) / 1024.0 : 0.0; };
  auto phase_end = [&](const char* phase) -> const Sample* {
    const Sample* last = nullptr;
    for (const auto& s : v) {
      if (s.phase == phase) last = &s;
    }
    return last;
  };
  const Sample* peak = &v[0];
  size_t chat_end = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].*field > peak->*field) peak = &v[i];
    if (v[i].phase == "chat") chat_end = i + 1;
  }
  const size_t skip = std::min<size_t>(5, v.size() - 1);  // the start settles first
  const double per_min = 60.0 / 1024.0;
  std::printf("%-6s start %6.1f MiB (t=%.0f s)  chat phase end %6.1f (slope %+.2f MiB/min)  flood end %6.1f  held end %6.1f"
              "  peak %6.1f (t=%.0f s, %s)  end %6.1f (last-quarter slope %+.2f MiB/min)\n",
              name, mib(&v[skip]), v[skip].t, mib(phase_end("chat")), Slope(v, skip, chat_end, field) * per_min,
              mib(phase_end("flood")), mib(phase_end("held")), mib(peak), peak->t, peak->phase.c_str(), mib(&v.back()),
              Slope(v, v.size() - v.size() / 4, v.size(), field) * per_min);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = Parse(argc, argv);
  RaiseNoFile();
  std::FILE* csv = std::fopen(o.csv.c_str(), "w");
  if (csv == nullptr) {
    std::perror(o.csv.c_str());
    return 1;
  }
  const std::string dir = TempDir("orim-soak");
  json::Value scenario =
      json::Obj{{"start", json::List{json::Obj{{"init", "soak-session"}}}},
                {"turn", json::List{json::List{json::Obj{{"text", "soak reply"}}, json::Obj{{"result", json::Obj{}}}}}}};
  SignedServe srv;
  if (!StartSignedServe(srv, dir, scenario, o.wrap, o.env, o.bin)) {
    RemoveAll(dir);
    return 1;
  }
  const pid_t pid = static_cast<pid_t>(srv.in.PID);
  const int port = srv.in.APIPort;
  std::printf("serve pid %d on port %d; %d s, %.0f chat messages/s, flood of %d connections (%d at once) "
              "from %d s; %s\n",
              pid, port, o.seconds, o.rate, o.flood, o.concurrency, o.seconds * 2 / 5, LoadLine().c_str());
  std::fprintf(csv, "t,phase,rss_kib,anon_kib,pss_kib,threads,fds,chat_sent,ws_messages,flood_done,db_kib\n");
  DBSize db(dir + "/data/orim-agent.db");

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, refused{0}, ws_messages{0}, held_count{0};
  std::thread ws([&] { ReadWS(port, stop, ws_messages); });
  std::thread chat([&] { Chat(port, o.rate, stop, sent, refused); });
  FloodCount flood;
  std::atomic<int> phase{0};  // 0 chat, 1 flood, 2 held, 3 after
  std::thread flooder;
  std::vector<Sample> samples;
  double after_since = -1;
  const int64_t t0 = MonoNS();
  for (int tick = 0;; ++tick) {
    const int64_t due = t0 + static_cast<int64_t>(tick) * 1'000'000'000LL;
    if (int64_t left = due - MonoNS(); left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    const double t = static_cast<double>(MonoNS() - t0) / 1e9;
    if (phase == 0 && t >= o.seconds * 0.4) {
      phase = 1;
      flooder = std::thread([&] {
        std::vector<int> held;
        Flood(port, o.flood, o.concurrency, flood, held);
        phase = 2;
        held_count = static_cast<int>(held.size());
        for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int fd : held) ::close(fd);
        phase = 3;
      });
    }
    static const char* names[] = {"chat", "flood", "held", "after"};
    Sample s{t,
             names[phase.load()],
             ProcField(pid, "status", "VmRSS"),
             ProcField(pid, "status", "RssAnon"),
             ProcField(pid, "smaps_rollup", "Pss"),
             ProcField(pid, "status", "Threads"),
             CountFDs(pid),
             db.KiB()};
    if (s.rss < 0) {
      std::fprintf(stderr, "serve is gone at %.0f s\n", t);
      break;
    }
    samples.push_back(s);
    std::fprintf(csv, "%.1f,%s,%ld,%ld,%ld,%ld,%ld,%d,%d,%d,%ld\n", s.t, s.phase.c_str(), s.rss, s.anon, s.pss,
                 s.threads, s.fds, sent.load(), ws_messages.load(), flood.done.load(), s.db);
    std::fflush(csv);
    if (tick % 30 == 0) {
      std::printf("t=%4.0f s %-5s rss %6.1f MiB anon %6.1f pss %6.1f db %6.1f threads %3ld fds %5ld chat %d ws %d flood %d\n",
                  t, s.phase.c_str(), s.rss / 1024.0, s.anon / 1024.0, s.pss / 1024.0, s.db / 1024.0, s.threads,
                  s.fds, sent.load(), ws_messages.load(), flood.done.load());
      std::fflush(stdout);
    }
    // The run ends at its time, but never less than a minute after the
    // held connections closed (a flood slowed by a profiler runs over).
    if (phase == 3 && after_since < 0) after_since = t;
    if (t >= o.seconds && (phase == 0 || (phase == 3 && t - after_since >= 60))) break;
  }
  stop = true;
  chat.join();
  if (flooder.joinable()) flooder.join();
  std::printf("%s\n", LoadLine().c_str());
  std::printf("chat: %d accepted, %d refused; /ws messages %d; flood: %d connections, %d failed, %d held; statuses:",
              sent.load(), refused.load(), ws_messages.load(), flood.done.load(), flood.failed.load(),
              held_count.load());
  for (const auto& [code, n] : flood.status) std::printf(" %d×%d", code, n);
  std::printf("\n");
  Summary(samples, &Sample::rss, "VmRSS");
  Summary(samples, &Sample::anon, "anon");
  Summary(samples, &Sample::pss, "Pss");
  Summary(samples, &Sample::db, "db");
  if (!samples.empty()) CacheShare(samples, pid);
  std::printf("samples: %s\n", o.csv.c_str());
  std::fclose(csv);
  // The server itself, also when a wrapper (a profiler) started it.
  ::kill(pid, SIGTERM);
  const int code = srv.proc->Wait();
  ws.join();
  if (code != 0) {
    std::fprintf(stderr, "serve exited %d\n", code);
    srv.Dump();
  }
  RemoveAll(dir);
  return code == 0 ? 0 : 1;
}
