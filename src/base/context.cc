#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace orim::base {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // The source of this node when it is cancellable; otherwise the nearest
  // ancestor's token is used.
  std::optional<std::stop_source> source;
  std::stop_token token;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<void> value;
  // Stops `source` when the parent's token stops.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

Context::Context() : node_(std::make_shared<Node>()) {}

Context Context::FromStopToken(std::stop_token token) {
  auto n = std::make_shared<Node>();
  n->token = std::move(token);
  return Context(std::move(n));
}

std::pair<Context, Canceller> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->source.emplace();
  n->token = n->source->get_token();
  n->deadline = node_->deadline;
  std::stop_source src = *n->source;
  if (node_->token.stop_possible()) {
    n->link = std::make_unique<std::stop_callback<std::function<void()>>>(
        node_->token, std::function<void()>([src]() mutable { src.request_stop(); }));
  }
  return {Context(std::move(n)), Canceller(src)};
}

std::pair<Context, Canceller> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  auto n = std::const_pointer_cast<Node>(ctx.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return {ctx, cancel};
}

Context Context::WithValue(const void* key, std::shared_ptr<void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->token = node_->token;
  n->deadline = node_->deadline;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

std::shared_ptr<void> Context::RawValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return n->value;
  }
  return nullptr;
}

std::stop_token Context::StopToken() const { return node_->token; }

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Done() const {
  if (node_->token.stop_requested()) return true;
  return node_->deadline && Clock::now() >= *node_->deadline;
}

Result<void> Context::Err() const {
  if (node_->deadline && Clock::now() >= *node_->deadline) {
    return Error(kErrDeadlineExceeded, "context deadline exceeded");
  }
  if (node_->token.stop_requested()) return Error(kErrCanceled, "context canceled");
  return {};
}

Result<void> Sleep(const Context& ctx, Clock::duration d) {
  auto until = Clock::now() + d;
  bool capped = false;
  if (auto dl = ctx.Deadline(); dl && *dl < until) {
    until = *dl;
    capped = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto token = ctx.StopToken();
  cv.wait_until(lock, token, until, [] { return false; });
  if (token.stop_requested() || capped) return ctx.Err();
  return {};
}

}  // namespace orim::base
