/*
 * Three fixed routes on one loopback server share a single handler, which logs each request, picks
 * its answer and replies. Answers queued for a path are used up in order, then its standing answer
 * repeats. The log, both answer tables and the hook are guarded by mu_, so a test can change or
 * read them while requests are being served.
 */
#include "fakes/google/google.h"

#include <chrono>

namespace orim::fakes {

FakeGoogle::FakeGoogle() {
  standing_["/token"] = {200, R"({"access_token":"at-new","expires_in":3600,"token_type":"Bearer"})"};
  standing_["/revoke"] = {200, "{}"};
  standing_["/v1/userinfo"] = {200, R"({"email":"owner@example.com"})"};
  httpd::Router r;
  for (const char* p : {"/token", "/revoke", "/v1/userinfo"}) {
    (void)r.Handle(p, [this](httpd::Request& req, httpd::ResponseWriter& w) { serve(req, w); });
  }
  // The router is moved into the server, so the routes have to be registered before this.
  srv_ = std::make_unique<httpd::Server>(std::move(r));
  auto b = srv_->ListenTCP("127.0.0.1", 0);
  url_ = "http://127.0.0.1:" + std::to_string(b ? b->port : 0);
}

FakeGoogle::~FakeGoogle() { srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5)); }

void FakeGoogle::Answer(const std::string& path, int status, std::string body) {
  std::lock_guard l(mu_);
  standing_[path] = {status, std::move(body)};
}

void FakeGoogle::Queue(const std::string& path, int status, std::string body) {
  std::lock_guard l(mu_);
  queued_[path].push_back({status, std::move(body)});
}

void FakeGoogle::OnRequest(std::function<void(const GoogleRequest&)> fn) {
  std::lock_guard l(mu_);
  on_request_ = std::move(fn);
}

std::vector<GoogleRequest> FakeGoogle::Log() {
  std::lock_guard l(mu_);
  return log_;
}

size_t FakeGoogle::Count(const std::string& path) {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& r : log_) n += r.path == path ? 1 : 0;
  return n;
}

void FakeGoogle::serve(httpd::Request& req, httpd::ResponseWriter& w) {
  auto body = req.ReadBody(1 << 20);
  GoogleRequest logged{req.method, req.path, body ? *body : std::string(),
                       std::string(req.headers.Get("Authorization")), std::string(req.headers.Get("Content-Type"))};
  // The answer and hook are copied out under the lock and used after it is released, so a hook may
  // call Log or Answer without deadlock. What it changes applies from the next request.
  GoogleAnswer a;
  std::function<void(const GoogleRequest&)> hook;
  {
    std::lock_guard l(mu_);
    log_.push_back(logged);
    auto& q = queued_[req.path];
    if (!q.empty()) {
      a = q.front();
      q.pop_front();
    } else {
      a = standing_[req.path];
    }
    hook = on_request_;
  }
  if (hook) hook(logged);
  (void)httpd::ReplyJSON(w, a.status, a.body);
}

}  // namespace orim::fakes
