// One-shot timers behind a small seam, so that the sign-in's 600 s and the
// account check's 4 h waits can be driven by a test's own clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/taskgroup.h"
#include "base/wait.h"

namespace orim::kelmoauth {

class Timer {
 public:
  virtual ~Timer() = default;
  // Stop keeps the timer from firing; a call that already started runs on.
  // Never waits for it.
  virtual void Stop() = 0;
};

// After arms a timer that calls fn once, on a thread of its own, after d.
using AfterFunc = std::function<std::unique_ptr<Timer>(std::chrono::nanoseconds d, std::function<void()> fn)>;

// The system timer: a thread of `group` per timer, counted in wg (when
// given) until it ends, fired or stopped. A timer whose group stops does not
// fire.
std::unique_ptr<Timer> SystemAfter(std::chrono::nanoseconds d, std::function<void()> fn, base::TaskGroup& group,
                                   base::WaitGroup* wg);

}  // namespace orim::kelmoauth
