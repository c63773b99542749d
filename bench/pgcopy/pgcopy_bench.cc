// Rows per second of Export and Import with 1 KiB step payloads, beside
// psql's \copy of the same table out and back in, and the export's peak
// memory (run one size per process to compare: --benchmark_filter=Export/20000
// and Export/200000; the stream keeps it flat).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "pgcopy/pgcluster.h"
#include "pgcopy/pgcopy.h"
#include "store/migrations.h"
#include "store/sqlite.h"

namespace {

namespace fs = std::filesystem;
using orim::testing::PgCluster;

std::string tempDir() {
  char tmpl[] = "/tmp/orim-pgbench-XXXXXX";
  return ::mkdtemp(tmpl) ? tmpl : "/tmp";
}

// An SQLite store with one task and `rows` steps of 1 KiB payloads.
std::string filled(const std::string& dir, int64_t rows) {
  orim::base::Context ctx;
  std::string path = fmt::format("{}/steps-{}.db", dir, rows);
  if (fs::exists(path)) return path;
  (void)orim::store::CreateSchema(ctx, path);
  auto db = orim::store::Conn::Open(path, SQLITE_OPEN_READWRITE);
  if (!db) return path;
  (void)(*db)->ExecScript(
      ctx, "INSERT INTO tasks(id, kind, title, prompt, status, created, updated) VALUES (1, 'task', 't', 'p', 'done', 1, 1)");
  if (rows > 0) {
    (void)(*db)->ExecScript(ctx, fmt::format(R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
INSERT INTO steps(task_id, ts, type, payload, compact)
  SELECT 1, i, 'assistant', json_object('text', printf('%.1000c', 'x'), 'n', i), 0 FROM n;)",
                                             rows));
  }
  (void)(*db)->Close();
  return path;
}

long maxRSSKiB() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

bool needPG(benchmark::State& state) {
  if (PgCluster::Get().Running()) return true;
  state.SkipWithError(PgCluster::Get().Problem().c_str());
  return false;
}

void BM_Export(benchmark::State& state) {
  if (!needPG(state)) return;
  orim::base::Context ctx;
  std::string dir = tempDir();
  std::string src = filled(dir, state.range(0));
  long before = maxRSSKiB();
  for (auto _ : state) {
    std::string ci = PgCluster::Get().NewDatabase();
    auto r = orim::pgcopy::Export(ctx, src, ci, nullptr);
    if (!r) state.SkipWithError(r.error().What().c_str());
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_kib"] = static_cast<double>(maxRSSKiB());
  state.counters["rss_growth_kib"] = static_cast<double>(maxRSSKiB() - before);
  fs::remove_all(dir);
}
BENCHMARK(BM_Export)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Import(benchmark::State& state) {
  if (!needPG(state)) return;
  orim::base::Context ctx;
  std::string dir = tempDir();
  std::string src = filled(dir, state.range(0));
  std::string ci = PgCluster::Get().NewDatabase();
  if (auto r = orim::pgcopy::Export(ctx, src, ci, nullptr); !r) {
    state.SkipWithError(r.error().What().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    auto r = orim::pgcopy::Import(ctx, ci, fmt::format("{}/imported-{}.db", dir, n++), false, nullptr);
    if (!r) state.SkipWithError(r.error().What().c_str());
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_Import)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// psql's \copy of the same steps table out to a file and into a fresh
// database: the yardstick for both directions.
void BM_PsqlCopy(benchmark::State& state) {
  if (!needPG(state)) return;
  orim::base::Context ctx;
  std::string dir = tempDir();
  std::string src = filled(dir, state.range(0));
  std::string from = PgCluster::Get().NewDatabase();
  if (auto r = orim::pgcopy::Export(ctx, src, from, nullptr); !r) {
    state.SkipWithError(r.error().What().c_str());
    return;
  }
  std::string psql = PgCluster::Get().Bin() + "/psql -q -v ON_ERROR_STOP=1";
  std::string file = dir + "/steps.copy";
  std::string empty = filled(dir, 0);
  for (auto _ : state) {
    std::string to = PgCluster::Get().NewDatabase();
    state.PauseTiming();
    (void)orim::pgcopy::Export(ctx, empty, to, nullptr);
    state.ResumeTiming();
    std::string out = fmt::format("{} -d '{}' -c \"\\copy steps TO '{}'\"", psql, from, file);
    std::string in = fmt::format("{} -d '{}' -c \"\\copy steps FROM '{}'\"", psql, to, file);
    if (std::system(out.c_str()) != 0 || std::system(in.c_str()) != 0) state.SkipWithError("psql failed");
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_PsqlCopy)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
