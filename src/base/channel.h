// A bounded, closable queue between threads, with waits that honour a
// Context (stop and deadline).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace orim::base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // TrySend adds v when there is room; false when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // SendDropOldest always adds v (unless closed), dropping the oldest
  // element when full. Returns the number of dropped elements (0 or 1), or
  // -1 when the channel is closed.
  int SendDropOldest(T v) {
    int dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return -1;
      if (q_.size() >= cap_) {
        q_.pop_front();
        dropped = 1;
      }
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return dropped;
  }

  // Send waits for room; false when the channel closed or ctx ended.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    auto token = ctx.StopToken();
    auto pred = [&] { return closed_ || q_.size() < cap_; };
    if (!WaitLocked(lock, ctx, token, pred)) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // Recv waits for an element; nullopt when closed and drained, or ctx ended.
  std::optional<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    auto token = ctx.StopToken();
    auto pred = [&] { return closed_ || !q_.empty(); };
    if (!WaitLocked(lock, ctx, token, pred)) return std::nullopt;
    return PopLocked(lock);
  }

  // RecvFor waits at most d (and at most until ctx ends).
  std::optional<T> RecvFor(const Context& ctx, Clock::duration d) {
    auto [sub, cancel] = ctx.WithTimeout(d);
    auto r = Recv(sub);
    cancel();
    return r;
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, std::stop_token& token,
                  Pred pred) {
    if (auto dl = ctx.Deadline()) {
      return cv_.wait_until(lock, token, *dl, pred);
    }
    return cv_.wait(lock, token, pred);
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace orim::base
