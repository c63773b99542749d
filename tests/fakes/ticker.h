// A ticker factory for loops under test: every ticker the loop makes waits
// on the one ManualTicker the test drives.
#pragma once

#include <memory>

#include "base/ticker.h"

namespace orim::fakes {

inline base::TickerFactory ForwardTo(std::shared_ptr<base::ManualTicker> manual) {
  struct Forward : base::Ticker {
    std::shared_ptr<base::ManualTicker> to;
    bool Wait(const base::Context& ctx) override { return to->Wait(ctx); }
  };
  return [manual](base::Clock::duration) -> std::unique_ptr<base::Ticker> {
    auto f = std::make_unique<Forward>();
    f->to = manual;
    return f;
  };
}

}  // namespace orim::fakes
