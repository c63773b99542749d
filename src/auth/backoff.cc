/*
 * Throttles repeated failures per key and keeps short-lived single-use nonces. Callers ask Wait
 * before an attempt, then report it with Fail or OK. Neither class has a timer: stale entries go
 * when a later call comes across them, and helpers ending in Locked need mu_ held.
 */
#include "auth/backoff.h"

#include <algorithm>
#include <cmath>

#include "auth/secret.h"

namespace orim::auth {

double Backoff::now() const { return clocks_->UnixSeconds(); }

Backoff::State* Backoff::readLocked(const BackoffKey& key, double t) {
  auto it = s_.find(key);
  if (it == s_.end()) return nullptr;
  // The age counts from the last failure, so a key quiet for longer than Forget starts again with
  // its full free allowance.
  if (t - it->second.last > Forget) {
    s_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// With Free 3, Base 1 and Cap 300, three failures cost nothing, the fourth 1 s and the sixth 4 s.
double Backoff::Delay(double n) const {
  if (n <= Free) return 0;
  return std::min(Base * std::pow(2.0, n - Free - 1), Cap);
}

double Backoff::Wait(const BackoffKey& key) {
  std::lock_guard lock(mu_);
  const double t = now();
  State* st = readLocked(key, t);
  if (st == nullptr) return 0;
  return std::max(0.0, st->until - t);
}

double Backoff::Fail(const BackoffKey& key) {
  std::lock_guard lock(mu_);
  const double t = now();
  State* st = readLocked(key, t);
  if (st == nullptr) st = &(s_[key] = State{0, t, t});
  st->failures += 1;
  const double wait = Delay(st->failures);
  st->last = t;
  st->until = t + wait;
  if (s_.size() > Size) {
    std::vector<std::pair<double, const BackoffKey*>> order;
    order.reserve(s_.size());
    for (const auto& [k, v] : s_) order.emplace_back(v.last, &k);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const size_t drop = s_.size() - Size;
    // Keys are copied because order points into map nodes that erase destroys. The oldest failures
    // go first; st may be among them on a tie, so it is not used after this.
    std::vector<BackoffKey> gone;
    gone.reserve(drop);
    for (size_t i = 0; i < drop; i++) gone.push_back(*order[i].second);
    for (const auto& k : gone) s_.erase(k);
  }
  return wait;
}

void Backoff::OK(const BackoffKey& key) {
  std::lock_guard lock(mu_);
  s_.erase(key);
}

std::size_t Backoff::Keys() {
  std::lock_guard lock(mu_);
  return s_.size();
}

int64_t RetryAfter(const std::vector<std::pair<Backoff*, BackoffKey>>& pairs) {
  double longest = 0;
  for (const auto& [b, key] : pairs) longest = std::max(longest, b->Wait(key));
  // Rounds up, so a wait of 0.2 s is told as 1 and not as 0.
  return static_cast<int64_t>(std::ceil(longest));
}

// ---- Handoff -----------------------------------------------------------------

Handoff::TimePoint Handoff::now() const { return clocks_->Wall(); }

void Handoff::pruneLocked(TimePoint t) {
  std::erase_if(live_, [&](const auto& n) { return !(n.second > t); });
}

Result<std::string> Handoff::Mint() {
  std::string nonce = TRY(RandomToken());
  std::lock_guard lock(mu_);
  const TimePoint t = now();
  pruneLocked(t);
  // Keeps the newest 15, leaving room for the one added below to make 16.
  if (live_.size() > kMaxLive - 1) live_.erase(live_.begin(), live_.end() - (kMaxLive - 1));
  const auto ttl = TTL.count() > 0 ? TTL : std::chrono::nanoseconds(std::chrono::seconds(60));
  live_.emplace_back(nonce, t + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl));
  return nonce;
}

bool Handoff::Redeem(std::string_view nonce) {
  if (nonce.empty()) return false;
  std::lock_guard lock(mu_);
  const TimePoint t = now();
  // Every live nonce is compared, so the time taken does not tell which.
  std::optional<size_t> match;
  for (size_t i = 0; i < live_.size(); i++) {
    if (equalBytes(nonce, live_[i].first) && !match) match = i;
  }
  bool ok = false;
  if (match) {
    ok = t < live_[*match].second;
    // A matched nonce is removed even when expired. Pruning waits until after this, since it would
    // shift the index.
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(*match));
  }
  pruneLocked(t);
  return ok;
}

std::size_t Handoff::Pending() {
  std::lock_guard lock(mu_);
  pruneLocked(now());
  return live_.size();
}

}  // namespace orim::auth
