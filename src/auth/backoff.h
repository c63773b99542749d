// Sign-in throttles and desktop hand-off nonces, both in memory only.
//
// A Backoff counts failed attempts per key and makes further attempts wait
// exponentially once a free allowance is used up. A Handoff issues
// single-use nonces of a short life with which the desktop window signs
// itself in. Each locks itself; request threads call them at once. Both
// read the wall clock of the clocks they are made with.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clocks.h"
#include "base/error.h"

namespace orim::auth {

// A re-auth throttle key: one per session.
struct ReauthKey {
  int64_t session = 0;
  auto operator<=>(const ReauthKey&) const = default;
};
// A backoff key: the single empty key, a text (a client IP, "owner") or a
// re-auth key. Keys of different kinds never collide.
using BackoffKey = std::variant<std::monostate, std::string, ReauthKey>;

class Backoff {
 public:
  explicit Backoff(base::Clocks* clocks = &base::RealClocks()) : clocks_(clocks) {}

  int Free = 0;
  double Cap = 0;
  double Base = 1;
  double Forget = 3600;
  std::size_t Size = 10000;

  // How long the key must still wait (at least 0).
  double Wait(const BackoffKey& key);
  // The wait that follows n failures.
  double Delay(double n) const;
  // Records a failure and returns the wait it starts.
  double Fail(const BackoffKey& key);
  // Forgets the key after a success.
  void OK(const BackoffKey& key);
  std::size_t Keys();

 private:
  struct State {
    double failures = 0;
    double last = 0;
    double until = 0;
  };
  double now() const;
  // The key's state, or nullptr when unknown (a forgotten one is deleted).
  State* readLocked(const BackoffKey& key, double now);

  base::Clocks* clocks_;
  std::mutex mu_;
  std::map<BackoffKey, State> s_;
};

// RetryAfter: the longest wait of the pairs, rounded up to whole seconds.
int64_t RetryAfter(const std::vector<std::pair<Backoff*, BackoffKey>>& pairs);

class Handoff {
 public:
  using TimePoint = base::WallTime;
  explicit Handoff(base::Clocks* clocks = &base::RealClocks()) : clocks_(clocks) {}

  std::chrono::nanoseconds TTL{0};   // 0 or less: 60 s

  static constexpr std::size_t kMaxLive = 16;

  Result<std::string> Mint();
  bool Redeem(std::string_view nonce);
  std::size_t Pending();

 private:
  TimePoint now() const;
  void pruneLocked(TimePoint now);

  base::Clocks* clocks_;
  std::mutex mu_;
  std::vector<std::pair<std::string, TimePoint>> live_;  // oldest first
};

}  // namespace orim::auth
