// RunAll runs its checks side by side: with three programs that each take
// 300 ms to answer --version, a run should take about as long as one of
// them alone (the aim: at most 1.3 times), not the sum.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "doctor/doctor.h"

namespace {

struct Fakes {
  std::string dir;
  Fakes() {
    char tmpl[] = "/tmp/doctor-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* name : {"git", "node", "claude"}) {
      const std::string p = dir + "/" + name;
      std::ofstream(p) << "#!/bin/sh\n/bin/sleep 0.3\necho '" << name << " 1.0'\n";
      ::chmod(p.c_str(), 0755);
    }
  }
  ~Fakes() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RunAllThreeSleepers(benchmark::State& state) {
  Fakes f;
  orim::doctor::Options o;
  o.OS = "linux";
  o.Env = orim::doctor::EnvTable{{"PATH", f.dir}};
  o.ClaudeBin = f.dir + "/claude";
  orim::base::Context ctx;
  double alone = 0, all = 0;
  int64_t n = 0;
  for (auto _ : state) {
    alone += Seconds([&] {
      benchmark::DoNotOptimize(orim::doctor::Binary(ctx, "git", "", true, o.Env, std::chrono::seconds(5), "", ""));
    });
    all += Seconds([&] { benchmark::DoNotOptimize(orim::doctor::RunAll(ctx, o)); });
    ++n;
  }
  state.counters["alone_ms"] = 1000 * alone / static_cast<double>(n);
  state.counters["runall_ms"] = 1000 * all / static_cast<double>(n);
  state.counters["ratio"] = all / alone;  // aim: <= 1.3
}

BENCHMARK(BM_RunAllThreeSleepers)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
