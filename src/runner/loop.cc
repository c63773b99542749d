// The run loop: one scheduling pass on every wake or every 30 s, and the
// orderly shutdown of every run.

#include "base/taskgroup.h"
#include "runner/runner.h"

namespace orim::runner {

int64_t maxTasksCap(const json::Value& v) {
  if (!v.IsNumber()) return 0;
  return v.Int().value_or(0);
}

void Runner::Run(const base::Context& ctx) {
  IgnoreSIGPIPE();
  const std::string groups = GroupRecordDir(Cfg);
  // Groups a crashed server left behind go first; then this process
  // records its own.
  EndStaleGroups(groups, Logf);
  SetGroupRecordDir(groups);
  if (!Cfg.SafeMode) {
    if (auto r = Recover(ctx); !r) logf("recover failed: {}", r.error().What());
  }
  // The account-limit loop lives as long as this loop: the group stops and
  // joins it on the way out.
  base::TaskGroup limits(Logf);
  (void)limits.Go(ctx, "limit loop", [this](const base::Context& lctx) { limitLoop(lctx); });
  while (true) {
    (void)wake_.TryRecv();
    if (isClosing()) return;
    if (auto r = schedule(ctx); !r && !ctx.Done()) logf("schedule failed: {}", r.error().What());
    sweepBrowsers(now());
    (void)wake_.RecvFor(ctx, std::chrono::seconds(30));
    if (ctx.Done()) return;
  }
}

void Runner::HoldStarts(bool on) {
  std::lock_guard hold(startMu_);
  startsHeld_ = on;
}

Result<void> Runner::schedule(const base::Context& ctx) {
  if (Cfg.SafeMode || isClosing()) return Ok();
  const std::string reason = TRY(BlockedReason(ctx));
  const json::Obj vals = TRY(Reg->Values(ctx, {"max_tasks", "night", "killed", "owner.timezone"}));
  bool paused = false;
  std::set<int64_t> held_tasks;
  int64_t running = 0;
  {
    std::lock_guard lock(mu_);
    if (reason != blocked_) {
      if (!reason.empty()) logf("not starting tasks: {}", reason);
      blocked_ = reason;
    }
    if (epoch() < pausedUntil_) {
      paused = true;
    } else if (limit_ && limit_->Kind != "overload" && limit_->Kind != "unreachable") {
      paused = true;
    }
    held_tasks = heldTasksLocked();
    for (const auto& [id, p] : procs_) {
      if (p->Kind != "chat") ++running;
    }
  }
  const json::Value& killed = vals.Val("killed");
  if (!reason.empty() || (killed.IsBool() && killed.Bool()) || paused) return Ok();

  const int64_t cap = maxTasksCap(vals.Val("max_tasks"));
  const json::Value& night = vals.Val("night");
  const json::Value& zone = vals.Val("owner.timezone");
  const bool in_window = InWindow(std::string(night.Str()), std::string(zone.Str()), now());

  const std::set<int64_t> held_agents = TRY(Store->HeldAgentIDs(ctx));
  store::TaskFilter f;
  f.Status = "queued";
  f.Limit = 10000;
  const std::vector<store::Task> queued = TRY(Store->Tasks(ctx, f));
  for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
    if (isClosing()) break;
    const store::Task& t = *it;
    // The in-memory tests first: a held queue costs no lock per task.
    if (held_tasks.count(t.ID) > 0 || (t.AgentID && held_agents.count(*t.AgentID) > 0)) continue;
    if (busyTask(t.ID)) continue;
    if (t.Kind != "chat") {
      if (running >= cap) continue;
      const bool has_session = t.SessionID && !t.SessionID->empty();
      if (!has_session && t.Batch != 0 && !in_window) continue;
      ++running;
    }
    std::lock_guard hold(startMu_);
    if (startsHeld_) break;
    if (auto r = start(ctx, t); !r) logf("task {}: start failed: {}", t.ID, r.error().What());
  }
  return Ok();
}

void Runner::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Proc>> live;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, p] : procs_) {
      p->stopping = true;
      live.push_back(p);
    }
  }
  Kick();
  for (auto& p : live) stopRun(p, kTerminate);
  {
    base::TaskGroup waiters(Logf);
    for (auto& p : live) {
      (void)waiters.GoOrHere("runner shutdown", [this, p](const base::Context&) { waitExit(p, kKill); });
    }
    waiters.Join();
  }
  // The supervision threads record each run's end, and a browser sweep
  // under way uses the runner too: wait for them while the context lasts;
  // once it ends, stop the runner's threads (a read of the engine's output
  // ends, the group is killed) and wait for them to finish.
  if (!runs_.Wait(ctx) || !sweeps_.Wait(ctx)) {
    tasks_.Stop();
    (void)runs_.Wait(base::Context());
    (void)sweeps_.Wait(base::Context());
  }
}

Runner::~Runner() {
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  Shutdown(ctx);
  tasks_.Stop();
  tasks_.Join();
}

void Runner::stopRun(const std::shared_ptr<Proc>& p, winSignal sig) {
  closeStdin(p);
  signalPid(p->pid, sig);
}

void Runner::waitExit(const std::shared_ptr<Proc>& p, winSignal sig) {
  const auto grace = std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::duration<double>(Cfg.StopGrace));
  if (!p->exited.Wait(base::Context(), base::Clock::now() + grace)) signalGroup(p->pid, sig);
}

void Runner::ended(const base::Context& ctx, int64_t task) {
  if (!OnEnd) return;
  auto t = Store->Task(ctx, task);
  if (!t || !*t) {
    logf("on_end for task {} failed: {}", task, t ? std::string() : t.error().What());
    return;
  }
  try {
    OnEnd(**t);
  } catch (const std::exception& e) {
    logf("on_end for task {} failed: {}", task, e.what());
  } catch (...) {
    logf("on_end for task {} failed: {}", task, "unknown exception");
  }
}

}  // namespace orim::runner
