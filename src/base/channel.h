// A bounded, closable queue between threads, with waits that honour a
// Context (stop and deadline).
//
// Any number of senders and receivers may share one channel; elements come
// out in the order they went in. Close wakes every waiter: a blocked Send
// then fails, and receivers keep getting what is queued until the channel
// is drained. A receive whose context has ended still takes an element
// that is already there.
//
// Receivers wait on one condition ("not empty"), senders on another ("not
// full"), so a wake-up meant for a receiver never lands on a sender. A send
// wakes one sleeping receiver only when the queue was empty, and a receive
// wakes one sleeping sender only when the queue was full; whoever takes an
// element passes the wake-up on while more remain. So a burst costs one
// wake-up, and nobody is woken when nobody sleeps.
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
    std::unique_lock lock = Lock();
    if (closed_ || q_.size() >= cap_) return false;
    PushLocked(lock, std::move(v));
    return true;
  }

  // SendDropOldest always adds v (unless closed), dropping the oldest
  // element when full. Returns the number of dropped elements (0 or 1), or
  // -1 when the channel is closed.
  int SendDropOldest(T v) {
    std::unique_lock lock = Lock();
    if (closed_) return -1;
    int dropped = 0;
    if (q_.size() >= cap_) {
      q_.pop_front();
      dropped = 1;
    }
    PushLocked(lock, std::move(v));
    return dropped;
  }

  // SendDropOldestDeferred is SendDropOldest that leaves the wake-up of a
  // sleeping receiver to the caller: when `wake` comes back true, the
  // caller must call Wake() (soon, and from any thread). A publisher that
  // feeds many channels hands the wake-ups to a thread of its own this way.
  // `was_empty`, when given, tells whether v went into an empty queue (what
  // a reader that drains with TryRecv, never sleeping in Recv, waits for).
  int SendDropOldestDeferred(T v, bool& wake, bool* was_empty = nullptr) {
    std::unique_lock lock = Lock();
    wake = false;
    if (was_empty) *was_empty = false;
    if (closed_) return -1;
    if (was_empty) *was_empty = q_.empty();
    int dropped = 0;
    if (q_.size() >= cap_) {
      q_.pop_front();
      dropped = 1;
    }
    wake = q_.empty() && receivers_waiting_ > 0;
    q_.push_back(std::move(v));
    return dropped;
  }

  // Wake wakes one sleeping receiver, after a deferred send.
  void Wake() { not_empty_.notify_one(); }

  // Send waits for room; false when the channel closed or ctx ended.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lock = Lock();
    ++senders_waiting_;
    const bool room = Wait(not_full_, lock, ctx, [&] { return closed_ || q_.size() < cap_; });
    --senders_waiting_;
    if (!room || closed_) return false;
    // Room made by one receive may be more than this sender needs: pass
    // the senders' wake-up on while room remains.
    const bool wake_sender = q_.size() + 1 < cap_ && senders_waiting_ > 0;
    PushLocked(lock, std::move(v));
    if (wake_sender) not_full_.notify_one();
    return true;
  }

  // Recv waits for an element; nullopt when closed and drained, or ctx ended.
  std::optional<T> Recv(const Context& ctx) { return RecvUntil(ctx, std::nullopt); }

  // RecvFor waits at most d (and at most until ctx ends).
  std::optional<T> RecvFor(const Context& ctx, Clock::duration d) { return RecvUntil(ctx, Clock::now() + d); }

  std::optional<T> TryRecv() {
    std::unique_lock lock = Lock();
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
  // Lock takes the channel's lock. Every hold is a handful of instructions,
  // so a thread that finds it taken tries again briefly before it sleeps:
  // a sleep and its wake-up cost far more than the wait.
  std::unique_lock<std::mutex> Lock() const {
    for (int i = 0; i < 64; ++i) {
      if (mu_.try_lock()) return std::unique_lock<std::mutex>(mu_, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(mu_);
  }

  std::optional<T> RecvUntil(const Context& ctx, std::optional<Clock::time_point> until) {
    std::unique_lock lock = Lock();
    ++receivers_waiting_;
    Wait(not_empty_, lock, ctx, [&] { return closed_ || !q_.empty(); }, until);
    --receivers_waiting_;
    return PopLocked(lock);
  }

  // PushLocked queues v and wakes a sleeping receiver when the queue was
  // empty. A push onto a non-empty queue wakes nobody: whoever takes the
  // element ahead of it passes the wake-up on (PopLocked), so a burst of
  // pushes costs one wake-up, not one each. The wake-up comes after the
  // lock is let go, so the woken thread does not block on it.
  void PushLocked(std::unique_lock<std::mutex>& lock, T v) {
    const bool was_empty = q_.empty();
    q_.push_back(std::move(v));
    const bool wake = was_empty && receivers_waiting_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  // PopLocked takes the oldest element, if any. It wakes a sleeping sender
  // when the queue was full, and passes the receivers' wake-up on to
  // another sleeping receiver when elements remain.
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (q_.empty()) return std::nullopt;
    const bool was_full = q_.size() >= cap_;
    T v = std::move(q_.front());
    q_.pop_front();
    const bool wake_sender = was_full && senders_waiting_ > 0;
    const bool wake_receiver = !q_.empty() && receivers_waiting_ > 0;
    lock.unlock();
    if (wake_sender) not_full_.notify_one();
    if (wake_receiver) not_empty_.notify_one();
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
