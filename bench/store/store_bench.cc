// Store benchmarks.
//
// BM_AddMessage/BM_RawInsert: committed write transactions per second and
// the p50/p99 commit latency of one message insert per transaction, with
// 1, 4 and 8 writer threads while 4 reader threads page the chat.
// BENCH_READERS=<n> changes the number of readers; BENCH_SHORT_READERS=1
// has them ask for the short slice (base/latency.h; the writers ask in the
// store itself); BENCH_SUBSCRIBER=1 adds
// a subscriber that drains the store's bus, as the server's websocket does
// (its wake-ups are the bus's cost, not the store's). The raw
// loop does the same inserts on one bare sqlite3 connection with the
// writer's settings (one mutex standing in for the store's single writer),
// so the ratio of the two is the store's own overhead.
//
// BM_TasksSearch: Tasks with a text search over 10k and 100k tasks (the
// search folds every title and prompt; no index serves it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/latency.h"
#include "store/connections.h"
#include "store/migrations.h"
#include "store/store.h"

namespace {

using namespace orim;
using Clock = std::chrono::steady_clock;

const int kReaders = getenv("BENCH_READERS") ? atoi(getenv("BENCH_READERS")) : 4;
const bool kShortReaders = getenv("BENCH_SHORT_READERS") != nullptr;
constexpr int kPage = 50;
const std::string kText =
    "Here is the summary you asked for: the build passes, two tests were flaky and are fixed, "
    "\xD9\x88 \xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4 \xD8\xA2\xD9\x85\xD8\xA7\xD8\xAF\xD9\x87 "
    "\xD8\xA7\xD8\xB3\xD8\xAA.";

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orim-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Latencies recorded inside the timed loop, one slot per thread; merged by
// thread 0 after the loop's closing barrier.
struct Latencies {
  std::vector<std::vector<double>> per_thread;
  void Reset(int threads) {
    per_thread.assign(threads, {});
    for (auto& v : per_thread) v.reserve(1 << 16);
  }
  void Report(benchmark::State& state) {
    std::vector<double> all;
    for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[static_cast<size_t>(q * (all.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
};

// Reader threads that page the chat until stopped.
class Readers {
 public:
  template <class Fn>
  void Start(Fn page) {
    stop_ = false;
    for (int i = 0; i < kReaders; ++i) {
      threads_.emplace_back([this, page] {
        if (kShortReaders) base::ShortSlice();
        while (!stop_.load(std::memory_order_relaxed)) page();
      });
    }
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// ---- the store

struct StoreRun {
  std::string dir;
  std::unique_ptr<store::Store> st;
  int64_t chat = 0;
  Readers readers;
  Latencies lat;
  // With BENCH_SUBSCRIBER: a subscriber that drains the bus.
  std::shared_ptr<bus::Subscription> sub;
  std::jthread drain;
};
StoreRun* g_store = nullptr;

void BM_AddMessage(benchmark::State& state) {
  base::Context ctx;
  if (state.thread_index() == 0) {
    g_store = new StoreRun();
    g_store->dir = TempDir();
    auto st = store::Store::Open(ctx, g_store->dir + "/orim-agent.db");
    Check(static_cast<bool>(st), "open");
    g_store->st = std::move(*st);
    store::NewTask t;
    t.Title = "chat";
    t.Prompt = "hello";
    t.Kind = "chat";
    auto task = g_store->st->AddTask(ctx, t);
    Check(static_cast<bool>(task), "add task");
    g_store->chat = task->ID;
    g_store->lat.Reset(state.threads());
    if (getenv("BENCH_SUBSCRIBER") != nullptr) g_store->sub = g_store->st->Bus.Subscribe();
    if (g_store->sub) g_store->drain = std::jthread([sub = g_store->sub](std::stop_token stop) {
      auto ctx = base::Context::FromStopToken(stop);
      while (sub->C.Recv(ctx)) {
      }
    });
    auto* run = g_store;
    g_store->readers.Start([run] {
      auto p = run->st->MessagesPage(base::Context(), run->chat, 0, kPage);
      benchmark::DoNotOptimize(p);
    });
  }
  // The shared run exists only once the timed loop has begun: thread 0 sets
  // it up before the loop's opening barrier.
  store::NewMessage m;
  m.Role = "assistant";
  m.Text = kText;
  for (auto _ : state) {
    m.TaskID = g_store->chat;
    auto t0 = Clock::now();
    auto r = g_store->st->AddMessage(ctx, m);
    auto t1 = Clock::now();
    if (!r) state.SkipWithError(r.error().What().c_str());
    g_store->lat.per_thread[state.thread_index()].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["tx_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    g_store->readers.Stop();
    if (g_store->drain.joinable()) {
      g_store->drain.request_stop();
      g_store->drain.join();
    }
    g_store->lat.Report(state);
    (void)g_store->st->Close();
    std::filesystem::remove_all(g_store->dir);
    delete g_store;
    g_store = nullptr;
  }
}

// ---- bare sqlite3 with the writer's settings

struct RawRun {
  std::string dir;
  sqlite3* writer = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::mutex mu;  // the single writer
  Readers readers;
  Latencies lat;
};
RawRun* g_raw = nullptr;

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "exec";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

sqlite3* OpenRaw(const std::string& path, bool reader) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
            SQLITE_OK,
        "open");
  for (const auto& s : store::ConnSettings(reader ? store::ConnKind::kReader : store::ConnKind::kWriter)) {
    Exec(db, s);
  }
  return db;
}

void BM_RawInsert(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_raw = new RawRun();
    g_raw->dir = TempDir();
    std::string path = g_raw->dir + "/raw.db";
    // The same schema, built by the store, then closed again.
    Check(static_cast<bool>(store::CreateSchema(base::Context(), path)), "schema");
    g_raw->writer = OpenRaw(path, false);
    Exec(g_raw->writer,
         "INSERT INTO tasks (kind, title, prompt, created, updated) VALUES ('chat', 'chat', "
         "'hello', 1, 1)");
    Check(sqlite3_prepare_v2(g_raw->writer,
                             "INSERT INTO messages (task_id, role, text, ts, pending, files, notify, "
                             "event) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                             -1, &g_raw->insert, nullptr) == SQLITE_OK,
          "prepare");
    g_raw->lat.Reset(state.threads());
    g_raw->readers.Start([path] {
      thread_local sqlite3* db = nullptr;
      thread_local sqlite3_stmt* page = nullptr;
      if (db == nullptr) {
        db = OpenRaw(path, true);
        sqlite3_prepare_v2(db,
                           "SELECT id, task_id, role, text, ts, pending, files, notify, event FROM "
                           "messages WHERE task_id=? ORDER BY id DESC LIMIT ?",
                           -1, &page, nullptr);
      }
      sqlite3_bind_int64(page, 1, 1);
      sqlite3_bind_int64(page, 2, kPage + 1);
      while (sqlite3_step(page) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(page, 3));
      }
      sqlite3_reset(page);
    });
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      std::lock_guard lock(g_raw->mu);
      Exec(g_raw->writer, "BEGIN IMMEDIATE");
      sqlite3_stmt* st = g_raw->insert;
      double ts = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      sqlite3_bind_int64(st, 1, 1);
      sqlite3_bind_text(st, 2, "assistant", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, kText.data(), static_cast<int>(kText.size()), SQLITE_STATIC);
      sqlite3_bind_double(st, 4, ts);
      sqlite3_bind_int64(st, 5, 0);
      sqlite3_bind_null(st, 6);
      sqlite3_bind_int64(st, 7, 0);
      sqlite3_bind_null(st, 8);
      while (sqlite3_step(st) == SQLITE_ROW) {
      }
      sqlite3_reset(st);
      Exec(g_raw->writer, "COMMIT");
    }
    auto t1 = Clock::now();
    g_raw->lat.per_thread[state.thread_index()].push_back(
        std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["tx_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    g_raw->readers.Stop();
    g_raw->lat.Report(state);
    sqlite3_finalize(g_raw->insert);
    sqlite3_close_v2(g_raw->writer);
    std::filesystem::remove_all(g_raw->dir);
    delete g_raw;
    g_raw = nullptr;
  }
}

// Alternate the two so that both see the same machine in the same run.
BENCHMARK(BM_AddMessage)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawInsert)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AddMessage)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawInsert)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AddMessage)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawInsert)->Threads(8)->UseRealTime()->MinTime(2.0);

// ---- Tasks with a text search

void BM_TasksSearch(benchmark::State& state) {
  const int64_t n = state.range(0);
  base::Context ctx;
  std::string dir = TempDir();
  auto st = store::Store::Open(ctx, dir + "/orim-agent.db");
  Check(static_cast<bool>(st), "open");
  // Persian and English titles and prompts; one task in 1000 holds the
  // searched word, written with the Arabic yeh and kaf.
  auto filled = (*st)->Tx(ctx, [&](store::Transaction& tx) -> Result<void> {
    for (int64_t i = 0; i < n; ++i) {
      bool hit = i % 1000 == 7;
      std::string title = hit ? "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8\xD9\x8A \xD8\xAC\xD8\xAF\xDB\x8C\xD8\xAF"
                              : "Weekly report " + std::to_string(i);
      std::string prompt = "Collect the numbers of the week and write the \xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4 "
                           "for the owner, with the open questions at the end. " + std::to_string(i);
      TRY(tx.Exec(ctx, "INSERT INTO tasks (title, prompt, created, updated) VALUES (?, ?, ?, ?)",
                  store::args(title, prompt, 1.0 * i, 1.0 * i)));
    }
    return Ok();
  });
  Check(static_cast<bool>(filled), "fill");
  store::TaskFilter f;
  f.Q = "\xDA\xA9\xD8\xAA\xD8\xA7\xD8\xA8\xDB\x8C";  // the same word with the Persian letters
  size_t found = 0;
  for (auto _ : state) {
    auto r = (*st)->Tasks(ctx, f);
    if (!r) state.SkipWithError(r.error().What().c_str());
    found = r->size();
  }
  state.counters["found"] = static_cast<double>(found);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(n * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  (void)(*st)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TasksSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
