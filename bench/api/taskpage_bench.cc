// GET /api/tasks/{id} of a task with 100,000 steps and 2,000 messages,
// served in process through the whole guard chain and the core: a page of
// limit=50 beside the whole task.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/own_server.h"
#include "api/server.h"
#include "core/core.h"
#include "daemon/coreface.h"
#include "httpd/server.h"
#include "inprocess.h"
#include "registry/registry.h"
#include "store/store.h"

using namespace orim;

namespace {

// Fills one task in a temporary store and times GETs of it with different queries. Both cases
// share a single World, so the costly fill happens once and both read the same rows. World owns
// the store, registry and core and hands them to each other as raw pointers, which is why the
// order of building and tearing down matters.
constexpr int kSteps = 100000;
constexpr int kMessages = 2000;

struct World {
  std::string dir;
  base::Context ctx;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<core::Core> core;
  std::shared_ptr<daemon::CoreFace> face;
  api::testing::OwnServer api;
  int64_t task = 0;

  World() {
    char tmpl[] = "/tmp/orim-taskpage-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    dir = mkdtemp(tmpl);
    config::Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.KeyFile = dir + "/data/key";
    (void)config::EnsureDataDir(cfg.DataDir);
    st = std::move(*store::Store::Open(ctx, cfg.DataDir + "/orim-agent.db"));
    reg = registry::New(cfg, st.get());
    core = core::New(cfg, st.get(), reg.get(), nullptr);
    face = std::make_shared<daemon::CoreFace>(
        daemon::CoreFace::Of(*core));
    api = api::testing::ForStore(cfg, st.get());
    // An in-process request has no real connection whose owner could be looked up, so the
    // same-user check is answered with a constant.
    api->PeerSameUser = [](const httpd::Request&) { return true; };
    api.UseCore(face);
    store::NewTask nt;
    nt.Prompt = "a long task";
    nt.Title = "long";
    task = st->AddTask(ctx, nt)->ID;
    (void)st->Do(ctx, [&](const base::Context& tx) -> Result<void> {
      // All 102,000 rows go in under one Do call, and the inserts use the context it passes in
      // rather than the outer one. TRY leaves the callback at the first insert that fails.
      for (int i = 0; i < kMessages; ++i) {
        store::NewMessage m;
        m.TaskID = task;
        // Even numbers are the user's, odd ones the assistant's, as in a conversation taking
        // turns.
        m.Role = i % 2 ? "assistant" : "user";
        m.Text = "message " + std::to_string(i);
        TRY(st->AddMessage(tx, m));
      }
      for (int i = 0; i < kSteps; ++i) {
        json::Obj text{{"type", "text"}, {"text", "step " + std::to_string(i)}};
        // Step 5 becomes {"type":"assistant","message":{"content":[{"type":"text","text":"step
        // 5"}]}}.
        json::Obj payload{{"type", "assistant"}, {"message", json::Obj{{"content", json::List{text}}}}};
        TRY(st->AddStep(tx, task, "assistant", payload));
      }
      return Ok();
    });
  }
  ~World() {
    // Users go before what they use: the server, then the core, then the registry and the store.
    // The directory is removed last, once the store that has its database there is gone.
    api.reset();
    core.reset();
    reg.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }

  size_t Get(const std::string& query) {
    return bench::GetInProcess(api->Handler(), "/api/tasks/" + std::to_string(task) + query);
  }
};

World& world() {
  static World w;
  return w;
}

// One GET of the task with the query; the answer's size as a counter.
void BM_Task(benchmark::State& state, const std::string& query) {
  // Fetched before the loop, so the fill is never part of the timing.
  World& w = world();
  size_t bytes = 0;
  for (auto _ : state) bytes = w.Get(query);
  // The size is that of the last iteration's answer; 0 stands for any status other than 200.
  if (bytes == 0) state.SkipWithError("the task did not answer 200");
  state.counters["bytes"] = static_cast<double>(bytes);
}
// The two cases differ in the query alone, so their times and byte counts compare directly.
BENCHMARK_CAPTURE(BM_Task, page50, std::string("?limit=50"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Task, whole, std::string(""))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
