// The load target of bench/httpd/run: GET /health answering the same JSON
// object as the Go and Node baselines, on the httpd server layer.
//   /health       a route that does not block (answered on the I/O thread)
//   /health-pool  the same answer from a blocking route (on the handler pool)
//   /stream-pool  a chunked stream from a blocking route: ?n= writes (1000)
//                 of ?size= bytes (64) each
// With a PEM (a certificate cache entry: key and certificate) the same
// server also serves TLS (bench/httpd/tls_run): on TLS_PORT choosing the
// certificate per hello as the built-in HTTPS does (one cached identity for
// every name), and on FIXED_TLS_PORT with the PEM as a fixed certificate file.
// Usage: httpd_health_server PORT [IO_THREADS [TLS_PORT FIXED_TLS_PORT PEM]]
#include <openssl/rand.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "httpd/server.h"

int main(int argc, char** argv) {
  using namespace orim;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS [TLS_PORT FIXED_TLS_PORT PEM]]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::size_t io = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 4;
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  const std::string body = R"({"ok":true,"version":"0.0.1","instance":")" + hex + R"("})";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httpd::Router r;
  auto health = [&body](httpd::Request&, httpd::ResponseWriter& w) { (void)httpd::ReplyJSON(w, 200, body); };
  (void)r.Handle("GET /health", health, {.max_body = 1 << 20, .blocking = false});
  (void)r.Handle("GET /health-pool", health);
  (void)r.Handle("GET /stream-pool", [](httpd::Request& q, httpd::ResponseWriter& w) {
    auto param = [&q](std::string_view name, long fallback) {
      auto v = q.QueryValue(name);
      long n = v ? std::atol(v->c_str()) : fallback;
      return n > 0 ? static_cast<std::size_t>(n) : static_cast<std::size_t>(fallback);
    };
    const std::size_t n = param("n", 1000), size = param("size", 64);
    std::string piece(size, 'x');
    piece.back() = '\n';
    w.Header().Set("Content-Type", "text/plain");
    if (!w.WriteHeader(200)) return;
    for (std::size_t i = 0; i < n; ++i) {
      if (!w.Write(piece)) return;
    }
  });
  httpd::ServerOptions opts;
  opts.io_threads = io;
  httpd::Server srv(std::move(r), opts);
  auto b = srv.ListenTCP("127.0.0.1", static_cast<uint16_t>(port));
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().What().c_str());
    return 1;
  }
  if (argc > 5) {
    std::ifstream in(argv[5]);
    std::stringstream pem;
    pem << in.rdbuf();
    auto id = httpd::TLSIdentity::FromPEM(pem.str(), pem.str());
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().What().c_str());
      return 1;
    }
    httpd::TLSSelect sel;
    sel.acme_alpn = true;
    sel.select = [c = *id](const httpd::ClientHello&, bool) { return httpd::CertChoice{c, false}; };
    auto per_hello = srv.ListenTLS("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[3])), sel);
    auto fixed = srv.ListenTLS("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[4])),
                               httpd::TLSConfig{argv[5], argv[5]});
    if (!per_hello || !fixed) {
      std::fprintf(stderr, "%s\n", (!per_hello ? per_hello.error() : fixed.error()).What().c_str());
      return 1;
    }
  }
  int sig = 0;
  sigwait(&set, &sig);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(2));
  return 0;
}
