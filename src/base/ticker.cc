#include "base/ticker.h"


namespace orim::base {

PeriodTicker::PeriodTicker(Clock::duration period) : period_(period) {
  next_ = Clock::now() + period_;
}

bool PeriodTicker::Wait(const Context& ctx) {
  if (ctx.Done() || !Valid()) return false;
  auto now = Clock::now();
  if (now < next_) {
    if (!Sleep(ctx, next_ - now)) return false;
    now = Clock::now();
  }
  // One tick for everything up to now; the next one is the first point of
  // the grid after now.
  auto behind = (now - next_) / period_;
  next_ += period_ * (behind + 1);
  return true;
}

Result<std::unique_ptr<Ticker>> NewPeriodTicker(Clock::duration period) {
  if (period <= Clock::duration::zero()) {
    return Error(kErrBadPeriod, "ticker: the period must be positive");
  }
  return std::unique_ptr<Ticker>(std::make_unique<PeriodTicker>(period));
}

bool ManualTicker::Wait(const Context& ctx) {
  if (ctx.Done()) return false;
  waits_.TrySend(++entered_);
  return ticks_.Recv(ctx).has_value();
}

int64_t ManualTicker::AwaitWait(const Context& ctx) {
  auto n = waits_.Recv(ctx);
  return n ? *n : 0;
}

}  // namespace orim::base
