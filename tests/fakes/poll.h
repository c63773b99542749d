// Polling in tests: every wait has a budget, and every budget is scaled by
// ORIM_TEST_TIME_SCALE (a number, default 1), so that a loaded machine or a
// sanitizer build can give the whole suite more time with one setting.
// Poll looks at a predicate with a short back-off until it holds or the
// budget runs out; Scaled gives a budget for a condition variable or a
// deadline handed to code under test; AwaitOrEnd bounds a condition
// variable's wait that has no way to report failure. Without gtest, for the fakes that
// benchmarks share; tests wait with fakes/waitfor.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <source_location>
#include <thread>

namespace orim::fakes {

// The factor from ORIM_TEST_TIME_SCALE; 1 when unset, unreadable or below 1.
inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("ORIM_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    return (end == v || !(d >= 1.0)) ? 1.0 : d;
  }();
  return scale;
}

// A budget multiplied by the time scale.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds budget) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(budget.count()) * TimeScale()));
}

// Polls pred until it holds (true) or the scaled budget has passed (false).
// The pause between looks starts at 1 ms and doubles up to 50 ms.
inline bool Poll(const std::function<bool()>& pred, std::chrono::milliseconds budget = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(budget);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Waits on cv (under lock) until pred holds, for the scaled budget, for a
// caller that has nothing to give back without it: when the budget runs
// out the program ends, naming the place and what was waited for (a
// failure to read, where the wait would have hung the test).
template <class CV, class Lock, class Pred>
void AwaitOrEnd(CV& cv, Lock& lock, Pred pred, const char* what,
                std::chrono::milliseconds budget = std::chrono::seconds(30),
                std::source_location at = std::source_location::current()) {
  if (cv.wait_for(lock, Scaled(budget), pred)) return;
  std::fprintf(stderr, "%s:%u: Failure: waited %lld ms for %s in vain; ending the test program\n", at.file_name(),
               at.line(), static_cast<long long>(Scaled(budget).count()), what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orim::fakes
