// What several benchmarks share: a fresh folder under /tmp with the
// database in it and the configuration of a system install there (the
// benchmark adds its own values before it makes its registry), and the
// tail of a latency sample.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "store/store.h"

namespace orim::benchcommon {

struct BenchStore {
  std::string dir;
  base::Context ctx;
  std::unique_ptr<store::Store> st;
  config::Config cfg;

  explicit BenchStore(const std::string& name) {
    std::string tmpl = "/tmp/orim-" + name + "-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = store::Store::Open(ctx, dir + "/orim-agent.db");
    if (!opened) std::abort();
    st = std::move(*opened);
    cfg.Layout = "system";
    cfg.DataDir = dir;
    cfg.KeyFile = dir + "/secret.key";
    cfg.ConfigPath = dir + "/orim-agent.toml";
  }
  ~BenchStore() {
    (void)st->Close();
    std::filesystem::remove_all(dir);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;
};

// The 99th percentile of the samples (sorted in place); 0 for none.
inline double P99(std::vector<double>& ns) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

}  // namespace orim::benchcommon
