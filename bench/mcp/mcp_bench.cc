// The MCP server under load: tools/list (encoded once) and list_tasks calls
// from 64 threads, with 200 ask_owner calls held open and with none; what a
// held call costs in memory and descriptors (over TCP); /token requests.
// The core is the tests' scripted fake, so the numbers are the server's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "mcpserver/fake_core.h"  // tests/mcpserver

namespace orim::mcpserver::testing {
namespace {

struct World {
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::unique_ptr<Server> srv;
  World() {
    core->AddRun("main-secret", MainChat(1));
    // Twenty queued tasks with IDs from 100 down to 81 give list_tasks a body of some size to
    // encode.
    for (int i = 0; i < 20; ++i) {
      store::Task t;
      t.ID = 100 - i;
      t.Title = "task " + std::to_string(i);
      t.Status = "queued";
      core->listed.push_back(t);
    }
    // BM_Token asks for this entry: its server name and its decoded url parameter match the name
    // and URL here.
    core->servers = json::ParseJSON(R"({"gh":{"auth":"oauth","url":"https://h/mcp"}})").value();
    Options o;
    o.Core = core;
    o.Logf = [](std::string_view) {};
    srv = New(o);
  }
};

// The first call may come from many benchmark threads at once; a local static is still built once.
// The object is never deleted, so it outlasts the benchmarks and their threads.
World& W() {
  static World* w = new World();
  return *w;
}

// Hands the request to the handler without a socket, so the in-process benchmarks leave out the
// network. The task header carries the secret registered in World.
httpd::InProcessResponse Post(const std::string& body) {
  httpd::InProcessRequest r;
  r.method = "POST";
  r.target = "/mcp";
  r.headers.Set("Host", "127.0.0.1:1");
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json, text/event-stream");
  r.headers.Set("X-Orim-Agent-Task", "main-secret");
  r.body = body;
  return httpd::ServeInProcess(W().srv->Handler(), std::move(r));
}

// Holds n ask_owner calls open in-process until the owner answers.
struct Held {
  std::vector<std::thread> threads;
  explicit Held(int n) {
    {
      // Clears an answer left by an earlier run before any thread starts, so the new calls have
      // none to return with.
      std::lock_guard g(W().core->mu);
      W().core->answer.reset();
    }
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([] {
        Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask_owner","arguments":{"question":"q"}}})");
      });
    }
    // The constructor returns after the core has seen n asks, so a benchmark's loop begins with
    // the calls already held.
    W().core->WaitAsks(n);
  }
  ~Held() {
    // The answer must come before the joins: each thread sits in Post until its call is answered,
    // and joining first would wait forever.
    W().core->Answer("ok");
    for (auto& t : threads) t.join();
  }
};

void BM_ToolsList(benchmark::State& st) {
  std::unique_ptr<Held> held;
  // Thread 0 alone opens the held calls; if all 64 threads did, an argument of 200 would mean
  // 12,800 calls. The library lines the threads up at the start and end of the loop, so the calls
  // are held before timing begins and released after all threads have finished.
  if (st.thread_index() == 0 && st.range(0) > 0) held = std::make_unique<Held>(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = Post(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    benchmark::DoNotOptimize(r.body.size());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ToolsList)->Arg(0)->Arg(200)->Threads(1)->Threads(64)->UseRealTime();

// Unlike tools/list, this goes through tools/call and reads the fake core's task list on each
// request.
void BM_ListTasks(benchmark::State& st) {
  std::unique_ptr<Held> held;
  if (st.thread_index() == 0 && st.range(0) > 0) held = std::make_unique<Held>(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = Post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_tasks","arguments":{}}})");
    benchmark::DoNotOptimize(r.body.size());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ListTasks)->Arg(0)->Arg(200)->Threads(1)->Threads(64)->UseRealTime();

void BM_Token(benchmark::State& st) {
  for (auto _ : st) {
    httpd::InProcessRequest r;
    r.target = "/token?server=gh&url=https%3A%2F%2Fh%2Fmcp";
    r.headers.Set("Host", "127.0.0.1:1");
    r.headers.Set("X-Orim-Agent-Task", "main-secret");
    auto resp = httpd::ServeInProcess(W().srv->Handler(), std::move(r));
    benchmark::DoNotOptimize(resp.body.size());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Token)->Threads(1)->Threads(16)->UseRealTime();

// The second field of statm is the resident size in pages, hence the multiplication: 1,000 pages
// of 4,096 bytes are 4,096,000 bytes.
size_t RSS() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}
// The count includes the descriptor the directory iterator itself holds open. It is in the
// readings before and after alike, so their difference is right.
size_t FDs() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// 200 ask_owner calls held over TCP: memory and descriptors per call.
void BM_HeldCallCost(benchmark::State& st) {
  constexpr int kCalls = 200;
  for (auto _ : st) {
    {
      std::lock_guard g(W().core->mu);
      W().core->answer.reset();
    }
    auto [ctx, cancel] = base::Context().WithCancel();
    std::promise<uint16_t> port;
    std::thread serving([&, ctx = ctx] {
      (void)W().srv->ServeListener(ctx, TCP("127.0.0.1", 0, [&](const httpd::Bound& b) { port.set_value(b.port); }));
    });
    // Waits until the listener is bound and its callback has passed on the port the system chose.
    // The baseline is read after that, so the listener's own descriptor is not charged to the
    // calls.
    const uint16_t p = port.get_future().get();
    const size_t rss0 = RSS(), fd0 = FDs();
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask_owner","arguments":{"question":"q"}}})";
    const std::string req = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nAccept: application/json, "
        "text/event-stream\r\nX-Orim-Agent-Task: main-secret\r\nContent-Length: {}\r\n\r\n{}",
        p, body.size(), body);
    // The sockets stay open until the second reading is done, since closing one would end the call
    // being measured.
    std::vector<int> socks;
    for (int i = 0; i < kCalls; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        st.SkipWithError("connect or write failed");
      }
      socks.push_back(s);
    }
    // The second reading must wait until all 200 calls have reached the core, or some would not be
    // counted in full.
    W().core->WaitAsks(kCalls);
    const size_t rss1 = RSS(), fd1 = FDs();
    // Every held call keeps its client socket here and the server's end.
    st.counters["bytes_per_call"] = static_cast<double>(rss1 - rss0) / kCalls;
    // Client and server share this process, so a held call adds two descriptors. With 400 more
    // than before, (400 - 200) / 200 gives 1, the server's share.
    st.counters["fds_per_call"] = static_cast<double>(fd1 - fd0 - kCalls) / kCalls;
    W().core->Answer("ok");
    for (int s : socks) ::close(s);
    // ServeListener runs until its context is cancelled, so the cancel has to come before the
    // join.
    cancel.Cancel();
    serving.join();
  }
}
// One pass, because memory freed by a first pass could be reused by a second and hide the growth.
BENCHMARK(BM_HeldCallCost)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace orim::mcpserver::testing

BENCHMARK_MAIN();
