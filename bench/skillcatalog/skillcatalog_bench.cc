// Unpacking a skill archive at its limits (300 files, 8 MiB) beside the bare
// inflation of the same bytes, and the peak memory of an 8 MiB gzip stream
// that would inflate to gigabytes (the reader stops at its 16 MiB cap).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "skillcatalog/support.h"  // tests/skillcatalog

namespace sc = orim::skillcatalog;
using sc::testing::TarMember;

namespace {

// 300 files of text-like bytes, 8 MiB together.
const std::string& FullArchive() {
  static const std::string archive = [] {
    std::mt19937 rng(7);
    const char* words[] = {"skill ", "report ", "page ", "the ", "owner ", "table ", "data ", "\n"};
    std::vector<TarMember> files;
    const size_t each = (size_t{8} << 20) / 300;
    for (int i = 0; i < 300; ++i) {
      std::string data;
      while (data.size() < each) data += words[rng() % 8];
      data.resize(each);
      files.push_back({fmt::format("kit/f{:03}.md", i), data});
    }
    return sc::testing::Targz(files);
  }();
  return archive;
}

// Bytes inflated from a gzip stream, discarded.
int64_t InflateAll(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  auto buf = std::make_unique<char[]>(64 << 10);
  int64_t total = 0;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf.get());
    z.avail_out = 64 << 10;
    int rc = inflate(&z, Z_NO_FLUSH);
    total += (64 << 10) - z.avail_out;
    if (rc == Z_STREAM_END && z.avail_in > 0) {
      inflateReset(&z);
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return total;
}

// Folder entries cost nothing in the file caps: a tar stream of 20 MiB of
// them, then gzip members of 64 MiB of zeros up to 8 MiB of gzip in all:
// several GiB if it were inflated whole.
struct BombData {
  std::string gz;
  double stream_bytes = 0;  // what it inflates to
};

const BombData& Bomb() {
  static const BombData bomb = [] {
    std::vector<TarMember> dirs;
    for (int i = 0; i < 40960; ++i) dirs.push_back({"d/", "", TarMember::kDir});
    std::string tar = sc::testing::Tar(dirs);
    tar.resize(tar.size() - 1024);  // no end-of-archive blocks
    BombData out;
    out.gz = sc::testing::Gzip(tar);
    out.stream_bytes = static_cast<double>(tar.size());
    const std::string zeros(size_t{64} << 20, '\0');
    const std::string member = sc::testing::Gzip(zeros);
    while (out.gz.size() + member.size() <= (size_t{8} << 20)) {
      out.gz += member;
      out.stream_bytes += static_cast<double>(zeros.size());
    }
    return out;
  }();
  return bomb;
}

// The peak resident size (VmHWM), and its reset to the current size.
double PeakRSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_BombPeakMemory(benchmark::State& state) {
  const std::string& b = Bomb().gz;
  ResetPeak();
  const double before = PeakRSSMiB();
  sc::UnpackStats stats;
  for (auto _ : state) benchmark::DoNotOptimize(sc::Unpack(b, &stats));
  state.counters["gzip_MiB"] = static_cast<double>(b.size()) / (1 << 20);
  state.counters["stream_GiB"] = Bomb().stream_bytes / (1 << 30);
  state.counters["inflated_MiB"] = static_cast<double>(stats.Inflated) / (1 << 20);
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_growth_MiB"] = PeakRSSMiB() - before;
}
BENCHMARK(BM_BombPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Unpack300Files8MiB(benchmark::State& state) {
  const std::string& a = FullArchive();
  for (auto _ : state) {
    auto r = sc::Unpack(a);
    if (!r || r->size() != 300) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (8 << 20));
}
BENCHMARK(BM_Unpack300Files8MiB)->Unit(benchmark::kMillisecond);

void BM_InflateSameBytes(benchmark::State& state) {
  const std::string& a = FullArchive();
  for (auto _ : state) benchmark::DoNotOptimize(InflateAll(a));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (8 << 20));
}
BENCHMARK(BM_InflateSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
