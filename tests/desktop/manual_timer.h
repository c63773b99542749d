// A manual timer for the desktop tests: each After hands out a signal and
// records the span; the test fires it when it wants the time to have passed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop/lifecycle.h"
#include "fakes/waitfor.h"

namespace orim::desktop::testing {

class ManualTimer {
 public:
  Lifecycle::AfterFunc Func() {
    return [this](std::chrono::nanoseconds d) {
      auto s = std::make_shared<base::Signal>();
      std::lock_guard lock(mu_);
      timers_.push_back({d, s});
      cv_.notify_all();
      return s;
    };
  }
  // Waits until n timers were asked for; the span of the n-th.
  std::chrono::nanoseconds WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    fakes::AwaitOrEnd(cv_, lock, [&] { return timers_.size() >= n; }, "a timer");
    return timers_[n - 1].span;
  }
  // Fires the n-th timer (1-based).
  void Fire(size_t n) {
    std::shared_ptr<base::Signal> s;
    {
      std::unique_lock lock(mu_);
      fakes::AwaitOrEnd(cv_, lock, [&] { return timers_.size() >= n; }, "a timer");
      s = timers_[n - 1].sig;
    }
    s->Fire();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  struct Timer {
    std::chrono::nanoseconds span;
    std::shared_ptr<base::Signal> sig;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Timer> timers_;
};

}  // namespace orim::desktop::testing
