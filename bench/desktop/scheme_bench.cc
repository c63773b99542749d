// A UI asset fetched by a page through the shell's own scheme (web view,
// scheme handler, window filter, worker hand-off, response) beside the same
// page fetching the same bytes over loopback TCP from an httpd server (the
// static UI's path in a browser: a route answered on the I/O thread from
// memory), the two alternating in one page; and beside the in-process face
// called directly. Run under a display:
//   xvfb-run -a dbus-run-session build/bench/desktop/desktop_scheme_bench [N [SIZE_KIB]]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gtk_shell.h"
#include "httpd/server.h"

namespace orim::desktop {
namespace {

std::string g_asset;
constexpr int kRounds = 3;

// Rounds of: N fetches through the scheme, then N over TCP (each after 50
// to warm up); the times go back as one comma-separated list.
std::string Page(int n, uint16_t port) {
  return "<!doctype html><script>"
         "async function run(base) {"
         "  for (let i = 0; i < 50; i++) await (await fetch(base + '/assets/app.js')).text();"
         "  const t0 = performance.now();"
         "  for (let i = 0; i < " + std::to_string(n) + "; i++) await (await fetch(base + '/assets/app.js')).text();"
         "  return performance.now() - t0;"
         "}"
         "window.addEventListener('load', async function () {"
         "  const ms = [];"
         "  for (let k = 0; k < " + std::to_string(kRounds) + "; k++) {"
         "    ms.push(await run(''));"
         "    ms.push(await run('http://127.0.0.1:" + std::to_string(port) + "'));"
         "  }"
         "  fetch('/report?ms=' + ms.join(','));"
         "});</script>";
}

class Server : public PageServer {
 public:
  Server(int n, uint16_t port) : page_(Page(n, port)) {}
  PageResponse Serve(const PageRequest& req) override {
    std::string_view t = req.Target;
    if (t.starts_with("/report?ms=")) {
      {
        std::lock_guard lock(mu);
        std::string list(t.substr(11));
        for (size_t at = 0; at < list.size();) {
          size_t end = list.find(',', at);
          if (end == std::string::npos) end = list.size();
          ms.push_back(std::atof(list.substr(at, end - at).c_str()));
          at = end + 1;
        }
        done = true;
      }
      cv.notify_all();
      return {204, {}, ""};
    }
    if (t == "/assets/app.js") return {200, {{"Content-Type", "text/javascript"}}, g_asset};
    return {200, {{"Content-Type", "text/html"}}, page_};
  }
  void Stream(const base::Context&, std::string_view, const std::string&, StreamConn&) override {}

  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> ms;  // scheme, TCP, scheme, TCP, ...
  bool done = false;

 private:
  std::string page_;
};

int Main(int n) {
  // The TCP side: the same bytes from memory, on the I/O thread, with the
  // header that lets the shell's page read them.
  auto held = std::make_shared<const std::string>(g_asset);
  httpd::Router router;
  (void)router.Handle(
      "GET /assets/app.js",
      [held](httpd::Request&, httpd::ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/javascript");
        w.Header().Set("Access-Control-Allow-Origin", "*");
        (void)w.ReplyHeld(200, *held, held);
      },
      {.max_body = 1 << 20, .blocking = false});
  httpd::Server tcp(std::move(router));
  auto bound = tcp.ListenTCP("127.0.0.1", 0);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().What().c_str());
    return 1;
  }
  auto srv = std::make_shared<Server>(n, bound->port);
  const std::string dir = (std::filesystem::temp_directory_path() / "orim-desktop-scheme-bench").string();
  Options opts;
  opts.LoadConfig = [dir]() -> Result<config::Config> {
    config::Config c;
    c.DataDir = dir;
    return c;
  };
  std::thread waiter;
  auto run = [&](const base::Context& ctx, const config::Config&,
                 AgentHooks& hooks) -> std::pair<int, std::optional<StartError>> {
    hooks.Ready(srv);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    hooks.Stopped();
    return {0, std::nullopt};
  };
  RunWindow(opts, run, [&](App& app) {
    waiter = std::thread([&, a = &app] {
      std::unique_lock lock(srv->mu);
      srv->cv.wait(lock, [&] { return srv->done; });
      lock.unlock();
      a->Quit();
    });
  });
  waiter.join();
  std::filesystem::remove_all(dir);

  PageRequest req;
  req.Target = "/assets/app.js";
  const auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) bytes += srv->Serve(req).Body.size();
  const double direct_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("GET of a %zu KiB asset, %d times a round (%zu bytes direct)\n", g_asset.size() >> 10, n, bytes);
  for (size_t i = 0; i + 1 < srv->ms.size(); i += 2) {
    const double scheme = srv->ms[i], tcp_ms = srv->ms[i + 1];
    std::printf("  round %zu: scheme %.1f ms (%.0f req/s), TCP %.1f ms (%.0f req/s), scheme/TCP rate %.2f\n",
                i / 2 + 1, scheme, n / (scheme / 1000), tcp_ms, n / (tcp_ms / 1000), tcp_ms / scheme);
  }
  std::printf("  the server's face directly: %.3f ms, %.0f req/s\n", direct_ms, n / (direct_ms / 1000));
  (void)tcp.Shutdown(base::Clock::now());
  return 0;
}

}  // namespace
}  // namespace orim::desktop

int main(int argc, char** argv) {
  orim::desktop::g_asset.assign(size_t(argc > 2 ? std::atoi(argv[2]) : 16) << 10, 'a');
  return orim::desktop::Main(argc > 1 ? std::atoi(argv[1]) : 2000);
}
