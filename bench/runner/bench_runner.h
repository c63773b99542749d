// What the runner benchmarks share: a store and registry in a temporary
// folder, and a Runner wired to them with a configuration the benchmark may
// adjust before the registry is made. Aborts on any set-up failure.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "registry/registry.h"
#include "runner/runner.h"
#include "runner/runner_access.h"
#include "store/store.h"

namespace orim::benchrunner {

struct BenchRunner {
  std::string dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  runner::Runner r;
  base::Context ctx;

  explicit BenchRunner(const std::function<void(config::Config&)>& adjust = nullptr) {
    char tmpl[] = "/tmp/orim-runner-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto opened = store::Store::Open(ctx, dir + "/data/orim-agent.db");
    if (!opened) std::abort();
    st = std::move(*opened);
    config::Config cfg;
    cfg.Layout = "system";
    cfg.DataDir = dir + "/data";
    cfg.HomeDir = dir + "/home";
    cfg.TasksRoot = dir + "/tasks";
    cfg.TZ = "UTC";
    if (adjust) adjust(cfg);
    reg = registry::New(cfg, st.get());
    r.Cfg = cfg;
    r.Store = st.get();
    r.Reg = reg.get();
    r.Logf = [](std::string_view) {};
  }
  ~BenchRunner() {
    (void)st->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace orim::benchrunner
