// Signal: a one-shot event. Fire marks it once (a second Fire does
// nothing); any number of threads wait for it, each under its own context
// and an optional deadline; watchers given to OnFire run once, on the
// firing thread. What a waiter reads after a true Wait was written before
// Fire: the signal's lock orders the two.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/wait.h"

namespace orim::base {

class Signal {
 public:
  // True for the call that fired it; false when it had fired already.
  bool Fire() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      if (fired_) return false;
      fired_ = true;
      run.swap(watchers_);
    }
    cv_.notify_all();
    for (auto& f : run) f();
    return true;
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  // True once fired (at once when it has); false when ctx ended or `until`
  // passed first.
  bool Wait(const Context& ctx, std::optional<Clock::time_point> until = std::nullopt) const {
    std::unique_lock lock(mu_);
    return base::Wait(cv_, lock, ctx, [this] { return fired_; }, until);
  }

  // Runs f at once when fired already, else when Fire is called (on the
  // firing thread, outside the signal's lock).
  void OnFire(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        watchers_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
  std::vector<std::function<void()>> watchers_;
};

}  // namespace orim::base
