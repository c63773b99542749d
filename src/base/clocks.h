// The clocks a service reads: the wall clock (dates, stamps, expiries) and
// the monotonic clock (intervals, pacing). A service holds a Clocks* that
// defaults to RealClocks(); the daemon hands every service the same one and
// tests hand them a manual one (tests/fakes/clocks.h) whose two clocks move
// together.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/civil.h"
#include "base/context.h"

namespace orim::base {

using WallTime = std::chrono::system_clock::time_point;

class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual WallTime Wall() const = 0;
  virtual Clock::time_point Mono() const = 0;

  // The wall clock as Unix seconds with their fraction.
  virtual double UnixSeconds() const { return SecondsOf(Wall()); }
  // The wall clock as whole Unix seconds (rounded down).
  int64_t UnixSecs() const { return std::chrono::floor<std::chrono::seconds>(Wall().time_since_epoch()).count(); }
  // The wall clock as a Stamp.
  Stamp WallStamp() const;

  static double SecondsOf(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
};

// The system's clocks, one for the process.
Clocks& RealClocks();

}  // namespace orim::base
