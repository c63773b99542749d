// RunnerAccess: the runner's internals, for its tests and benchmarks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner.h"

namespace orim::runner {

// Reaches the runner's private state from the tests (and the benchmarks
// that drive one step of it).
struct RunnerAccess {
  static std::mutex& mu(Runner& r) { return r.mu_; }
  static std::map<int64_t, taskHold>& holds(Runner& r) { return r.holds_; }
  static std::optional<Limit>& limit(Runner& r) { return r.limit_; }
  static std::map<int64_t, bool>& finishing(Runner& r) { return r.finishing_; }
  static void setClosing(Runner& r) {
    std::lock_guard lock(r.mu_);
    r.closing_ = true;
  }
  static std::map<int64_t, waiter>& waiters(Runner& r) { return r.waiters_; }
  // Publishes a run record made by the test (no process behind it).
  static void addProc(Runner& r, std::shared_ptr<Proc> p) {
    std::lock_guard lock(r.mu_);
    r.procs_[p->TaskID] = std::move(p);
  }
  // Takes a waiting wake of the run loop; true when there was one.
  static bool takeWake(Runner& r) { return r.wake_.TryRecv().has_value(); }
  // The internals the tests and benchmarks drive directly.
  static Result<void> schedule(Runner& r, const base::Context& ctx) { return r.schedule(ctx); }
  static Result<void> start(Runner& r, const base::Context& ctx, const store::Task& t) { return r.start(ctx, t); }
  static void handleLine(Runner& r, const std::shared_ptr<Proc>& p, std::string_view line) { r.handleLine(p, line); }
  static void finish(Runner& r, const std::shared_ptr<Proc>& p) { r.finish(p); }
  static std::shared_ptr<Proc> proc(const Runner& r, int64_t task) { return r.proc(task); }
  static bool busyTask(const Runner& r, int64_t task) { return r.busyTask(task); }
  static bool isClosing(const Runner& r) { return r.isClosing(); }
  static std::vector<store::Message> withdrawAuto(Runner& r, const base::Context& ctx, int64_t task,
                                                  std::vector<store::Message> msgs) {
    return r.withdrawAuto(ctx, task, std::move(msgs));
  }
  static Result<store::Task> dbTask(Runner& r, const base::Context& ctx, int64_t id) { return r.dbTask(ctx, id); }
  static Result<void> dbUpdate(Runner& r, const base::Context& ctx, int64_t id, const store::Changes& fields) {
    return r.dbUpdate(ctx, id, fields);
  }
  static std::string childPath(const Runner& r) { return r.childPath(); }
  static void sweepBrowsers(Runner& r, Time now) { r.sweepBrowsers(now); }
  static void waitSweeps(const Runner& r) { r.waitSweeps(); }
  // mu must be held.
  static std::set<int64_t> heldTasksLocked(const Runner& r) { return r.heldTasksLocked(); }
  static std::optional<failure> assessFailure(Runner& r, Proc& p, std::string_view type, const json::Obj& ev,
                                              const std::vector<std::string>& texts, bool oversize) {
    return r.assessFailure(p, type, ev, texts, oversize);
  }
  // mu must be held.
  static bool applyFailureLocked(Runner& r, Proc& p, const std::optional<failure>& f, const std::string& zone) {
    return r.applyFailureLocked(p, f, zone);
  }
  // mu must be held.
  static Limit holdLocked(Runner& r, const Limit& l) { return r.holdLocked(l); }
  static std::chrono::duration<double> untilNextProbe(const Runner& r, Time now) { return r.untilNextProbe(now); }
  static Result<void> recordLimit(Runner& r, const base::Context& ctx, int64_t task, const Limit& l, double until) {
    return r.recordLimit(ctx, task, l, until);
  }
  static void queueCompact(Runner& r, Proc& p, int64_t tokens) { r.queueCompact(p, tokens); }
  static bool resetOversized(Runner& r, Proc& p) { return r.resetOversized(p); }
};

}  // namespace orim::runner
