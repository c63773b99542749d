// Context: cancellation, an optional deadline and a few carried values,
// passed as the first parameter of an operation. Cheap to copy; derived
// contexts end when their parent ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace orim::base {

using Clock = std::chrono::steady_clock;

// Ends the context it was made with; copies share the same source.
class Canceller {
 public:
  Canceller() = default;
  explicit Canceller(std::stop_source src) : src_(std::move(src)) {}
  void Cancel() const {
    if (src_.stop_possible()) {
      auto s = src_;
      s.request_stop();
    }
  }
  void operator()() const { Cancel(); }

 private:
  std::stop_source src_{std::nostopstate};
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // A context that ends when `token` is stopped (a jthread's token, say).
  static Context FromStopToken(std::stop_token token);

  // A child that ends when Cancel() of the returned canceller is called or
  // the parent ends.
  std::pair<Context, Canceller> WithCancel() const;
  // A child that ends at the deadline (or earlier when the parent ends).
  std::pair<Context, Canceller> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, Canceller> WithTimeout(Clock::duration d) const {
    return WithDeadline(Clock::now() + d);
  }

  // A context with this one's values that is never cancelled and has no
  // deadline: for a last request that must go out after an interrupt.
  Context WithoutCancel() const;

  // Values carried under a private key (the address of a static object).
  Context WithValue(const void* key, std::shared_ptr<void> value) const;
  template <class T>
  std::shared_ptr<T> Value(const void* key) const {
    return std::static_pointer_cast<T>(RawValue(key));
  }
  std::shared_ptr<void> RawValue(const void* key) const;

  // The token to wait on; stopped when the context is cancelled. A passed
  // deadline does not stop the token by itself: waits take Deadline() into
  // account, and Done() checks both.
  std::stop_token StopToken() const;
  std::optional<Clock::time_point> Deadline() const;
  bool Done() const;
  // Ok while live; kErrCanceled "context canceled" or kErrDeadlineExceeded
  // "context deadline exceeded" once ended.
  Result<void> Err() const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Sleep waits for d or until ctx ends; returns ctx.Err() when it ended early.
Result<void> Sleep(const Context& ctx, Clock::duration d);

}  // namespace orim::base
