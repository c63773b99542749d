// search --reindex: builds the search index anew from the database and the
// wiki folder, on a stopped server (the running one keeps its own index and
// builds it again itself when its file is deleted).
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/db.h"
#include "registry/registry.h"
#include "search/search.h"
#include "store/errors.h"
#include "store/store.h"

namespace orim::cli {
namespace {

Command searchCommand() {
  return Command{"search", "--reindex [config flags]",
                 "build the search index anew from the database and the wiki (the server stopped)", false, false, {}};
}

int runSearch(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = searchCommand();
  std::unique_ptr<flags::FlagSet> fs = MakeFlagSet(env, cmd);
  ConfigLoader load = ConfigFlags(*fs, env);
  bool* reindex = fs->Bool("reindex", false, "build the index anew (the server must be stopped)");
  if (!fs->Parse(args)) return 2;
  if (!fs->Args().empty() || !*reindex) {
    UsageLine(env, cmd);
    return 2;
  }
  auto cfg = load();
  if (!cfg) {
    ErrorLine(env, cfg.error().What());
    return 1;
  }
  struct stat st {};
  if (::stat(cfg->DBPath.c_str(), &st) != 0) {
    ErrorLine(env, fmt::format("no database at {}: nothing to index", cfg->DBPath));
    return 1;
  }
  const std::string index = search::IndexPath(cfg->DataDir);
  // The store's lock tells whether a server has the database: the index is
  // then that server's to build.
  // Opened to check it only: the index never changes the database.
  auto opened = store::Store::Open(ctx, cfg->DBPath, 1, true, env.Clocks);
  if (!opened) {
    if (Is(opened.error(), store::kErrInUse)) {
      ErrorLine(env, fmt::format("the server is running and holds {}: stop it first ({}), or delete {} and the "
                                 "server builds the index again in the background",
                                 cfg->DBPath, DBStopHint(cfg->OS), index));
    } else {
      ErrorLine(env, opened.error().What());
    }
    return 1;
  }
  std::unique_ptr<store::Store> db = std::move(*opened);
  std::unique_ptr<registry::Registry> reg = registry::New(*cfg, db.get());
  search::Service svc(search::Options{
      .DBPath = cfg->DBPath,
      .IndexPath = index,
      .WikiRoot = [&reg](const base::Context& c) { return reg->Str(c, "wiki.path"); },
      .Clocks = env.Clocks,
  });
  // One progress line, rewritten at most a few times a second.
  auto last = std::chrono::steady_clock::time_point();
  const auto started = std::chrono::steady_clock::now();
  auto progress = [&](const search::Progress& p) {
    const auto now = std::chrono::steady_clock::now();
    if (!p.ready && now - last < std::chrono::milliseconds(250)) return;
    last = now;
    env.Out() << fmt::format("\rindexing {} of {}", p.done, p.total) << (p.ready ? "\n" : "");
    env.Out().flush();
  };
  Result<void> built = svc.Rebuild(ctx, progress);
  (void)db->Close();
  if (!built) {
    env.Out() << "\n";
    ErrorLine(env, Wrap(built.error(), "search --reindex").What());
    return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  env.Out() << fmt::format("search index built in {:.1f} s: {}\n", secs, index);
  return 0;
}

}  // namespace

void RegisterSearch(Registry& r) {
  Command c = searchCommand();
  c.Run = runSearch;
  r.Register(std::move(c));
}

}  // namespace orim::cli
