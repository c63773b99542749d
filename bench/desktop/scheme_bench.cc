// A UI asset fetched by a page through the shell's own scheme (web view,
// scheme handler, window filter, worker hand-off, response) beside the same
// asset served by the in-process face directly. Run under a display:
//   xvfb-run -a dbus-run-session build/bench/desktop/desktop_scheme_bench [N]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gtk_shell.h"

namespace orim::desktop {
namespace {

const std::string kAsset(16 << 10, 'a');

std::string Page(int n) {
  return "<!doctype html><script>window.addEventListener('load', async function () {"
         "for (let i = 0; i < 50; i++) await (await fetch('/assets/app.js')).text();"
         "const t0 = performance.now();"
         "for (let i = 0; i < " +
         std::to_string(n) +
         "; i++) await (await fetch('/assets/app.js')).text();"
         "fetch('/report?ms=' + (performance.now() - t0));});</script>";
}

class Server : public PageServer {
 public:
  explicit Server(int n) : page_(Page(n)) {}
  PageResponse Serve(const PageRequest& req) override {
    std::string_view t = req.Target;
    if (t.starts_with("/report?ms=")) {
      {
        std::lock_guard lock(mu);
        ms = std::atof(std::string(t.substr(11)).c_str());
        done = true;
      }
      cv.notify_all();
      return {204, {}, ""};
    }
    if (t == "/assets/app.js") return {200, {{"Content-Type", "text/javascript"}}, kAsset};
    return {200, {{"Content-Type", "text/html"}}, page_};
  }
  void Stream(const base::Context&, std::string_view, const std::string&, StreamConn&) override {}

  std::mutex mu;
  std::condition_variable cv;
  double ms = 0;
  bool done = false;

 private:
  std::string page_;
};

int Main(int n) {
  auto srv = std::make_shared<Server>(n);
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
  std::printf("GET of a 16 KiB asset, %d times (%zu bytes direct)\n", n, bytes);
  std::printf("  through the scheme (page fetch): %.1f ms, %.0f req/s\n", srv->ms, n / (srv->ms / 1000));
  std::printf("  the server's face directly:      %.3f ms, %.0f req/s\n", direct_ms, n / (direct_ms / 1000));
  std::printf("  ratio scheme/direct:             %.4f\n", direct_ms / srv->ms);
  return 0;
}

}  // namespace
}  // namespace orim::desktop

int main(int argc, char** argv) { return orim::desktop::Main(argc > 1 ? std::atoi(argv[1]) : 2000); }
