// Storage views over a large tree.
//
// BM_Storage: the whole overview (every owner's media and artifacts) over
// 6 owners with 200 tasks each, 5 files per task, one task holding 1,500
// files (so its owner's list is cut at 1,000) and one holding a
// node_modules folder of 100,000 files that is never entered.
// BM_BareWalk: the same folders walked by hand in the same run (readdir
// and lstat of every listed file, dependency folders skipped), the floor
// that the overview should stay close to. The peak resident memory after
// the runs is reported as max_rss_mb: the lists are bounded at 1,000
// entries per owner, so it must not grow with the tree.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/core.h"
#include "store/store.h"

namespace {

using namespace orim;

constexpr int kOwners = 6;
constexpr int kTasks = 200;
constexpr int kFiles = 5;
constexpr int kModules = 100'000;

struct Tree {
  // The tree goes when the program ends.
  ~Tree() {
    c.reset();
    st.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  config::Config cfg;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<core::Core> c;
};

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

Tree& Fixture() {
  static std::unique_ptr<Tree> t = [] {
    auto tree = std::make_unique<Tree>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "orim-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    tree->dir = tmpl;
    config::Config& cfg = tree->cfg;
    cfg.DataDir = tmpl + "/data";
    cfg.HomeDir = tmpl + "/home";
    cfg.TasksRoot = tmpl + "/tasks";
    cfg.FilesDir = tmpl + "/data/files";
    cfg.TZ = "UTC";
    base::Context ctx;
    auto st = store::Store::Open(ctx, cfg.DataDir + "/orim-agent.db");
    if (!st) throw std::runtime_error(st.error().What());
    tree->st = std::move(*st);
    bool big = false, modules = false;
    for (int o = 0; o < kOwners; ++o) {
      std::optional<int64_t> agent;
      if (o > 0) {
        auto a = tree->st->AddAgent(ctx, store::NewAgent{.Slug = "a" + std::to_string(o), .Name = "A"});
        if (!a) throw std::runtime_error(a.error().What());
        agent = a->ID;
      }
      for (int i = 0; i < kTasks; ++i) {
        store::NewTask n;
        n.Prompt = "p";
        n.Title = "t";
        n.AgentID = agent;
        auto task = tree->st->AddTask(ctx, n);
        if (!task) throw std::runtime_error(task.error().What());
        const std::string d = cfg.TasksRoot + "/" + std::to_string(task->ID);
        std::filesystem::create_directories(d + "/out");
        for (int f = 0; f < kFiles; ++f) Touch(d + "/out/f" + std::to_string(f) + ".txt");
        if (!big) {
          big = true;
          for (int f = 0; f < 1500; ++f) Touch(d + "/many" + std::to_string(f) + ".md");
        } else if (!modules) {
          modules = true;
          for (int k = 0; k < kModules; k += 1000) {
            const std::string m = d + "/node_modules/p" + std::to_string(k);
            std::filesystem::create_directories(m);
            for (int f = 0; f < 1000; ++f) Touch(m + "/i" + std::to_string(f) + ".js");
          }
        }
      }
    }
    tree->c = core::New(cfg, tree->st.get(), nullptr, nullptr);
    return tree;
  }();
  return *t;
}

void BM_Storage(benchmark::State& state) {
  Tree& t = Fixture();
  base::Context ctx;
  int64_t count = 0;
  for (auto _ : state) {
    auto s = t.c->Files().Storage(ctx);
    if (!s) {
      state.SkipWithError(s.error().What().c_str());
      return;
    }
    count = s->Count;
    benchmark::DoNotOptimize(s);
  }
  state.counters["files"] = static_cast<double>(count);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Storage)->Unit(benchmark::kMillisecond);

int64_t Walk(const std::string& dir) {
  int64_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "node_modules") continue;
    const std::string p = dir + "/" + name;
    struct stat sb {};
    if (::lstat(p.c_str(), &sb) != 0) continue;
    if (S_ISDIR(sb.st_mode)) {
      n += Walk(p);
    } else {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

void BM_BareWalk(benchmark::State& state) {
  Tree& t = Fixture();
  int64_t count = 0;
  for (auto _ : state) {
    count = Walk(t.cfg.TasksRoot);
    benchmark::DoNotOptimize(count);
  }
  state.counters["files"] = static_cast<double>(count);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
