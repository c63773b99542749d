// Saves against a local bare remote (one writer beside ten concurrent
// writers, with the p99 of a save), and the link graph over 5,000 pages of
// 20 links beside walking and reading the same pages with no link work.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "registry/registry.h"
#include "store/store.h"
#include "wiki/wiki.h"

namespace orim::wiki {
namespace {

namespace fs = std::filesystem;

// A scratch wiki with its own store and registry. The wiki keeps a raw pointer to the registry,
// which is itself built from a raw pointer to the store; that fixes the order in the destructor.
struct Env {
  std::string dir, ws, home, remote;
  config::Config cfg;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<Wiki> w;
  base::Context ctx;

  explicit Env(bool git) {
    char tmpl[] = "/tmp/wiki-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ws = dir + "/ws";
    home = dir + "/home";
    remote = dir + "/remote.git";
    fs::create_directories(home);
    std::ofstream(home + "/.gitconfig") << "[user]\n\tname = B\n\temail = b@example.invalid\n[init]\n\tdefaultBranch = main\n";
    if (git) {
      // The remote starts bare and empty, so a separate seed clone pushes the first commit to
      // main. The workspace is cloned after that and therefore starts with a commit.
      Sh("git init -q --bare " + remote + " && git clone -q " + remote + " " + dir + "/seed 2>/dev/null && cd " + dir +
         "/seed && echo x > R.md && git add R.md && git commit -qm init && git push -q origin HEAD:main && git clone -q " +
         remote + " " + ws);
    } else {
      fs::create_directories(ws);
    }
    cfg.DataDir = dir + "/data";
    cfg.HomeDir = home;
    cfg.KeyFile = dir + "/data/secret.key";
    cfg.Wiki = ws;
    cfg.TZ = "UTC";
    st = std::move(*store::Store::Open(ctx, cfg.DataDir + "/orim-agent.db"));
    reg = registry::New(cfg, st.get());
    w = std::make_unique<Wiki>();
    w->Cfg = cfg;
    w->Reg = reg.get();
    w->Logf = [](std::string_view) {};
  }
  ~Env() {
    w.reset();
    reg.reset();
    st.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The command is wrapped in single quotes for sh -c, so it must not contain one itself. A
  // failure aborts the run, since there would be no repository to measure against.
  void Sh(const std::string& cmd) {
    std::string full = "HOME='" + home + "' sh -c '" + cmd + "' >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) std::abort();
  }
};

void BM_Saves(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  Env env(true);
  std::atomic<int> seq{0};
  std::vector<double> lat;
  std::mutex lat_mu;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int i = 0; i < writers; ++i) {
      ts.emplace_back([&] {
        // The atomic counter gives each save a page name of its own, so the writers contend for
        // the repository and not for one page.
        int n = seq++;
        auto t0 = std::chrono::steady_clock::now();
        auto r = env.w->SavePage(env.ctx, "Agent/p" + std::to_string(n) + ".md", "page\n", std::nullopt);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // A save counts when it also reached the remote; one that did not push ends the run.
        if (!r || !r->pushed) std::abort();
        std::lock_guard l(lat_mu);
        lat.push_back(ms);
      });
    }
    for (auto& t : ts) t.join();
  }
  std::sort(lat.begin(), lat.end());
  state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
  // The index is rounded down: 50 samples give 50 * 99 / 100 = 49 and 5 samples give 4, so with
  // the arguments registered below the counter shows the slowest save.
  if (!lat.empty()) state.counters["p99_ms"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}
// Wall time is used because the saves run in other threads, whose CPU time the main thread's clock
// does not see.
BENCHMARK(BM_Saves)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Built once and shared by both graph benchmarks, so they work on the same pages.
Env& GraphEnv() {
  static Env* env = [] {
    auto* e = new Env(false);
    for (int i = 0; i < 5000; ++i) {
      std::string folder = e->ws + "/Agent/f" + std::to_string(i % 50);
      fs::create_directories(folder);
      std::ofstream f(folder + "/page" + std::to_string(i) + ".md");
      f << "# Page " << i << "\n";
      for (int k = 1; k <= 20; ++k) {
        // Page 0 with k = 1 links to 97 as [[page97]], and with k = 2 to 194 as ../f44/page194.md,
        // where 44 is 194 % 50. That modulus must match the folder rule above, or the relative
        // links would miss their pages.
        int to = (i * 31 + k * 97) % 5000;
        f << (k % 2 ? "See [[page" : "and [x](../f") << (k % 2 ? std::to_string(to) + "]]\n"
                                                           : std::to_string(to % 50) + "/page" + std::to_string(to) + ".md)\n");
      }
    }
    return e;
  }();
  return *env;
}

void BM_Graph(benchmark::State& state) {
  Env& env = GraphEnv();
  for (auto _ : state) {
    Graph g = env.w->Graph(env.ctx);
    benchmark::DoNotOptimize(g.edges.size());
  }
}
BENCHMARK(BM_Graph)->Unit(benchmark::kMillisecond);

// The same walk and reads with no link work: the baseline of BM_Graph.
void BM_TreeAndRead(benchmark::State& state) {
  Env& env = GraphEnv();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const Entry& e : env.w->Tree(env.ctx)) {
      auto abs = env.w->ResolvePage(env.ctx, e.path);
      if (auto fd = ReadRegular(*abs, 262144)) bytes += fd->bytes.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_TreeAndRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orim::wiki

BENCHMARK_MAIN();
