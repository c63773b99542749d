// The load target of bench/httpd/run: GET /health answering the same JSON
// object as the Go and Node baselines, on the httpd server layer.
//   /health       a route that does not block (answered on the I/O thread)
//   /health-pool  the same answer from a blocking route (on the handler pool)
// Usage: httpd_health_server PORT [IO_THREADS]
#include <openssl/rand.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "httpd/server.h"

int main(int argc, char** argv) {
  using namespace orim;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS]\n", argv[0]);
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
  httpd::ServerOptions opts;
  opts.io_threads = io;
  httpd::Server srv(std::move(r), opts);
  auto b = srv.ListenTCP("127.0.0.1", static_cast<uint16_t>(port));
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().What().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(2));
  return 0;
}
