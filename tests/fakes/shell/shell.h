// A desktop window shell for the window bridge's tests: it hands a page's
// requests to a handler the way the shell does (the window-id header and
// an Origin of the test's choice), and opens message streams whose page
// side the test drives, with sends that can be made slow.
//
// Test helper tests/fakes/shell: FakeShell (requests in process with window id, Origin, window token and
// extra headers), FakeStream (a StreamConn: the page says messages, reads what the server sent, can stop
// reading so that TrySend fails and Send blocks until the stream closes, or leave), ManualStreamClock (the
// streams' clock advanced by hand).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/desktop.h"
#include "fakes/poll.h"
#include "httpd/server.h"

namespace orim::fakes {

struct ShellRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string window = "1";                                // "" sends no window-id header
  std::vector<std::string> origins{std::string(api::kShellOrigin)};  // each one an Origin header
  std::string token;                                       // the window-token header when not empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeShell {
 public:
  explicit FakeShell(httpd::Handler h) : h_(std::move(h)) {}
  httpd::InProcessResponse Do(const ShellRequest& q) const {
    httpd::InProcessRequest req;
    req.method = q.method;
    req.target = q.target;
    if (!q.window.empty()) req.headers.Set(api::kWindowIDHeader, q.window);
    for (const auto& o : q.origins) req.headers.Add("Origin", o);
    if (!q.token.empty()) req.headers.Set(api::kWindowTokenHeader, q.token);
    for (const auto& [k, v] : q.headers) req.headers.Add(k, v);
    if (!q.body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = q.body;
    }
    return httpd::ServeInProcess(h_, std::move(req));
  }
  httpd::InProcessResponse Get(const std::string& target, const std::string& window = "1") const {
    return Do({.target = target, .window = window});
  }

 private:
  httpd::Handler h_;
};

inline constexpr ErrorKind kErrStreamClosed{"stream closed"};
inline constexpr ErrorKind kErrStreamBusy{"stream busy"};

class FakeStream : public api::StreamConn {
 public:
  FakeStream() { std::tie(ctx_, cancel_) = base::Context::Background().WithCancel(); }

  // ---- the server's side
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel_.Cancel();
    cv_.notify_all();
    return Ok();
  }
  base::Context Ctx() override { return ctx_; }
  Result<std::string> Receive() override {
    std::unique_lock lock(mu_);
    if (throwing_) throw std::runtime_error("the page's read broke");
    receiving_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !in_.empty() || closed_; });
    receiving_--;
    if (closed_) return Error(kErrStreamClosed, "stream closed");
    std::string m = std::move(in_.front());
    in_.pop_front();
    cv_.notify_all();
    return m;
  }
  Result<void> Send(std::string_view msg) override {
    std::unique_lock lock(mu_);
    if (slow_) {
      blocked_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !slow_ || closed_; });
      blocked_--;
    }
    if (closed_) return Error(kErrStreamClosed, "stream closed");
    out_.emplace_back(msg);
    cv_.notify_all();
    return Ok();
  }
  Result<void> TrySend(std::string_view msg) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error(kErrStreamClosed, "stream closed");
    if (slow_) return Error(kErrStreamBusy, "stream busy");
    out_.emplace_back(msg);
    cv_.notify_all();
    return Ok();
  }

  // ---- the page's side
  void Say(std::string msg) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // Waits until the server has taken every message the page said and waits
  // for the next one.
  bool AwaitRead(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(limit), [&] { return (in_.empty() && receiving_ > 0) || closed_; }) && !closed_;
  }
  // The page stops reading (true) or reads again.
  void Slow(bool on) {
    std::lock_guard lock(mu_);
    slow_ = on;
    cv_.notify_all();
  }
  // Waits until a Send is blocked on the slow page.
  bool AwaitBlocked(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(limit), [&] { return blocked_ > 0; });
  }
  // The page goes away.
  void Leave() { (void)Close(); }
  // Every read of the server throws from now on.
  void BreakReads() {
    std::lock_guard lock(mu_);
    throwing_ = true;
  }
  // Waits for the n-th message of the server (from 0).
  std::optional<std::string> Message(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, Scaled(limit), [&] { return out_.size() > n; })) return std::nullopt;
    return out_[n];
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::Context ctx_;
  base::Canceller cancel_;
  bool closed_ = false, slow_ = false, throwing_ = false;
  int receiving_ = 0, blocked_ = 0;
  std::deque<std::string> in_;
  std::vector<std::string> out_;
};

// The streams' clock, moved by hand: a limit passes once Advance has
// carried the clock past it.
class ManualStreamClock : public api::StreamClock {
 public:
  std::pair<base::Context, base::Canceller> After(const base::Context& ctx, base::Clock::duration d) override {
    auto [c, k] = ctx.WithCancel();
    std::lock_guard lock(mu_);
    if (d <= base::Clock::duration::zero()) {
      k.Cancel();
    } else {
      due_.emplace_back(now_ + d, k);
    }
    return {c, k};
  }
  void Advance(base::Clock::duration d) {
    std::vector<base::Canceller> fire;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto it = due_.begin(); it != due_.end();) {
        if (it->first <= now_) {
          fire.push_back(it->second);
          it = due_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : fire) f.Cancel();
  }

 private:
  std::mutex mu_;
  base::Clock::duration now_{0};
  std::vector<std::pair<base::Clock::duration, base::Canceller>> due_;
};

}  // namespace orim::fakes
