// The load target of bench/httpd/tls_run: GET /health (the JSON answer of
// health_server.cc) on one server with two listeners, plain HTTP and TLS,
// the TLS one choosing its certificate per hello as the built-in HTTPS does
// (here one cached identity for every name).
// Usage: httpd_tls_server PORT TLS_PORT PEM [FIXED_TLS_PORT [IO_THREADS]]
//   PEM holds the private key and the certificate (a certificate cache entry);
//   FIXED_TLS_PORT, when not 0, serves TLS with that file as a fixed
//   certificate (no per-hello choice), for comparison.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "httpd/server.h"

int main(int argc, char** argv) {
  using namespace orim;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT TLS_PORT PEM [IO_THREADS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int tls_port = std::atoi(argv[2]);
  std::ifstream in(argv[3]);
  std::stringstream ss;
  ss << in.rdbuf();
  auto id = httpd::TLSIdentity::FromPEM(ss.str(), ss.str());
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().What().c_str());
    return 1;
  }
  const int fixed_port = argc > 4 ? std::atoi(argv[4]) : 0;
  const std::size_t io = argc > 5 ? static_cast<std::size_t>(std::atoi(argv[5])) : 4;
  const std::string body = R"({"ok":true,"version":"0.0.1","instance":"00000000000000000000000000000000"})";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httpd::Router r;
  (void)r.Handle("GET /health", [&body](httpd::Request&, httpd::ResponseWriter& w) {
    (void)httpd::ReplyJSON(w, 200, body);
  }, {.max_body = 1 << 20, .blocking = false});
  httpd::ServerOptions opts;
  opts.io_threads = io;
  httpd::Server srv(std::move(r), opts);
  httpd::TLSSelect tc;
  tc.acme_alpn = true;
  tc.select = [c = *id](const httpd::ClientHello&, bool) { return httpd::CertChoice{c, false}; };
  auto plain = srv.ListenTCP("127.0.0.1", static_cast<uint16_t>(port));
  auto tls = srv.ListenTLS("127.0.0.1", static_cast<uint16_t>(tls_port), tc);
  if (!plain || !tls) {
    std::fprintf(stderr, "%s\n", (!plain ? plain.error() : tls.error()).What().c_str());
    return 1;
  }
  if (fixed_port != 0) {
    auto fixed = srv.ListenTLS("127.0.0.1", static_cast<uint16_t>(fixed_port), httpd::TLSConfig{argv[3], argv[3]});
    if (!fixed) {
      std::fprintf(stderr, "%s\n", fixed.error().What().c_str());
      return 1;
    }
  }
  int sig = 0;
  sigwait(&set, &sig);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(2));
  return 0;
}
