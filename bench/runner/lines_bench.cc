// Cost of reading engine output: handleLine over a recorded turn's lines
// (init, assistant text and tool use, tool result, progress ticks, result)
// for one run, then for 15 background runs plus two chats, each line on a
// run of its own task; beside it the bare Store::AddStep of the same lines
// in the same run, so that the reader's share shows and can be compared as
// runs grow. Counters: lines/s, the p99 time of one line, and the events a
// reader of the bus (draining like the websocket) did not see.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_runner.h"

namespace {

using namespace orim;

const std::vector<std::string>& Recorded() {
  static const std::vector<std::string> lines = {
      R"({"type": "system", "subtype": "init", "session_id": "sess-bench", "tools": ["Bash", "Read"], "model": "m"})",
      R"({"type": "assistant", "message": {"id": "msg_1", "model": "m", "content": [{"type": "text", "text": "Let me look at the files first."}], "usage": {"input_tokens": 1200, "cache_read_input_tokens": 30000, "output_tokens": 12}}})",
      R"({"type": "assistant", "message": {"id": "msg_1", "model": "m", "content": [{"type": "tool_use", "id": "tu_1", "name": "Bash", "input": {"command": "ls -la"}}]}})",
      R"({"type": "tool_progress", "tool_use_id": "tu_1"})",
      R"({"type": "user", "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "tu_1", "content": "total 8\ndrwx------ 2 u u 4096 .\n-rw------- 1 u u 120 notes.md", "is_error": false}]}})",
      R"({"type": "assistant", "message": {"id": "msg_2", "model": "m", "content": [{"type": "text", "text": "There is one notes file; it lists three open items."}], "usage": {"input_tokens": 1300, "cache_read_input_tokens": 30000, "output_tokens": 20}}})",
      R"({"type": "result", "subtype": "success", "is_error": false, "num_turns": 2, "result": "There is one notes file.", "session_id": "sess-bench", "duration_ms": 1800, "total_cost_usd": 0.0123, "usage": {"input_tokens": 2500, "output_tokens": 32}})",
  };
  return lines;
}

struct Fixture : benchrunner::BenchRunner {
  // A "running" task of the kind with a run record in the runner's table.
  std::shared_ptr<runner::Proc> Run(const std::string& kind) {
    store::NewTask nt;
    nt.Kind = kind;
    nt.Prompt = "bench";
    auto t = st->AddTask(ctx, nt);
    if (!t) std::abort();
    (void)st->TakePending(ctx, t->ID);
    (void)st->UpdateTask(ctx, t->ID, {{"status", store::Arg("running")}});
    (void)r.AddRun(runner::RunInfo{t->ID, kind, std::nullopt, false, false});
    auto p = std::make_shared<runner::Proc>();
    p->TaskID = t->ID;
    p->Kind = kind;
    return p;
  }
};

// Drains a subscription like a live reader and counts what it saw.
struct Reader {
  std::shared_ptr<bus::Subscription> sub;
  std::atomic<int64_t> seen{0};
  std::atomic<bool> stop{false};
  std::thread th;
  explicit Reader(store::Store& st) : sub(st.Bus.Subscribe()) {
    th = std::thread([this] {
      base::Context ctx;
      while (!stop) {
        if (sub->C.RecvFor(ctx, std::chrono::milliseconds(20))) ++seen;
      }
      while (sub->C.TryRecv()) ++seen;
    });
  }
  ~Reader() {
    stop = true;
    th.join();
    sub->Close();
  }
};

// Feeds one recorded turn to every run per iteration; bare: AddStep only.
void Lines(benchmark::State& state, bool bare) {
  Fixture f;
  const int background = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<runner::Proc>> runs;
  runs.push_back(f.Run("task"));
  for (int i = 1; i < background; ++i) runs.push_back(f.Run("task"));
  if (background > 1) {
    runs.push_back(f.Run("chat"));
    runs.push_back(f.Run("chat"));
  }
  auto reader = std::make_unique<Reader>(*f.st);
  int64_t seen = 0;
  std::vector<double> per_line;
  int64_t lines = 0, rounds = 0;
  for (auto _ : state) {
    ++rounds;
    for (auto& p : runs) {
      {
        std::lock_guard w(p->wmu);  // nothing else writes; keeps the turn bookkeeping honest
        p->turns = 1;
        p->pend.assign(1, runner::turnInfo{});
        p->stdinOpen = false;  // no engine behind the record: nothing to close or nudge
      }
      for (const auto& line : Recorded()) {
        const auto t0 = std::chrono::steady_clock::now();
        if (bare) {
          auto ev = runner::decodeEvent(line);
          std::string kind(ev->Val("type").Str());
          if (ev->Val("subtype").IsString()) kind += "/" + std::string(ev->Val("subtype").Str());
          (void)f.st->AddStep(f.ctx, p->TaskID, kind, json::RawJSON{line});
        } else {
          runner::RunnerAccess::handleLine(f.r, p, line);
        }
        per_line.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        ++lines;
      }
    }
  }
  reader->stop = true;
  reader->th.join();
  while (reader->sub->C.TryRecv()) ++reader->seen;
  seen = reader->seen;
  reader->th = std::thread([] {});
  // What the store published: every kept step and message, and for the
  // reader two task updates per turn (the session id, the settlement).
  int64_t published = 0;
  for (auto& p : runs) {
    published += static_cast<int64_t>(f.st->Steps(f.ctx, p->TaskID, 0).value_or(std::vector<store::Step>{}).size());
    if (!bare) {
      auto msgs = f.st->Messages(f.ctx, p->TaskID).value_or(std::vector<store::Message>{});
      published += static_cast<int64_t>(msgs.size()) - 1;  // the prompt came before the reader
      published += 2 * rounds;
    }
  }
  std::sort(per_line.begin(), per_line.end());
  const double p99 = per_line.empty() ? 0 : per_line[std::min(per_line.size() - 1, per_line.size() * 99 / 100)];
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = p99;
  state.counters["runs"] = static_cast<double>(runs.size());
  state.counters["bus_drops"] = static_cast<double>(std::max<int64_t>(0, published - seen));
}

void BM_HandleLine(benchmark::State& state) { Lines(state, false); }
void BM_BareAddStep(benchmark::State& state) { Lines(state, true); }

BENCHMARK(BM_HandleLine)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAddStep)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
