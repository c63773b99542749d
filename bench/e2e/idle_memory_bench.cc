// Idle memory: VmRSS of `orim-agent serve` 10 s after its start with no
// run, beside the same binary blocked in `decide` on an open stdin (both
// started together, both read at the same moment). The folder is started
// twice: fresh (the first start also creates the owner), then again.
// Goal: serve under 20 MB. Figures measured here are in bench/e2e/README.md.
//
//   build/bench/e2e/e2e_idle_memory_bench [seconds [program]]
//
// program (default: the orim-agent built beside this) lets another build be
// measured in the same run, e.g. a baseline built from an earlier commit.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "e2e_bench.h"

using namespace orim::e2ebench;

namespace {

// The shared libraries the process has mapped.
size_t MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libs.insert(line.substr(slash));
  }
  return libs.size();
}

// RssAnon is the process's own heap and stacks; RssFile the mapped binary
// and libraries, pages shared with every other process of the same files
// (Pss shares them out; Private is what only this process holds).
void Print(const char* what, pid_t pid) {
  auto mib = [&](const char* file, const char* name) { return ProcField(pid, file, name) / 1024.0; };
  std::printf(
      "%-26s VmRSS %6.1f MiB (anon %5.1f, file %5.1f)  Pss %5.1f  Private %5.1f  VmHWM %6.1f MiB  threads %ld"
      "  libraries %zu\n",
      what, mib("status", "VmRSS"), mib("status", "RssAnon"), mib("status", "RssFile"), mib("smaps_rollup", "Pss"),
      mib("smaps_rollup", "Private_Clean") + mib("smaps_rollup", "Private_Dirty"), mib("status", "VmHWM"),
      ProcField(pid, "status", "Threads"), MappedLibraries(pid));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string dir = TempDir("orim-idle-bench");
  std::filesystem::create_directories(dir + "/home");
  const std::string data = dir + "/data";
  const std::string agent = argc > 2 ? argv[2] : ORIM_AGENT_BIN;
  bool ok = true;
  std::printf("program %s\n", agent.c_str());

  for (const char* what : {"serve, idle (first start)", "serve, idle (second start)"}) {
    const int port = FreePort();
    Child serve = Spawn({agent, "serve", "--api-port", std::to_string(port), "--mcp-port", "0"}, ServeEnv(dir, data),
                        dir + "/serve.log");
    Child decide = Spawn({agent, "decide"}, ServeEnv(dir, dir + "/none"), dir + "/decide.log", true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int health = HTTPStatus(port, "/health");
    std::printf("after %d s (serve /health: %d), %s\n", seconds, health, LoadLine().c_str());
    Print(what, serve.pid);
    Print("decide, blocked on stdin", decide.pid);
    // decide reads an empty request once its stdin closes and exits 2.
    decide.Wait();
    serve.Signal(SIGTERM);
    const int code = serve.Wait();
    if (code != 0) std::fprintf(stderr, "serve exited %d (see %s/serve.log)\n", code, dir.c_str());
    ok = ok && health == 200 && code == 0;
  }
  RemoveAll(dir);
  return ok ? 0 : 1;
}
