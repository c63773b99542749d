// Sub-agent view benchmarks.
//
// BM_List and BM_Conversations build the agent list and the conversation
// list over N sub-agents (each with a chat of a few messages and an inbox
// item); BM_AgentCounts is the one per-agent counts call both make, for
// comparison. The counter "queries" is the number of SQL statements the
// call ran (counted by a trace hook on every connection): it stays the
// same for 20 and 200 agents.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "agents/agents.h"
#include "bench_common.h"
#include "store/store.h"

namespace {

using namespace orim;

using benchcommon::BenchCore;
using benchcommon::Check;
using benchcommon::g_statements;

// Each benchmark times one call against a freshly seeded temporary store and also reports how many
// SQL statements that call took. Run builds a World of N agents, reads the global statement
// counter, loops over the given call and divides the counter's growth by the number of calls. That
// counter is fed by a trace callback which main registers before a World can open its store. A
// failed step throws through Check, and since nothing here catches it the program ends instead of
// timing a broken call.
struct World {
  std::string dir;
  std::unique_ptr<store::Store> st;
  BenchCore core;
  agents::Service svc;
  base::Context ctx;
  std::map<int64_t, std::optional<double>> chats;  // every chat, never seen

  explicit World(int n) {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string, and
    // dir is copied only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orim-bench-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
    auto opened = store::Store::Open(ctx, dir + "/orim-agent.db");
    Check(opened.has_value(), "open");
    st = std::move(*opened);
    // AddMainChat also fills in the store and main chat of core, so it must run before the service
    // is used. With 20 agents the map ends up holding 21 chats.
    chats[benchcommon::AddMainChat(ctx, st.get(), core)] = std::nullopt;
    svc.Core = &core;
    svc.Store = st.get();
    svc.Cfg.SafeMode = true;
    svc.Logf = [](std::string_view) {};
    for (int i = 0; i < n; ++i) {
      auto a = st->AddAgent(ctx, store::NewAgent{.Slug = "agent-" + std::to_string(i),
                                                 .Name = "Agent " + std::to_string(i),
                                                 .Goal = "goal",
                                                 .Responsibilities = "",
                                                 .AskFirst = "",
                                                 .Status = "active",
                                                 .Handle = ""});
      Check(a.has_value(), "agent");
      store::NewTask chat;
      chat.Prompt = "prompt";
      chat.Kind = "chat";
      chat.AgentID = a->ID;
      auto t = st->AddTask(ctx, chat);
      Check(t.has_value(), "chat");
      chats[t->ID] = std::nullopt;
      // The chat row needs the agent's id and the agent row needs the chat's id, so the link back
      // is a second write.
      Check(st->UpdateAgent(ctx, a->ID, store::Changes{{"chat_task_id", t->ID}}).has_value(), "link");
      for (int k = 0; k < 3; ++k) {
        store::NewMessage msg;
        msg.TaskID = t->ID;
        msg.Role = k % 2 ? "user" : "assistant";
        msg.Text = "message " + std::to_string(k);
        Check(st->AddMessage(ctx, msg).has_value(), "message");
      }
      store::NewInboxItem item;
      item.Kind = "review";
      item.Title = "look";
      item.AgentID = a->ID;
      Check(st->AddInboxItem(ctx, item).has_value(), "item");
    }
  }
  ~World() {
    // The store closes its database before the folder under it is deleted.
    st.reset();
    std::filesystem::remove_all(dir);
  }
};

template <class F>
void Run(benchmark::State& state, F&& call) {
  World w(static_cast<int>(state.range(0)));
  // Read after the World is built, so that the seeding statements stay out of the count.
  int64_t before = g_statements.load();
  int64_t calls = 0;
  for (auto _ : state) {
    call(w);
    ++calls;
  }
  // Dividing by the calls makes the figure independent of the iteration count: 7,000 statements
  // over 1,000 calls give 7.
  state.counters["queries"] = static_cast<double>(g_statements.load() - before) / static_cast<double>(calls);
}

void BM_List(benchmark::State& state) {
  Run(state, [](World& w) {
    auto r = w.svc.List(w.ctx, true);
    Check(r.has_value(), "list");
    benchmark::DoNotOptimize(r);
  });
}

void BM_Conversations(benchmark::State& state) {
  Run(state, [](World& w) {
    auto r = w.svc.Conversations(w.ctx, true);
    Check(r.has_value(), "conversations");
    benchmark::DoNotOptimize(r);
  });
}

// Asks the store directly, without going through the service.
void BM_AgentCounts(benchmark::State& state) {
  Run(state, [](World& w) {
    auto r = w.st->AgentCounts(w.ctx, store::AgentRef());
    Check(r.has_value(), "counts");
    benchmark::DoNotOptimize(r);
  });
}

// The one chat-summary read of the conversation list, alone.
void BM_ChatSummaries(benchmark::State& state) {
  Run(state, [](World& w) {
    auto r = w.st->ChatSummaries(w.ctx, w.chats);
    Check(r.has_value(), "summaries");
    benchmark::DoNotOptimize(r);
  });
}

BENCHMARK(BM_List)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Conversations)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgentCounts)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatSummaries)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // SQLite runs auto extensions only for connections opened after they are registered, so this
  // must come before the benchmarks run.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(benchcommon::CountStatements));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
