// GET /health in process with the bridges' health hook over a manager with
// two running slots, beside the same server without the hook and beside a
// hook that returns the same list as a fixed value (what writing the two
// entries costs, whoever gives them).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "api/own_server.h"
#include "api/server.h"
#include "base/taskgroup.h"
#include "bridges/manager.h"
#include "httpd/server.h"
#include "registry/registry.h"
#include "store/store.h"

using namespace orim;

namespace {

// A bridge that starts at once and runs until it is stopped.
class IdleBridge : public bridges::Bridge {
 public:
  // The base gets the name the manager asked for, so this one class can fill both slots.
  IdleBridge(bridges::Host* h, const std::string& name) : b(h, name) { b.Events = false; }
  void ConfigureLive(const bridges::Config& c) override { b.SetCfg(c); }
  void OnEvent(const base::Context&, const bus::Event&) override {}
  Result<void> Run(const base::Context&) override { return Ok(); }
  // Succeeds without any network traffic, so the tokens in the settings need not be real.
  Result<std::string> Start(const base::Context&, const bridges::Config&) override { return std::string("bot"); }
  json::Obj Status() override { return {}; }
  void Stop(const base::Context&) override {}
  Result<json::Obj> Test(const base::Context&, const std::string&) override { return json::Obj{}; }
  bridges::Base& base() override { return b; }
  bridges::Base b;
};

struct Fixture {
  std::string dir;
  // The store and the registry are declared before the manager, which holds plain pointers to
  // both, so they are destroyed after it.
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<bridges::Manager> m;
  api::testing::OwnServer s;
  std::function<std::shared_ptr<const json::Value>()> hook;
  base::TaskGroup runs;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("orim-health-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    st = std::move(*store::Store::Open(base::Context(), dir + "/orim-agent.db"));
    config::Config cfg;
    cfg.DataDir = dir;
    cfg.KeyFile = dir + "/secret.key";
    reg = registry::New(cfg, st.get());
    (void)reg->Update(base::Context(), json::Obj{{"bridges.telegram.enabled", true},
                                                 {"bridges.telegram.token", "111:first"},
                                                 {"bridges.bale.enabled", true},
                                                 {"bridges.bale.token", "222:second"}});
    auto idle = [](bridges::Manager& mg, const std::string& name) -> std::shared_ptr<bridges::Bridge> {
      return std::make_shared<IdleBridge>(&mg, name);
    };
    m = std::make_unique<bridges::Manager>(nullptr, reg.get(), st.get(),
                                           bridges::Factories{{"telegram", idle}, {"bale", idle}});
    m->Logf = [](std::string_view) {};
    // Run gets its own task so that the constructor can go on. The wait that follows lasts until
    // Polling lists both slots, so no benchmark measures a half-filled list.
    runs.Go("bridges", [this](const base::Context& c) { m->Run(c); });
    while (m->Polling().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s = api::testing::ForStore(cfg, st.get());
    s->Instance = std::string(32, 'a');
    // The hook keeps a plain pointer to the manager and must not be called once the manager is
    // gone.
    hook = [mg = m.get()] { return mg->HealthList(); };
  }
  ~Fixture() {
    // The order matters: Stop and Join end the manager's Run before Shutdown, and the server goes
    // before the manager because its hook may still point there.
    runs.Stop();
    runs.Join();
    m->Shutdown();
    s.reset();
    m.reset();
    std::filesystem::remove_all(dir);
  }
  // The host and peer are the same loopback values for all three benchmarks, so only the hook
  // differs between them.
  int Get() const {
    httpd::InProcessRequest r;
    r.target = "/health";
    r.headers.Set("Host", "127.0.0.1:8790");
    r.peer.kind = httpd::Peer::Kind::kTCP;
    r.peer.address = "127.0.0.1";
    return httpd::ServeInProcess(s->Handler(), std::move(r)).status;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_HealthPlain(benchmark::State& state) {
  // Cleared explicitly so the result does not depend on which benchmark ran before. This first use
  // of F also builds the fixture outside the timed loop.
  F().s->HealthBridges = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(F().Get());
}
BENCHMARK(BM_HealthPlain);

void BM_HealthBridges(benchmark::State& state) {
  F().s->HealthBridges = F().hook;
  for (auto _ : state) benchmark::DoNotOptimize(F().Get());
  // The fixture is shared, so a hook left in place would carry over to later benchmarks.
  F().s->HealthBridges = nullptr;
}
BENCHMARK(BM_HealthBridges);

void BM_HealthConst(benchmark::State& state) {
  // The list is copied once before timing, and each request then gets the same pointer without
  // asking the manager. If the plain server took 10 microseconds, this one 12 and the live hook
  // 13, writing the entries would cost 2 and fetching the list 1.
  auto v = std::make_shared<const json::Value>(*F().hook());
  F().s->HealthBridges = [v] { return v; };
  for (auto _ : state) benchmark::DoNotOptimize(F().Get());
  F().s->HealthBridges = nullptr;
}
BENCHMARK(BM_HealthConst);

}  // namespace

BENCHMARK_MAIN();
