#include "base/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace orim::base {

// An idle thread waits on a variable of its own; Submit hands a task to the
// one that became idle last.
struct Idler {
  std::condition_variable cv;
  std::function<void()> task;
  bool handed = false;
};

struct Pool::State {
  PoolOptions opts;
  mutable std::mutex mu;
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::vector<Idler*> idle;  // waiting threads, the last idle one at the back
  std::size_t threads = 0;
  std::size_t hooks = 0;  // on_shrunk calls running
  bool closed = false;
  bool shut_down = false;  // Shutdown was called
};

namespace {

// The loop of one pool thread; `first` is the task it was started for. The
// thread leaves the count under the same lock with which it decides to end,
// so idle threads timing out together never take the pool below its core.
void Loop(const std::shared_ptr<Pool::State>& st, std::function<void()> first) {
  std::function<void()> task = std::move(first);
  for (;;) {
    if (task) {
      Guarded(st->opts.name, st->opts.log, task);
      task = nullptr;  // destroyed outside the lock, before waiting
    }
    std::unique_lock lock(st->mu);
    if (!st->queue.empty()) {
      task = std::move(st->queue.front());
      st->queue.pop_front();
      continue;
    }
    bool timed_out = false;
    if (!st->closed) {
      Idler me;
      st->idle.push_back(&me);
      auto woken = [&] { return me.handed || st->closed; };
      if (st->threads > st->opts.core) {
        timed_out = !me.cv.wait_for(lock, st->opts.idle, woken);
      } else {
        me.cv.wait(lock, woken);
      }
      if (me.handed) {
        task = std::move(me.task);  // Submit took it off the idle list
        continue;
      }
      std::erase(st->idle, &me);
    }
    if (st->closed || (timed_out && st->threads > st->opts.core)) {
      --st->threads;
      st->ended.notify_all();
      if (st->closed || st->threads != st->opts.core || !st->opts.on_shrunk) return;
      // Shutdown waits for the hook too.
      ++st->hooks;
      lock.unlock();
      Guarded(st->opts.name, st->opts.log, st->opts.on_shrunk);
      lock.lock();
      --st->hooks;
      st->ended.notify_all();
      return;
    }
  }
}

void Worker(std::shared_ptr<Pool::State> st, std::function<void()> first) {
  // Tasks are guarded one by one inside Loop; this top only catches a
  // failure of the loop itself, and then still leaves the count.
  if (!Guarded(st->opts.name, st->opts.log, [&] { Loop(st, std::move(first)); })) {
    std::lock_guard lock(st->mu);
    --st->threads;
    st->ended.notify_all();
  }
}

}  // namespace

Pool::Pool(PoolOptions opts) : st_(std::make_shared<State>()), threads_(opts.log) {
  if (opts.max == 0) opts.max = 1;
  if (opts.core > opts.max) opts.core = opts.max;
  st_->opts = std::move(opts);
}

Pool::~Pool() {
  bool again;
  {
    std::lock_guard lock(st_->mu);
    again = st_->shut_down;
  }
  if (!again) Shutdown(Clock::time_point::max());
  // threads_ joins what still runs: a task that outlived Shutdown's
  // deadline, an idle thread on its way out.
}

Result<void> Pool::Submit(std::function<void()> task) {
  std::unique_lock lock(st_->mu);
  if (st_->closed) return Error(kErrPoolClosed, st_->opts.name + ": closed");
  if (!st_->idle.empty()) {
    Idler* w = st_->idle.back();
    st_->idle.pop_back();
    w->task = std::move(task);
    w->handed = true;
    w->cv.notify_one();
    return Ok();
  }
  if (st_->threads < st_->opts.max) {
    ++st_->threads;
    lock.unlock();
    // Pool threads ignore the group's context: Shutdown ends them.
    if (!threads_.Go(st_->opts.name, [st = st_, first = std::move(task)](const Context&) mutable {
          Worker(std::move(st), std::move(first));
        })) {
      lock.lock();
      --st_->threads;
      st_->ended.notify_all();
      return Error(kErrPoolFull, st_->opts.name + ": cannot start a thread");
    }
    return Ok();
  }
  // Every thread is busy: the first to finish takes it.
  if (st_->queue.size() < st_->opts.queue) {
    st_->queue.push_back(std::move(task));
    return Ok();
  }
  return Error(kErrPoolFull, st_->opts.name + ": every thread is busy and the queue is full");
}

bool Pool::Shutdown(Clock::time_point deadline) {
  std::unique_lock lock(st_->mu);
  st_->closed = true;
  st_->shut_down = true;
  for (Idler* w : st_->idle) w->cv.notify_one();
  auto done = [&] { return st_->threads == 0 && st_->hooks == 0; };
  bool all = deadline == Clock::time_point::max() ? (st_->ended.wait(lock, done), true)
                                                  : st_->ended.wait_until(lock, deadline, done);
  std::deque<std::function<void()>> dropped;
  dropped.swap(st_->queue);
  lock.unlock();
  return all;  // `dropped` is destroyed here, outside the lock
}

std::size_t Pool::Threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}
std::size_t Pool::Busy() const {
  std::lock_guard lock(st_->mu);
  return st_->threads - st_->idle.size();
}
std::size_t Pool::Queued() const {
  std::lock_guard lock(st_->mu);
  return st_->queue.size();
}

}  // namespace orim::base
