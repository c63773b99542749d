// TaskGroup: the owner of a set of threads. Each thread runs under a context
// that ends when the group stops; the group's destructor stops it and joins
// every thread, so an object that keeps a TaskGroup as its last member never
// has a thread of its own outlive it. Declare the group after the members its
// threads use: members are destroyed in reverse order, so the group joins
// first.
//
// A thread's body must return once its context ends (waits take the context,
// blocking calls are made interruptible by the owner before it stops the
// group); joining has no deadline of its own.
//
// Every thread's top is base::Guarded: an exception that escapes a body is
// logged as "<what>: unexpected exception: <text>".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"

namespace orim::base {

class TaskGroup {
 public:
  explicit TaskGroup(LogFunc log = {});
  // Stop, then join every thread. Run from one of the group's own threads
  // (that thread held its owner's last reference), it joins the others and
  // lets the calling thread end by itself once its body returns.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  using Body = std::function<void(const Context&)>;

  // Go starts body on a thread of its own under the group's context. After
  // Stop it starts nothing and returns false; false too when the system
  // refuses a thread (logged).
  bool Go(std::string_view what, Body body);
  // The same under a context that also ends when `parent` ends (and keeps
  // its deadline and values): for a thread that serves a caller who may
  // give up.
  bool Go(const Context& parent, std::string_view what, Body body);

  // GoOrHere starts body like Go; when the group gives it no thread (the
  // system refuses one, or the group has stopped) body runs on the calling
  // thread instead, under the group's context and the same guard. For work
  // that must be done either way, in parallel when it can be. True when body
  // got a thread of its own.
  bool GoOrHere(std::string_view what, Body body);

  // Stop ends the group's context; later Go calls start nothing.
  void Stop();
  bool Stopped() const;
  // The group's context: ends on Stop.
  Context Ctx() const { return ctx_; }

  // Wait waits until no thread of the group runs or `deadline` passes;
  // true when none runs. It joins nothing: the destructor (or Join) does.
  bool Wait(Clock::time_point deadline) const;
  // Join waits for every thread and joins it; the group stays usable. Called
  // from one of the group's threads it joins all the others.
  void Join();

  std::size_t Running() const;

 private:
  struct State;
  LogFunc log_;
  Context ctx_;
  Canceller cancel_;
  std::shared_ptr<State> st_;  // shared with each thread
};

}  // namespace orim::base
