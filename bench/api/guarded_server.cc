// The load target of bench/api/run: the API server's whole guard chain on
// 127.0.0.1 with three routes: /health (public), /api/who (a session route
// reached with a session cookie from the allowed host "bench.lan") and the
// same route reached by local trust (a loopback Host from this user).
// Prints "<port> <session token>" and serves until stdin closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "api/server.h"
#include "auth/auth.h"
#include "httpd/server.h"
#include "store/store.h"

using namespace orim;

int main(int argc, char** argv) {
  const uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;
  char tmpl[] = "/tmp/orim-api-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  base::Context ctx;
  auto st = store::Store::Open(ctx, std::string(dir) + "/db/orim.db");
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().What().c_str());
    return 1;
  }
  config::Config cfg;
  cfg.DataDir = std::string(dir) + "/data";
  cfg.AllowedHosts = {"bench.lan"};
  if (!config::EnsureDataDir(cfg.DataDir)) return 1;
  auto s = api::Server::New(cfg, st->get());
  httpd::RouteOptions inline_route;
  inline_route.blocking = false;
  s->Register("GET /health", api::Access::kPublic,
              [](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Reply(200, R"({"ok":true})"); }, inline_route);
  s->Register("GET /api/who", api::Access::kSession,
              [](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Reply(200, R"({"ok":true})"); }, inline_route);
  auto sess = s->Auth->NewSession(ctx, "127.0.0.1", "bench", false);
  if (!sess) return 1;

  httpd::Router router;
  if (!router.Handle("/", s->Handler(), inline_route)) return 1;
  httpd::ServerOptions opts;
  opts.io_threads = 4;
  opts.conn_context = [&](const base::Context& c, const httpd::Peer& p) { return s->ConnContext(c, p); };
  httpd::Server http(std::move(router), opts);
  auto b = http.ListenTCP("127.0.0.1", port);
  if (!b) return 1;
  std::cout << b->port << " " << sess->Token << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  http.Shutdown(base::Clock::now() + std::chrono::seconds(2));
  s.reset();
  st->reset();
  std::string cmd = std::string("rm -rf ") + dir;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
