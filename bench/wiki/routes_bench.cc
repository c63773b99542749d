// PUT /api/wiki/page of a page whose content did not change, beside GET of
// the same page, in process through the whole guard chain, over a
// checkout with a bare remote on this machine. Target: the unchanged save
// at most 3 times the read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../common/domain_server.h"
#include "api/server.h"
#include "httpd/server.h"
#include "registry/registry.h"
#include "store/store.h"
#include "wiki/wiki.h"

using namespace orim;

namespace {

// Holds the scratch directory, store, registry and server that both benchmarks share. The server
// is built from raw pointers to the store and the registry, so those two must outlive it. When the
// git setup fails, ok stays false and the pointers stay null.
struct World {
  std::string dir, sha;
  base::Context ctx;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<bench::DomainServer> server;
  api::Server* api = nullptr;
  bool ok = false;

  World() {
    char tmpl[] = "/tmp/orim-wikiroutes-XXXXXX";
    dir = mkdtemp(tmpl);
    config::Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.HomeDir = dir + "/home";
    cfg.KeyFile = dir + "/data/key";
    cfg.TZ = "UTC";
    (void)config::EnsureDataDir(cfg.DataDir);
    std::filesystem::create_directories(cfg.HomeDir);
    std::ofstream(cfg.HomeDir + "/.gitconfig")
        << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n[init]\n\tdefaultBranch = main\n";
    // HOME is the scratch home, so git takes its identity from the file written just above. A
    // first commit is pushed to main through the clone, which then becomes the wiki's workspace.
    const std::string sh = "HOME='" + cfg.HomeDir + "' sh -c 'git init -q --bare " + dir + "/remote.git && git clone -q " +
                           dir + "/remote.git " + dir + "/ws 2>/dev/null && cd " + dir +
                           "/ws && echo hi > README.md && git add README.md && git commit -qm init && "
                           "git push -q origin HEAD:main' >/dev/null 2>&1";
    if (std::system(sh.c_str()) != 0) return;
    st = std::move(*store::Store::Open(ctx, cfg.DataDir + "/orim-agent.db"));
    reg = registry::New(cfg, st.get());
    (void)reg->Update(ctx, json::Obj{{"wiki.path", dir + "/ws"}});
    server = std::make_unique<bench::DomainServer>(cfg, st.get(), reg.get());
    api = server->api.get();
    // Creates the page with no sha in the body, so the measured saves meet a page that already
    // exists.
    auto first = Do("PUT", R"({"content":"# page\n\nsome text\n"})");
    ok = first.status == 200;
    // The JSON escapes decode to the same bytes as this literal, so the hash is that of the
    // content just sent. A change to one text needs the same change in the other and in
    // BM_PutUnchanged.
    sha = wiki::BlobSHA("# page\n\nsome text\n");
  }
  ~World() {
    // The order follows the raw pointers: server, then registry, then store, and the directory
    // last.
    server.reset();
    reg.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }

  httpd::InProcessResponse Do(const std::string& method, const std::string& body = "") {
    httpd::InProcessRequest r;
    r.method = method;
    r.target = "/api/wiki/page?path=Agent/page.md";
    r.headers.Set("Host", "127.0.0.1:8790");
    if (!body.empty()) {
      r.headers.Set("Content-Type", "application/json");
      r.body = body;
    }
    r.peer.kind = httpd::Peer::Kind::kTCP;
    r.peer.address = "127.0.0.1";
    r.peer.port = 40000;
    r.peer.local_address = "127.0.0.1";
    r.peer.local_port = 8790;
    return httpd::ServeInProcess(api->Handler(), std::move(r));
  }
};

// Built on the first call and shared, so setup runs once and outside both timed loops.
World& world() {
  static World w;
  return w;
}

void BM_GetPage(benchmark::State& state) {
  World& w = world();
  // An error raised before the loop keeps its body from running, so Do is not called on a null
  // api.
  if (!w.ok) state.SkipWithError("the workspace could not be made");
  for (auto _ : state) {
    if (w.Do("GET").status != 200) state.SkipWithError("the read did not answer 200");
  }
}
BENCHMARK(BM_GetPage)->Unit(benchmark::kMicrosecond);

void BM_PutUnchanged(benchmark::State& state) {
  World& w = world();
  if (!w.ok) state.SkipWithError("the workspace could not be made");
  const std::string body = R"({"content":"# page\n\nsome text\n","sha":")" + w.sha + R"("})";
  for (auto _ : state) {
    if (w.Do("PUT", body).status != 200) state.SkipWithError("the save did not answer 200");
  }
}
BENCHMARK(BM_PutUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
