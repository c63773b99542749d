// A bounded, closable queue between threads, with waits that honour a
// Context (stop and deadline).
//
// Receivers wait on one condition ("not empty"), senders on another ("not
// full"), so a wake-up meant for a receiver never lands on a sender. Any
// number of senders and receivers may use one channel. Close wakes every
// waiter: a blocked Send then fails, and Recv keeps handing out what is
// queued until the channel is drained.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/wait.h"

namespace orim::base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // TrySend adds v when there is room; false when full or closed.
  bool TrySend(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    PushLocked(lock, std::move(v));
    return true;
  }

  // SendDropOldest always adds v (unless closed), dropping the oldest
  // element when full. Returns the number of dropped elements (0 or 1), or
  // -1 when the channel is closed.
  int SendDropOldest(T v) {
    std::unique_lock lock(mu_);
    if (closed_) return -1;
    int dropped = 0;
    if (q_.size() >= cap_) {
      q_.pop_front();
      dropped = 1;
    }
    PushLocked(lock, std::move(v));
    return dropped;
  }

  // Send waits for room; false when the channel closed or ctx ended.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    ++senders_waiting_;
    const bool room = Wait(not_full_, lock, ctx, [&] { return closed_ || q_.size() < cap_; });
    --senders_waiting_;
    if (!room || closed_) return false;
    PushLocked(lock, std::move(v));
    return true;
  }

  // Recv waits for an element; nullopt when closed and drained, or ctx ended.
  std::optional<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++receivers_waiting_;
    Wait(not_empty_, lock, ctx, [&] { return closed_ || !q_.empty(); });
    --receivers_waiting_;
    return PopLocked(lock);
  }

  // RecvFor waits at most d (and at most until ctx ends).
  std::optional<T> RecvFor(const Context& ctx, Clock::duration d) {
    std::unique_lock lock(mu_);
    ++receivers_waiting_;
    Wait(not_empty_, lock, ctx, [&] { return closed_ || !q_.empty(); }, Clock::now() + d);
    --receivers_waiting_;
    return PopLocked(lock);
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
    not_empty_.notify_all();
    not_full_.notify_all();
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
  // PushLocked queues v and, when a receiver sleeps, wakes one (after
  // letting go of the lock, so the woken thread does not block on it). A
  // publisher whose receivers are busy pays no wake-up at all.
  void PushLocked(std::unique_lock<std::mutex>& lock, T v) {
    q_.push_back(std::move(v));
    const bool wake = receivers_waiting_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  // PopLocked takes the oldest element, if any, and wakes one sleeping
  // sender for the room it made.
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    const bool wake = senders_waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> q_;
  int receivers_waiting_ = 0;
  int senders_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace orim::base
