// ParseOpen of a 1 MiB work list beside splitting the same text into lines,
// and ReadOpen of 500 unchanged folders (one stat each, served from the
// cache) beside 500 reads that parse every file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "registry/registry.h"
#include "store/store.h"
#include "wiki/wiki.h"
#include "work/work.h"

namespace orim::work {
namespace {

namespace fs = std::filesystem;

// A work list of about `bytes` bytes: sections, items with due markers and
// notes, the way a long-lived list looks.
std::string BigList(size_t bytes) {
  std::string out = "# Open\n\nA status line for the list.\n\n";
  const char* heads[] = {"## در حال انجام", "## منتظر", "## برنامه", "## انجام شد"};
  // The size is tested before each item, so the text ends on a whole line and can run past the
  // target by one turn of the loop.
  for (int n = 0; out.size() < bytes; ++n) {
    // A heading comes before items 0, 50, 100 and 150; item 200 starts the four headings again.
    if (n % 50 == 0) out += std::string("\n") + heads[(n / 50) % 4] + "\n";
    // Items whose number divides by three are ticked. The day stays within 1 to 28: n = 27 gives
    // 28, and n = 28 gives 01 again.
    out += fmt::format("- [{}] Item number {} with some words 📅 2026-03-{:02d} 10:30\n", n % 3 == 0 ? 'x' : ' ', n,
                       n % 28 + 1);
    if (n % 4 == 0) out += "  a note line under the item\n";
  }
  return out;
}

void BM_ParseOpen(benchmark::State& state) {
  // The text is made before the loop and is not timed. It is the same 1 MiB input as in
  // BM_SplitLines, so the two byte rates compare directly.
  std::string text = BigList(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(ParseOpen(text, UTC()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOpen)->Unit(benchmark::kMillisecond);

void BM_SplitLines(benchmark::State& state) {
  std::string text = BigList(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(base::PySplitLines(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);

// The 500 folders hold the same short list, so a difference between the two ReadOpen benchmarks
// comes from the cache and not from the content.
struct Env {
  std::string dir;
  config::Config cfg;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  wiki::Wiki w;
  base::Context ctx;
  std::vector<std::string> folders;

  Env() {
    char tmpl[] = "/tmp/work-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cfg.DataDir = dir + "/data";
    cfg.HomeDir = dir;
    cfg.KeyFile = dir + "/data/secret.key";
    cfg.Wiki = dir + "/ws";
    cfg.TZ = "UTC";
    st = std::move(*store::Store::Open(ctx, cfg.DataDir + "/orim-agent.db"));
    reg = registry::New(cfg, st.get());
    w.Cfg = cfg;
    w.Reg = reg.get();
    w.Logf = [](std::string_view) {};
    std::string list = BigList(2048);
    for (int i = 0; i < 500; ++i) {
      std::string folder = fmt::format("Agent/Agents/a{}", i);
      fs::create_directories(cfg.Wiki + "/" + folder);
      std::ofstream(cfg.Wiki + "/" + folder + "/open.md") << list;
      folders.push_back(folder);
    }
  }
  ~Env() {
    reg.reset();
    st.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ReadOpenCached(benchmark::State& state) {
  Env env;
  Work work;
  work.Wiki = &env.w;
  work.ZoneFunc = [](const base::Context&) { return UTC(); };
  // An untimed pass reads each folder once, so the timed reads find the cache filled.
  for (const std::string& f : env.folders) (void)work.ReadOpen(env.ctx, f);
  for (auto _ : state) {
    for (const std::string& f : env.folders) benchmark::DoNotOptimize(work.ReadOpen(env.ctx, f));
  }
  // One iteration covers the whole set, so the rate is per folder: 10 iterations count as 5000
  // items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * env.folders.size()));
}
BENCHMARK(BM_ReadOpenCached)->Unit(benchmark::kMillisecond);

void BM_ReadOpenUncached(benchmark::State& state) {
  Env env;
  for (auto _ : state) {
    // Made inside the loop because the cache lives in the object; moved out, the second iteration
    // would measure cached reads.
    Work work;  // an empty cache: every file is read and parsed
    work.Wiki = &env.w;
    work.ZoneFunc = [](const base::Context&) { return UTC(); };
    for (const std::string& f : env.folders) benchmark::DoNotOptimize(work.ReadOpen(env.ctx, f));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * env.folders.size()));
}
BENCHMARK(BM_ReadOpenUncached)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orim::work

BENCHMARK_MAIN();
