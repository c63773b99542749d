/*
 * Serves a preset status and body on "/token", over a Unix socket or a loopback TCP port, and
 * records each request. The mutex guards the answer and the log, which the handler shares with the
 * test's calls.
 */
#include "fakes/token/token.h"

#include <chrono>

namespace orim::fakes {

FakeToken::FakeToken() = default;
FakeToken::~FakeToken() {
  if (srv_) srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

void FakeToken::Answer(int status, std::string body) {
  std::lock_guard l(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<TokenRequest> FakeToken::Log() {
  std::lock_guard l(mu_);
  return log_;
}

httpd::Router FakeToken::Router() {
  httpd::Router r;
  (void)r.Handle("/token", [this](httpd::Request& req, httpd::ResponseWriter& w) {
    int status;
    std::string body;
    {
      // One lock covers logging and copying the answer, so a request is in the log before its
      // reply goes out, and the reply is written without holding the lock.
      std::lock_guard l(mu_);
      log_.push_back({req.method, req.target, std::string(req.headers.Get("X-Orim-Agent-Task")),
                      std::string(req.headers.Get("X-Kelmo-Agent-Task"))});
      status = status_;
      body = body_;
    }
    (void)httpd::ReplyJSON(w, status, body);
  });
  return r;
}

void FakeToken::ListenUnix(const std::string& path) {
  srv_ = std::make_unique<httpd::Server>(Router());
  (void)srv_->ListenUnix(path, 0600);
}

uint16_t FakeToken::ListenTCP() {
  srv_ = std::make_unique<httpd::Server>(Router());
  auto b = srv_->ListenTCP("127.0.0.1", 0);
  return b ? b->port : 0;
}

}  // namespace orim::fakes
