/*
 * Scripted routes and the server's threads meet here under one mutex. The constructor lays out the
 * folder, starts the server on the socket and then writes the JSON file that points to it. A
 * request passes through Handle, which logs it, picks an answer under the lock, wakes WaitFor and
 * replies after the lock is released. Script, Always, Log and Count work on the same guarded
 * state, so a test may call them while requests run.
 */
#include "fakes/ops/ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "fakes/poll.h"

namespace orim::fakes {

FakeOps::FakeOps(const std::string& data_dir) {
  ::mkdir(data_dir.c_str(), 0700);
  const std::string run = data_dir + "/run";
  ::mkdir(run.c_str(), 0700);
  ::chmod(run.c_str(), 0700);
  // A Unix socket cannot bind to a path that exists, so a leftover file is removed before the
  // server is made.
  socket_ = run + "/ops.sock";
  ::unlink(socket_.c_str());
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return Handle(r); }, socket_);
  std::ofstream f(data_dir + "/daemon.json", std::ios::trunc);
  f << fmt::format(R"({{"pid":{},"api_port":1,"mcp_port":2,"instance":"fakeops","version":"0","started":1,)"
                   R"("ops_socket":"{}"}})",
                   ::getpid(), socket_);
}

FakeOps::~FakeOps() {
  // The handler captures this, so the server goes first, while the maps and mutex still exist.
  server_.reset();
  ::unlink(socket_.c_str());
}

void FakeOps::Script(const std::string& route, OpsAnswer a) {
  std::lock_guard lock(mu_);
  scripted_[route].push_back(std::move(a));
}

void FakeOps::Always(const std::string& route, OpsAnswer a) {
  std::lock_guard lock(mu_);
  always_[route] = std::move(a);
}

std::vector<OpsRequest> FakeOps::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

int FakeOps::Count(const std::string& route) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : log_) n += r.route == route ? 1 : 0;
  return n;
}

bool FakeOps::WaitFor(const std::string& route, int n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, Scaled(std::chrono::seconds(30)), [&] {
    int got = 0;
    for (const auto& r : log_) got += r.route == route ? 1 : 0;
    return got >= n;
  });
}

HttpReply FakeOps::Handle(const HttpRequest& req) {
  std::string path = req.target;
  // The query is not part of a route: "/a?x=1" asked with GET is logged and matched as "GET /a".
  if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  const std::string route = req.method + " " + path;
  OpsAnswer a{404, R"({"error":"not found"})", nullptr};
  {
    std::lock_guard lock(mu_);
    log_.push_back({route, req.body});
    if (auto it = scripted_.find(route); it != scripted_.end() && !it->second.empty()) {
      // Taking and popping under one lock gives each scripted answer to a single request.
      a = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto al = always_.find(route); al != always_.end()) {
      a = al->second;
    }
  }
  // Waking waiters before the hold lets WaitFor return while the answer is still blocked.
  cv_.notify_all();
  if (a.hold) a.hold();
  HttpReply r;
  r.status = a.status;
  r.body = a.body;
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

}  // namespace orim::fakes
