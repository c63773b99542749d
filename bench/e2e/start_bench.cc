// Start to health: the time from exec of `orim-agent serve` to its first
// 200 on GET /health, on a fresh data folder and on a folder holding 10,000
// settled tasks (seeded through the store before the start, copied afresh
// for every start), beside exec to exit of `orim-agent version`. Each
// folder is started twice: the first start also creates the owner, the
// second finds it.
// Goal: under 100 ms. Figures measured here are in bench/e2e/README.md.
//
//   build/bench/e2e/e2e_start_bench [starts]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_bench.h"
#include "store/store.h"

using namespace orim;
using namespace orim::e2ebench;

namespace {

const std::string kAgent = ORIM_AGENT_BIN;

// One start: exec to the first 200 of /health in milliseconds (-1: none
// within 20 s), then an orderly stop.
double StartToHealth(const std::string& dir, const std::string& data) {
  const int port = FreePort();
  const int64_t t0 = MonoNS();
  Child c = Spawn({kAgent, "serve", "--api-port", std::to_string(port), "--mcp-port", "0"}, ServeEnv(dir, data),
                  dir + "/serve.log");
  double ms = -1;
  while (MonoNS() - t0 < 20'000'000'000LL) {
    if (HTTPStatus(port, "/health") == 200) {
      ms = static_cast<double>(MonoNS() - t0) / 1e6;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  c.Signal(SIGTERM);
  const int code = c.Wait();
  if (ms < 0 || code != 0) std::fprintf(stderr, "start in %s: health %.1f ms, exit %d (see serve.log)\n", dir.c_str(), ms, code);
  return ms;
}

void Seed(const std::string& data, int tasks) {
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  base::Context ctx;
  auto st = store::Store::Open(ctx, data + "/orim-agent.db");
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().What().c_str());
    std::exit(1);
  }
  auto filled = (*st)->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    for (int i = 0; i < tasks; ++i) {
      store::NewTask t;
      t.Prompt = "settled work item " + std::to_string(i) + ": summarise the week's notes for the owner";
      t.Title = "work item " + std::to_string(i);
      auto task = TRY((*st)->AddTask(tx, t));
      TRY((*st)->UpdateTask(tx, task.ID, {{"status", store::Arg("done")}}));
    }
    return Ok();
  });
  if (!filled) {
    std::fprintf(stderr, "seed: %s\n", filled.error().What().c_str());
    std::exit(1);
  }
  (void)(*st)->Close(ctx);
}

void Print(const char* what, const std::vector<double>& ms) {
  std::printf("%-35s n=%-3zu p50 %7.1f ms  min %7.1f  max %7.1f\n", what, ms.size(), Percentile(ms, 50),
              Percentile(ms, 0), Percentile(ms, 100));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int starts = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string root = TempDir("orim-start-bench");
  const std::string seeded = root + "/seeded";
  Seed(seeded, 10000);

  std::vector<double> version, fresh, fresh2, full, full2;
  for (int i = 0; i < starts; ++i) {
    const int64_t t0 = MonoNS();
    Child c = Spawn({kAgent, "version"}, ServeEnv(root, root + "/none"));
    if (c.Wait() != 0) std::fprintf(stderr, "version failed\n");
    version.push_back(static_cast<double>(MonoNS() - t0) / 1e6);
  }
  int failed = 0;
  auto twice = [&](const std::string& dir, std::vector<double>& first, std::vector<double>& second) {
    for (auto* into : {&first, &second}) {
      if (double ms = StartToHealth(dir, dir + "/data"); ms >= 0) {
        into->push_back(ms);
      } else {
        ++failed;
      }
    }
    RemoveAll(dir);
  };
  for (int i = 0; i < starts; ++i) {
    const std::string dir = root + "/fresh" + std::to_string(i);
    std::filesystem::create_directories(dir + "/home");
    twice(dir, fresh, fresh2);
  }
  for (int i = 0; i < starts; ++i) {
    const std::string dir = root + "/full" + std::to_string(i);
    std::filesystem::create_directories(dir + "/home");
    std::filesystem::copy(seeded, dir + "/data", std::filesystem::copy_options::recursive);
    twice(dir, full, full2);
  }
  std::printf("%s\n", LoadLine().c_str());
  Print("orim-agent version (exec to exit)", version);
  Print("serve, fresh folder, first start", fresh);
  Print("serve, fresh folder, second start", fresh2);
  Print("serve, 10k tasks, first start", full);
  Print("serve, 10k tasks, second start", full2);
  RemoveAll(root);
  return failed == 0 ? 0 : 1;
}
