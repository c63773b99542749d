/*
 * Splits wall time into a Stamp and supplies the shared Clocks object backed by std::chrono.
 */
#include "base/clocks.h"

namespace orim::base {

Stamp Clocks::WallStamp() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Wall().time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division truncates toward zero, so one nanosecond before 1970 arrives as 0 and -1 and becomes
  // -1 and 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  return {secs, nanos};
}

namespace {

class Real final : public Clocks {
 public:
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  Clock::time_point Mono() const override { return Clock::now(); }
};

}  // namespace

Clocks& RealClocks() {
  static Real real;
  return real;
}

}  // namespace orim::base
