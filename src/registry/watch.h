// Keeping what was read from the settings until they change: Watch counts
// the settings events of a store's bus, and Memo holds one value made for
// the count it was read under.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "bus/bus.h"

namespace orim::registry {

// Watch: a generation of the settings, moved on by every settings event on
// the bus (and by events the subscription lost, any of which may have been
// one). The callers take the events off the queue themselves, never
// waiting, under one lock: a change whose Update has returned has its event
// queued, so the next Generation sees it.
class Watch {
 public:
  explicit Watch(bus::Bus& b) : sub_(b.Subscribe()) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  uint64_t Generation() {
    std::lock_guard lock(mu_);
    while (auto ev = sub_->C.TryRecv()) {
      if (ev->Type() == "settings") ++gen_;
    }
    if (const uint64_t d = sub_->Dropped(); d != dropped_) {
      dropped_ = d;
      ++gen_;
    }
    return gen_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<bus::Subscription> sub_;
  uint64_t gen_ = 0;
  uint64_t dropped_ = 0;
};

// Memo: the value last made for the watch's current generation, younger
// than max_age when one is set (for what also depends on things outside the
// settings, such as files on the disk); otherwise fn's fresh answer, kept
// when it is not an error. Callers that miss at once each call fn.
template <class T>
class Memo {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Memo(std::optional<Clock::duration> max_age = std::nullopt) : max_age_(max_age) {}

  Result<T> Get(Watch& w, const std::function<Result<T>()>& fn) {
    const uint64_t gen = w.Generation();
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard lock(mu_);
      if (value_ && gen_ == gen && (!max_age_ || now - made_ < *max_age_)) return *value_;
    }
    Result<T> v = fn();
    if (v) {
      std::lock_guard lock(mu_);
      value_ = *v;
      gen_ = gen;
      made_ = now;
    }
    return v;
  }

 private:
  std::mutex mu_;
  std::optional<Clock::duration> max_age_;
  std::optional<T> value_;
  uint64_t gen_ = 0;
  Clock::time_point made_;
};

}  // namespace orim::registry
