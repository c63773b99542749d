// Keeping what was read from the settings until they change: Generation
// counts the committed settings changes, and Memo holds one value made
// under the count it was read at.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace orim::registry {

// Generation: the number of settings changes this process has committed,
// moved on by Update after its commit, where it publishes the settings
// event (and by MigrateProxy), so that a read after Update returned sees
// the change. It is the process's count: a change over any store moves it.
uint64_t Generation();
// Moves the count on; called after a committed change.
void SettingsChanged();

// Memo: the value last made at the current generation, younger than
// max_age when one is set (for what also depends on things outside the
// settings, such as files on the disk); otherwise fn's fresh answer, kept
// when it is not an error. Callers that miss at once each call fn.
template <class T>
class Memo {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Memo(std::optional<Clock::duration> max_age = std::nullopt) : max_age_(max_age) {}

  Result<T> Get(const std::function<Result<T>()>& fn) {
    const uint64_t gen = Generation();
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
