// A stand-in for a running server's operator socket, for the tests of the
// commands that talk to it: an HTTP server on run/ops.sock of a data folder
// (the folder owner-only, as the real socket's is) and a daemon.json that
// names it. Each route answers from a queue of scripted answers (then its
// standing answer, then 404 with the error envelope); an answer may be held
// until the test lets it go. Every request is logged.
//
// Test helper tests/fakes/ops: the operator-socket fake (scripted answers per route, held answers, a
// request log, the daemon.json that names the socket).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/httpserver/server.h"

namespace orim::fakes {

struct OpsAnswer {
  int status = 200;
  std::string body;
  // Runs before the answer is sent (outside the fake's lock): a test
  // blocks the answer here.
  std::function<void()> hold;
};

struct OpsRequest {
  std::string route;  // "POST /background"
  std::string body;
};

class FakeOps {
 public:
  // data_dir: the data folder whose daemon.json is written (it is made
  // when missing); the socket is data_dir/run/ops.sock.
  explicit FakeOps(const std::string& data_dir);
  ~FakeOps();
  FakeOps(const FakeOps&) = delete;
  FakeOps& operator=(const FakeOps&) = delete;

  const std::string& SocketPath() const { return socket_; }

  void Script(const std::string& route, OpsAnswer a);
  void Always(const std::string& route, OpsAnswer a);

  std::vector<OpsRequest> Log() const;
  int Count(const std::string& route) const;
  // Waits until the route was asked n times (false after 30 s).
  bool WaitFor(const std::string& route, int n) const;

 private:
  HttpReply Handle(const HttpRequest& req);

  std::string socket_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<OpsAnswer>> scripted_;
  std::map<std::string, OpsAnswer> always_;
  std::vector<OpsRequest> log_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace orim::fakes
