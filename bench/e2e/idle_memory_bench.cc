// Idle memory: VmRSS of `orim-agent serve` 10 s after its start on a fresh
// data folder with no run, beside the same binary blocked in `decide` on an
// open stdin (both started together, both read at the same moment).
// Goal: serve under 20 MB. Figures measured here are in bench/e2e/README.md.
//
//   build/bench/e2e/e2e_idle_memory_bench [seconds]
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e_bench.h"

using namespace orim::e2ebench;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string dir = TempDir("orim-idle-bench");
  std::filesystem::create_directories(dir + "/home");
  const std::string data = dir + "/data";
  const int port = FreePort();
  const std::string agent = ORIM_AGENT_BIN;

  Child serve = Spawn({agent, "serve", "--api-port", std::to_string(port), "--mcp-port", "0"}, ServeEnv(dir, data),
                      dir + "/serve.log");
  Child decide = Spawn({agent, "decide"}, ServeEnv(dir, dir + "/none"), dir + "/decide.log", true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));

  const int health = HTTPStatus(port, "/health");
  const long serve_rss = StatusField(serve.pid, "VmRSS"), serve_hwm = StatusField(serve.pid, "VmHWM"),
             serve_threads = StatusField(serve.pid, "Threads");
  const long decide_rss = StatusField(decide.pid, "VmRSS"), decide_hwm = StatusField(decide.pid, "VmHWM");
  // RssAnon is the process's own heap and stacks; RssFile the mapped binary
  // and libraries (shared with other processes of the same files).
  const long serve_anon = StatusField(serve.pid, "RssAnon"), serve_file = StatusField(serve.pid, "RssFile");
  const long decide_anon = StatusField(decide.pid, "RssAnon"), decide_file = StatusField(decide.pid, "RssFile");

  std::printf("after %d s (serve /health: %d)\n", seconds, health);
  std::printf("%-26s VmRSS %7.1f MiB (anon %6.1f, file %6.1f)  VmHWM %7.1f MiB  threads %ld\n", "serve, idle",
              serve_rss / 1024.0, serve_anon / 1024.0, serve_file / 1024.0, serve_hwm / 1024.0, serve_threads);
  std::printf("%-26s VmRSS %7.1f MiB (anon %6.1f, file %6.1f)  VmHWM %7.1f MiB\n", "decide, blocked on stdin",
              decide_rss / 1024.0, decide_anon / 1024.0, decide_file / 1024.0, decide_hwm / 1024.0);

  // decide reads an empty request once its stdin closes and exits 2.
  decide.Wait();
  serve.Signal(SIGTERM);
  const int code = serve.Wait();
  if (code != 0) std::fprintf(stderr, "serve exited %d (see %s/serve.log)\n", code, dir.c_str());
  RemoveAll(dir);
  return health == 200 && code == 0 ? 0 : 1;
}
