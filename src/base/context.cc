/*
 * Implements contexts as a chain of shared nodes, each pointing to its parent. Token and deadline
 * are copied down when a node is made, so Done and Err look at one node, while RawValue walks up
 * the chain. A stop travels from parent to child through a stop callback. A passing deadline stops
 * no token; it is noticed by comparing it with the clock.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

#include "base/wait.h"

namespace orim::base {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // The source of this node when it is cancellable; otherwise the nearest
  // ancestor's token is used.
  std::optional<std::stop_source> source;
  std::stop_token token;
  // Already the earliest of this node's own and its inherited deadlines.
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
  // The callback holds a copy of the stop source, not the node, so the node does not keep itself
  // alive. If the parent has already stopped, the callback runs during construction and the child
  // starts out cancelled.
  if (node_->token.stop_possible()) {
    n->link = std::make_unique<std::stop_callback<std::function<void()>>>(
        node_->token, std::function<void()>([src]() mutable { src.request_stop(); }));
  }
  return {Context(std::move(n)), Canceller(src)};
}

std::pair<Context, Canceller> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  // Writing to the node is fine here because no other context has seen it yet. A deadline can only
  // move earlier: asking for 30 s under a parent with 10 s left keeps the 10 s.
  auto n = std::const_pointer_cast<Node>(ctx.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return {ctx, cancel};
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;  // for the values; the token and deadline stay empty
  return Context(std::move(n));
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
    // Nodes that carry no value have a null key, so a null lookup must not match them.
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
  // Tested before the token, so a context both expired and cancelled reports the deadline.
  if (node_->deadline && Clock::now() >= *node_->deadline) {
    return Error(kErrDeadlineExceeded, "context deadline exceeded");
  }
  if (node_->token.stop_requested()) return Error(kErrCanceled, "context canceled");
  return {};
}

Result<void> Sleep(const Context& ctx, Clock::duration d) {
  const auto until = Clock::now() + d;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so spurious wake-ups do not end the sleep.
  Wait(cv, lock, ctx, [] { return false; }, until);
  // The context ended the sleep when it was stopped, or when its deadline
  // came before the sleep's own end.
  const auto dl = ctx.Deadline();
  if (ctx.StopToken().stop_requested() || (dl && *dl < until)) return ctx.Err();
  return {};
}

}  // namespace orim::base
