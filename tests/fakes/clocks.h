// ManualClocks: clocks a test moves by hand. Advance moves the wall and the
// monotonic clock together; SetWall, SetUnix and SetMono place one of them.
// Unix seconds set as a double (SetUnix) are kept and moved as that double,
// so a service reads back exactly what the test set; a wall time set as a
// time point gives its own Unix seconds. OnRead runs a function before
// every reading (a probe that a loop looked at the time, or a clock that
// moves on each reading). Safe to read from a service's threads while the
// test moves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/clocks.h"

namespace orim::fakes {

class ManualClocks final : public base::Clocks {
 public:
  // Starts at the given Unix seconds on the wall and at the monotonic
  // clock's epoch plus a day (so that an earlier point is still positive).
  explicit ManualClocks(double unix_seconds = 1700000000.0) { SetUnix(unix_seconds); }
  explicit ManualClocks(base::WallTime wall) { SetWall(wall); }

  base::WallTime Wall() const override {
    read();
    std::lock_guard l(mu_);
    return wall_;
  }
  double UnixSeconds() const override {
    read();
    std::lock_guard l(mu_);
    return unix_;
  }
  base::Clock::time_point Mono() const override {
    read();
    std::lock_guard l(mu_);
    return mono_;
  }
  // Set before the clocks are handed out.
  void OnRead(std::function<void()> fn) { on_read_ = std::move(fn); }
  // The Unix seconds without running OnRead (the test's own look).
  double Peek() const {
    std::lock_guard l(mu_);
    return unix_;
  }

  template <class Rep, class Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard l(mu_);
    wall_ += std::chrono::duration_cast<base::WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<base::Clock::duration>(d);
    unix_ = given_unix_ ? unix_ + std::chrono::duration<double>(d).count() : SecondsOf(wall_);
  }
  void AdvanceSeconds(double s) { Advance(std::chrono::duration<double>(s)); }

  void SetWall(base::WallTime t) {
    std::lock_guard l(mu_);
    wall_ = t;
    unix_ = SecondsOf(t);
    given_unix_ = false;
  }
  void SetUnix(double unix_seconds) {
    std::lock_guard l(mu_);
    wall_ = base::WallTime(
        std::chrono::duration_cast<base::WallTime::duration>(std::chrono::duration<double>(unix_seconds)));
    unix_ = unix_seconds;
    given_unix_ = true;
  }
  void SetMono(base::Clock::time_point t) {
    std::lock_guard l(mu_);
    mono_ = t;
  }

 private:
  void read() const {
    if (on_read_) on_read_();
  }

  std::function<void()> on_read_;
  mutable std::mutex mu_;
  base::WallTime wall_{};
  double unix_ = 0;
  bool given_unix_ = false;  // the Unix seconds were set as a double: they move as one
  base::Clock::time_point mono_{std::chrono::hours(24)};
};

}  // namespace orim::fakes
