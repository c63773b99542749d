// The one way to wait for something while honouring a Context: its stop
// token ends the wait, and so does its deadline (which does not stop the
// token by itself). Every blocking wait of the program goes through these.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace orim::base {

// The earlier of the context's deadline and `until` (either may be absent).
inline std::optional<Clock::time_point> EarlierDeadline(const Context& ctx,
                                                        std::optional<Clock::time_point> until) {
  auto dl = ctx.Deadline();
  if (!dl) return until;
  if (!until) return dl;
  return *dl < *until ? dl : until;
}

// Wait blocks on cv (with lock held) until pred holds, ctx is cancelled, its
// deadline passes, or `until` passes. Returns pred's last value: false means
// the wait ended for another reason (ctx.Err() tells which, when it is the
// context).
template <class Lock, class Pred>
bool Wait(std::condition_variable_any& cv, Lock& lock, const Context& ctx, Pred pred,
          std::optional<Clock::time_point> until = std::nullopt) {
  auto token = ctx.StopToken();
  if (auto end = EarlierDeadline(ctx, until)) return cv.wait_until(lock, token, *end, pred);
  return cv.wait(lock, token, pred);
}

// WaitGroup counts running work (threads, timers, callbacks); Wait returns
// once the count is back at zero. The count changes and the waiters are woken
// under the lock, so a waiter that returns may destroy the group at once,
// even while the last Done is still returning.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  // True once the count is zero (at once when it is); false when ctx ended
  // first.
  bool Wait(const Context& ctx = Context::Background()) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  int n_ = 0;
};

// WaitFD waits until fd reports one of `events` (poll(2) bits), ctx ends or
// `until` passes. Returns the reported revents (which may include POLLHUP or
// POLLERR); the context's error when it ended; kErrDeadlineExceeded when
// `until` passed first. EINTR is retried.
Result<short> WaitFD(const Context& ctx, int fd, short events,
                     std::optional<Clock::time_point> until = std::nullopt);

}  // namespace orim::base
