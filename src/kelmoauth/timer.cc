/*
 * Calls a function once after a delay, from a task-group thread waiting on a condition variable.
 * That thread and the returned handle share one state by shared_ptr, so either may end first.
 * Stop, which the handle's destructor also runs, sets a flag the thread checks under the lock, so
 * dropping the handle early cancels the call.
 */
#include "kelmoauth/timer.h"

#include <thread>

#include "base/thread.h"

namespace orim::kelmoauth {

namespace {

struct TimerState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool stopped = false;
};

class SystemTimer : public Timer {
 public:
  explicit SystemTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  ~SystemTimer() override { Stop(); }
  void Stop() override {
    {
      std::lock_guard l(s_->mu);
      s_->stopped = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<TimerState> s_;
};

}  // namespace

std::unique_ptr<Timer> SystemAfter(std::chrono::nanoseconds d, std::function<void()> fn, base::TaskGroup& group,
                                   base::WaitGroup* wg) {
  auto s = std::make_shared<TimerState>();
  const auto at = std::chrono::steady_clock::now() + d;
  if (wg) wg->Add();
  const bool started = group.Go("kelmo sign-in timer", [s, at, fn = std::move(fn), wg](const base::Context& ctx) {
    base::Guarded("kelmo sign-in timer", nullptr, [&] {
      bool fire = false;
      {
        std::unique_lock l(s->mu);
        s->cv.wait_until(l, ctx.StopToken(), at, [&] { return s->stopped; });
        fire = !s->stopped && !ctx.Done();
      }
      // Called with the lock released, so fn may itself stop the timer.
      if (fire) fn();
    });
    if (wg) wg->Done();
  });
  if (!started && wg) wg->Done();
  return std::make_unique<SystemTimer>(std::move(s));
}

}  // namespace orim::kelmoauth
