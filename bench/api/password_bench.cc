// 50 concurrent wrong password checks against the owner's scrypt hash:
// the rate the 4 hashing slots allow and the peak resident memory.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "auth/secret.h"
#include "store/store.h"

using namespace orim;

namespace {

struct Install {
  std::string dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<auth::Auth> a;
};

Install& Shared() {
  static Install* in = [] {
    auto* i = new Install();
    char tmpl[] = "/tmp/orim-auth-bench-XXXXXX";
    i->dir = mkdtemp(tmpl);
    base::Context ctx;
    i->st = std::move(*store::Store::Open(ctx, i->dir + "/orim.db"));
    if (!*i->st->CreateOwner(ctx, *auth::HashPassword("the right password"), 1)) std::abort();
    config::Config cfg;
    cfg.DataDir = i->dir;
    i->a = auth::Auth::New(cfg, i->st.get());
    return i;
  }();
  return *in;
}

void BM_WrongPassword(benchmark::State& state) {
  Install& in = Shared();
  base::Context ctx;
  for (auto _ : state) {
    auto ok = in.a->CheckPassword(ctx, "a wrong password");
    if (!ok || *ok) state.SkipWithError("check failed");
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Every thread reports the same process figure: the average is it.
  state.counters["peak_rss_MiB"] =
      benchmark::Counter(static_cast<double>(ru.ru_maxrss) / 1024.0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_WrongPassword)->Threads(50)->UseRealTime()->MinTime(3);

}  // namespace
BENCHMARK_MAIN();
