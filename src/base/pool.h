// Pool: a small bounded worker pool for blocking work (store, registry and
// outbound calls, HTTP handlers) kept off the I/O threads.
//
// The rule: a task gets a thread of its own for as long as it runs. The pool
// keeps `core` threads alive while idle and grows on demand up to `max`
// threads, so tasks that wait for a long time (a long poll, an event stream,
// a websocket loop) never stop a new task from starting while the pool is
// under its cap; a thread above `core` that stays idle for `idle` ends. A new
// task goes to the thread that became idle last, so after a burst a trickle
// of tasks keeps one thread busy and lets the others end. When
// all `max` threads are busy, up to `queue` tasks wait for a free thread;
// beyond that Submit refuses (kErrPoolFull) and the caller answers "busy".
//
// Every thread's top is base::Guarded: a task that throws is logged and the
// thread carries on. The pool owns its threads (a base::TaskGroup): its
// destructor joins every one of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"

namespace orim::base {

inline constexpr ErrorKind kErrPoolFull{"pool full"};
inline constexpr ErrorKind kErrPoolClosed{"pool closed"};

struct PoolOptions {
  std::string name = "pool";     // names the threads in log lines
  std::size_t core = 4;          // threads kept while idle
  std::size_t max = 256;         // hard cap on threads
  std::size_t queue = 1024;      // tasks waiting when every thread is busy
  std::chrono::milliseconds idle{30000};  // an extra thread's idle life
  LogFunc log;                   // for exceptions that escape a task
  // Called when the pool is back at its core size after threads above it
  // ended idle (on the last such thread, outside the pool's lock): a place
  // to give a burst's memory back (base::ReleaseFreeMemory).
  std::function<void()> on_shrunk;
};

class Pool {
 public:
  explicit Pool(PoolOptions opts = {});
  // Without an earlier Shutdown: shuts down without a deadline (waits for
  // every task, queued ones too). After one: waits for the tasks that were
  // still running at its deadline. Either way every thread is joined.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Submit runs task on a pool thread: an idle one, a new one while under
  // the cap, or the first free one when queued. kErrPoolFull when every
  // thread is busy and the queue is full; kErrPoolClosed after Shutdown.
  // A refused task is destroyed without running.
  Result<void> Submit(std::function<void()> task);

  // Shutdown refuses new tasks and waits until every running and queued
  // task has finished or `deadline` passes. Queued tasks still waiting at the
  // deadline are destroyed without running. Returns true when every thread
  // has ended; false when some task still runs at the deadline: its thread
  // finishes on its own and the destructor joins it, so a task that ignores
  // its context cannot hold Shutdown past its deadline.
  bool Shutdown(Clock::time_point deadline);

  std::size_t Threads() const;  // live threads
  std::size_t Busy() const;     // threads running a task
  std::size_t Queued() const;   // tasks waiting for a thread

  struct State;

 private:
  std::shared_ptr<State> st_;
  TaskGroup threads_;  // last: joined before the state goes
};

}  // namespace orim::base
