// The load target of bench/api/run: the API server's whole guard chain on
// 127.0.0.1 with four routes: /bare (public, answered inline), the API's own
// /health (public), /api/who (a session route
// reached with a session cookie from the allowed host "bench.lan") and the
// same route reached by local trust (a loopback Host from this user).
// Keeps its files in the folder it is given; prints "<port> <session
// token>" and serves until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "api/own_server.h"
#include "api/server.h"
#include "auth/auth.h"
#include "httpd/server.h"
#include "store/store.h"

using namespace orim;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: api_guarded_server DIR [PORT]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint16_t port = argc > 2 ? static_cast<uint16_t>(std::atoi(argv[2])) : 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
  base::Context ctx;
  auto st = store::Store::Open(ctx, dir + "/db/orim.db");
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().What().c_str());
    return 1;
  }
  config::Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.AllowedHosts = {"bench.lan"};
  if (!config::EnsureDataDir(cfg.DataDir)) return 1;
  auto s = api::testing::ForStore(cfg, st->get());
  httpd::RouteOptions inline_route;
  inline_route.blocking = false;
  s->Register("GET /bare", api::Access::kPublic,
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
  int sig = 0;
  sigwait(&stop, &sig);
  http.Shutdown(base::Clock::now() + std::chrono::seconds(2));
  return 0;
}
