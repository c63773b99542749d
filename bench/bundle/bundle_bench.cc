// Unpacking a tool archive: a tar.gz of 20,000 small files and three large
// ones through untar (our own checked, exclusive writes), beside
// `bsdtar -xf` of the same archive in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "bundle/archives.h"
#include "bundle/bundle.h"

namespace {

namespace fs = std::filesystem;
using namespace orim;

// Writes one archive to a temporary directory, then times two ways of unpacking it, each iteration
// into a new empty directory. Both benchmarks get the same archive through S(), which builds it on
// the first call, ahead of the timed loop. Output directories are made and removed while the timer
// is paused, so that just the unpacking counts.
struct Setup {
  fs::path dir;
  std::string archive;
  int n = 0;
  Setup() {
    dir = fs::temp_directory_path() / ("orim-bundle-bench-" + engine::RandomSuffix());
    fs::create_directories(dir);
    archive = (dir / "tools.tar.gz").string();
    // A fixed seed gives the same sizes and contents in each run, which keeps results comparable.
    std::mt19937 rng(1);
    std::vector<testarchive::Entry> entries;
    for (int i = 0; i < 20000; ++i) {
      // Sizes run from 512 to 2,559 bytes.
      std::string body(512 + rng() % 2048, '\0');
      for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
      // Files spread over 200 directories of 100 each: number 205 becomes pkg/d5/f205.txt.
      entries.push_back({fmt::format("pkg/d{}/f{}.txt", i % 200, i), std::move(body), 'f', 0644, ""});
    }
    for (int i = 0; i < 3; ++i) {
      // 32 MiB is a multiple of 4, so the 4-byte copies end exactly at the buffer's end. Random
      // bytes hardly compress, unlike the letters in the small files.
      std::string big(size_t{32} << 20, '\0');
      for (size_t k = 0; k < big.size(); k += 4) {
        const uint32_t v = rng();
        std::memcpy(big.data() + k, &v, 4);
      }
      entries.push_back({fmt::format("pkg/bin/large{}", i), std::move(big), 'f', 0755, ""});
    }
    testarchive::TarGz(archive, entries);
  }
  ~Setup() { fs::remove_all(dir); }
  std::string Fresh() {
    // The counter is shared by both benchmarks, so no output name is used twice.
    auto p = dir / ("out" + std::to_string(n++));
    fs::create_directories(p);
    return p.string();
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_Untar(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string out = s.Fresh();
    state.ResumeTiming();
    auto r = bundle::untar(s.archive, out);
    if (!r) state.SkipWithError(r.error().What().c_str());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

void BM_Bsdtar(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string out = s.Fresh();
    // The -C directory has to exist already; Fresh has just made it.
    const std::string cmd = fmt::format("bsdtar -xf {} -C {}", s.archive, out);
    state.ResumeTiming();
    // The time includes starting a shell and the bsdtar process. A nonzero result also covers
    // bsdtar not being installed.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("bsdtar failed");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Untar)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Wall time is needed here: bsdtar works in a child process, whose CPU time would not show in this
// thread's.
BENCHMARK(BM_Bsdtar)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
