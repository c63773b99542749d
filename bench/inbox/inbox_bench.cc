// Inbox benchmarks.
//
// BM_List lists N sub-agents' open entries (2,000 in all: questions,
// alerts and reviews); BM_StoreReads makes the store reads the listing is
// built from (the open questions, the open and the snoozed items and one
// row per agent), for comparison. The counter "queries" is the number of
// SQL statements per call, counted by a trace hook on every connection:
// it follows the number of agents, not the number of entries.
//
// BM_Sweep is one due sweep over 500 work folders of 100 items each, one
// item per folder due and already promoted: the steady state in which the
// lists are unchanged between passes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "../agents/bench_common.h"
#include "config/config.h"
#include "inbox/inbox.h"
#include "registry/registry.h"
#include "store/store.h"
#include "wiki/wiki.h"
#include "work/work.h"

namespace {

using namespace orim;

using benchcommon::BenchCore;
using benchcommon::Check;
using benchcommon::g_statements;

struct World {
  std::string dir;
  config::Config cfg;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  wiki::Wiki wiki;
  work::Work work;
  BenchCore core;
  agents::Service svc;
  inbox::Inbox ib;
  base::Context ctx;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orim-bench-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
    cfg.DataDir = dir + "/data";
    cfg.HomeDir = dir;
    cfg.KeyFile = dir + "/data/secret.key";
    cfg.Wiki = dir + "/ws";
    cfg.TZ = "UTC";
    std::filesystem::create_directories(cfg.Wiki);
    auto opened = store::Store::Open(ctx, cfg.DataDir + "/orim-agent.db");
    Check(opened.has_value(), "open");
    st = std::move(*opened);
    reg = registry::New(cfg, st.get());
    wiki.Cfg = cfg;
    wiki.Reg = reg.get();
    wiki.Logf = [](std::string_view) {};
    work.Wiki = &wiki;
    work.Store = st.get();
    benchcommon::AddMainChat(ctx, st.get(), core);
    svc.Core = &core;
    svc.Store = st.get();
    svc.Reg = reg.get();
    svc.Cfg.SafeMode = true;
    svc.Logf = [](std::string_view) {};
    ib.Agents = &svc;
    ib.Work = &work;
    ib.Logf = [](std::string_view) {};
  }
  ~World() {
    st.reset();
    std::filesystem::remove_all(dir);
  }

  // N agents sharing 2,000 open entries.
  void Entries(int agents) {
    std::vector<int64_t> ids, tasks;
    for (int i = 0; i < agents; ++i) {
      auto a = st->AddAgent(ctx, store::NewAgent{.Slug = "agent-" + std::to_string(i),
                                                 .Name = "Agent " + std::to_string(i),
                                                 .Goal = "goal",
                                                 .Responsibilities = "",
                                                 .AskFirst = "",
                                                 .Status = "active",
                                                 .Handle = ""});
      Check(a.has_value(), "agent");
      ids.push_back(a->ID);
      store::NewTask t;
      t.Prompt = "p";
      t.AgentID = a->ID;
      auto task = st->AddTask(ctx, t);
      Check(task.has_value(), "task");
      tasks.push_back(task->ID);
    }
    for (int i = 0; i < 2000; ++i) {
      size_t k = static_cast<size_t>(i) % ids.size();
      if (i % 4 == 0) {
        Check(st->AddQuestion(ctx, tasks[k], "question", "q", json::Value(), json::Value()).has_value(), "question");
      } else {
        store::NewInboxItem item;
        item.Kind = i % 4 == 1 ? "alert" : "review";
        item.Title = "look";
        item.AgentID = ids[k];
        Check(st->AddInboxItem(ctx, item).has_value(), "item");
      }
    }
  }

  // 500 folders of 100 items, one due in each.
  void Folders() {
    for (int f = 0; f < 500; ++f) {
      std::string folder = cfg.Wiki + "/Agent/Projects/p" + std::to_string(f);
      std::filesystem::create_directories(folder);
      std::ofstream out(folder + "/open.md");
      out << "# Project " << f << "\n\nstatus\n\n## برنامه\n";
      out << "- [ ] due one 📅 2026-01-01 09:00\n";
      for (int i = 1; i < 100; ++i) out << "- [ ] item " << i << " of " << f << "\n  a note\n";
    }
  }
};

template <class F>
void Run(benchmark::State& state, World& w, F&& call) {
  int64_t before = g_statements.load();
  int64_t calls = 0;
  for (auto _ : state) {
    call(w);
    ++calls;
  }
  state.counters["queries"] = static_cast<double>(g_statements.load() - before) / static_cast<double>(calls);
}

void BM_List(benchmark::State& state) {
  World w;
  w.Entries(static_cast<int>(state.range(0)));
  Run(state, w, [](World& w) {
    auto r = w.ib.List(w.ctx, agents::Ref());
    Check(r.has_value(), "list");
    benchmark::DoNotOptimize(r);
  });
}

void BM_StoreReads(benchmark::State& state) {
  World w;
  int agents = static_cast<int>(state.range(0));
  w.Entries(agents);
  Run(state, w, [agents](World& w) {
    auto q = w.st->OwnedQuestions(w.ctx, store::AgentRef(), "open");
    auto o = w.st->OpenInbox(w.ctx, store::AgentRef(), std::nullopt);
    auto s = w.st->InboxItems(w.ctx, store::InboxFilter{.Status = {"snoozed"}, .Limit = -1});
    Check(q.has_value() && o.has_value() && s.has_value(), "reads");
    for (int i = 1; i <= agents; ++i) {
      auto a = w.st->Agent(w.ctx, static_cast<int64_t>(i));
      benchmark::DoNotOptimize(a);
    }
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(o);
  });
}

void BM_Sweep(benchmark::State& state) {
  World w;
  w.Folders();
  auto first = w.ib.Sweep(w.ctx);
  Check(first.has_value() && first->Promoted.size() == 500, "first sweep");
  Run(state, w, [](World& w) {
    auto r = w.ib.Sweep(w.ctx);
    Check(r.has_value() && r->Promoted.empty(), "sweep");
    benchmark::DoNotOptimize(r);
  });
}

BENCHMARK(BM_List)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreReads)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(benchcommon::CountStatements));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
