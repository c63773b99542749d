// Recording engine lines as steps, end to end: AddStep slims and measures
// each line, stores the kept ones and publishes their events. The session in
// session.jsonl (one run in the engine's stream-json form: init, thinking,
// texts, tool calls, shell and file outputs, a 120 000-character screenshot,
// a progress line that is not kept, the result; 18 lines, 17 stored) is
// replayed by 1 and by 8 concurrent runs, each on its own task.
//
// The baseline is the bare insert of the same stored payloads (already
// slimmed) through the same write transaction, without slimming, measuring
// or publishing; and the slimming alone, without the database. AddStep and
// the slimming are handed lines they own, copied with the clock stopped,
// as the runner hands over each line it reads.
//
// Counters: lines/s counts every engine line handed in; stored/s the lines
// that became rows.
#include <benchmark/benchmark.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"
#include "stepslim/golden.h"
#include "stepslim/stepslim.h"
#include "store/store.h"

namespace {

using orim::json::Value;
namespace store = orim::store;
namespace stepslim = orim::stepslim;

struct Line {
  std::string kind;
  Value value;
  std::string stored;  // the payload text AddStep stores; empty when not kept
};

const std::vector<Line>& Session() {
  static const std::vector<Line> lines = [] {
    std::ifstream in(ORIM_BENCH_DATA "/session.jsonl");
    if (!in) throw std::runtime_error("cannot read session.jsonl");
    std::vector<Line> out;
    std::string text;
    while (std::getline(in, text)) {
      if (text.empty()) continue;
      auto v = orim::json::ParseJSON(stepslim::testing::ExpandMarkers(text));
      if (!v) throw std::runtime_error("bad session line: " + v.error().What());
      Line l{std::string(v->Val("kind").Str()), v->Val("line"), ""};
      if (auto slim = stepslim::SlimStep(l.kind, l.value)) {
        auto st = stepslim::StepText(std::move(*slim));
        if (!st) throw std::runtime_error(st.error().What());
        l.stored = std::move(st->Text);
      }
      out.push_back(std::move(l));
    }
    return out;
  }();
  return lines;
}

// One store for the whole program, in a fresh temporary folder, with one
// subscriber that never reads (the queue drops its oldest events), as a
// server has its websocket and bridges listening.
class Shared {
 public:
  static Shared& Get() {
    static Shared s;
    return s;
  }
  store::Store& st() { return *st_; }

  int64_t NewTask() {
    std::lock_guard lock(mu_);
    int64_t id = 0;
    auto r = st_->Tx(orim::base::Context(), [&](store::Transaction& tx) -> orim::Result<void> {
      store::Args a;
      TRY(tx.Query(orim::base::Context(),
                   "INSERT INTO tasks (title, prompt, created, updated) VALUES ('b', 'b', 1, 1) "
                   "RETURNING id",
                   a, [&](const store::Row& row) -> orim::Result<bool> {
                     id = row.Int(0);
                     return false;
                   }));
      return orim::Ok();
    });
    if (!r) throw std::runtime_error(r.error().What());
    return id;
  }

 private:
  Shared() {
    char tmpl[] = "/tmp/orim-steps-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto st = store::Store::Open(orim::base::Context(), dir_ + "/orim-agent.db");
    if (!st) throw std::runtime_error(st.error().What());
    st_ = std::move(*st);
    sub_ = st_->Bus.Subscribe();
  }
  ~Shared() {
    sub_.reset();
    (void)st_->Close();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  std::mutex mu_;
  std::string dir_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<orim::bus::Subscription> sub_;
};

void SetCounters(benchmark::State& state, size_t lines, size_t stored) {
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["stored/s"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
}

// The session's lines as values of their own, made with the clock
// stopped: the runner hands AddStep the line it has just read and no
// longer needs, and the bare insert is given its payloads ready made.
std::vector<Value> OwnLines(benchmark::State& state, const std::vector<Line>& lines) {
  state.PauseTiming();
  std::vector<Value> out;
  out.reserve(lines.size());
  for (const Line& l : lines) out.push_back(l.value);
  state.ResumeTiming();
  return out;
}

// Slimming and measuring alone: what AddStep does before its transaction.
void BM_SlimAndMeasure(benchmark::State& state) {
  const auto& lines = Session();
  size_t n = 0, kept = 0;
  for (auto _ : state) {
    std::vector<Value> own = OwnLines(state, lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      auto slim = stepslim::SlimStep(l.kind, std::move(own[i]));
      if (slim) {
        auto st = stepslim::StepText(std::move(*slim));
        benchmark::DoNotOptimize(st);
        ++kept;
      }
      ++n;
    }
  }
  SetCounters(state, n, kept);
}
BENCHMARK(BM_SlimAndMeasure)->Unit(benchmark::kMillisecond);

// AddStep of every session line, each thread replaying the session into
// its own task.
void BM_AddStep(benchmark::State& state) {
  Shared& sh = Shared::Get();
  const auto& lines = Session();
  const int64_t task = sh.NewTask();
  orim::base::Context ctx;
  size_t n = 0, kept = 0;
  for (auto _ : state) {
    std::vector<Value> own = OwnLines(state, lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      auto s = sh.st().AddStep(ctx, task, l.kind, std::move(own[i]));
      if (!s) state.SkipWithError(s.error().What().c_str());
      if (s && *s) ++kept;
      ++n;
    }
  }
  SetCounters(state, n, kept);
}
BENCHMARK(BM_AddStep)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare insert of the same stored payloads, one write transaction each.
void BM_BareInsert(benchmark::State& state) {
  Shared& sh = Shared::Get();
  const auto& lines = Session();
  const int64_t task = sh.NewTask();
  orim::base::Context ctx;
  size_t n = 0, kept = 0;
  for (auto _ : state) {
    for (const Line& l : lines) {
      ++n;
      if (l.stored.empty()) continue;
      auto r = sh.st().Tx(ctx, [&](store::Transaction& tx) -> orim::Result<void> {
        store::Args a{task, store::Store::WallSeconds(), l.kind, l.stored};
        TRY(tx.Exec(ctx, "INSERT INTO steps (task_id, ts, type, payload) VALUES (?, ?, ?, ?)", a));
        return orim::Ok();
      });
      if (!r) state.SkipWithError(r.error().What().c_str());
      ++kept;
    }
  }
  SetCounters(state, n, kept);
}
BENCHMARK(BM_BareInsert)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
