// Tickers for background loops. A loop waits for its next tick through the
// Ticker interface, so that tests can drive it by hand: PeriodTicker ticks
// on a fixed period, ManualTicker ticks when told to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace orim::base {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; false once ctx has ended (checked first, so an
  // ended context never yields a tick).
  virtual bool Wait(const Context& ctx) = 0;
};

// Ticks every period after its construction, like Go's time.Ticker: a loop
// that falls behind gets one tick at once and then keeps to the period's
// grid; missed ticks are dropped, not delivered in a burst.
// A non-positive period is no period: NewPeriodTicker refuses it with
// kErrBadPeriod, and a PeriodTicker built with one never ticks (its Wait
// returns false at once).
class PeriodTicker : public Ticker {
 public:
  explicit PeriodTicker(Clock::duration period);
  bool Wait(const Context& ctx) override;
  bool Valid() const { return period_ > Clock::duration::zero(); }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Makes the ticker a loop waits on; the loop's period is its argument.
using TickerFactory = std::function<std::unique_ptr<Ticker>(Clock::duration period)>;

inline constexpr ErrorKind kErrBadPeriod{"ticker period"};

// The factory of PeriodTicker, used when a loop is given none: the error
// "ticker: the period must be positive" (kErrBadPeriod) for a period of 0
// or less.
Result<std::unique_ptr<Ticker>> NewPeriodTicker(Clock::duration period);

// A ticker driven by hand, in lockstep: Tick, then AwaitWait. Every Wait
// first reports itself (so the driver knows the loop has finished the work
// before that wait), then takes one tick given by Tick().
class ManualTicker : public Ticker {
 public:
  ManualTicker() : ticks_(64), waits_(64) {}
  bool Wait(const Context& ctx) override;

  // Lets one Wait return.
  void Tick() { ticks_.TrySend(1); }
  // Waits until the loop has entered its next Wait, returning how many
  // Waits it has entered in all; 0 when ctx ended first.
  int64_t AwaitWait(const Context& ctx);

 private:
  Channel<int> ticks_;
  Channel<int64_t> waits_;
  std::atomic<int64_t> entered_{0};
};

}  // namespace orim::base
