// Keeping the store and the processes in step: the start-up recovery of
// runs an earlier process left behind, the repair sweep, the settle loop
// that closes idle runs and reaps those that outlive their result, and the
// live-run views.
#include <algorithm>

#include "base/strings.h"
#include "base/thread.h"
#include "base/ticker.h"
#include "runner/runner.h"

namespace orim::runner {

// Takes the text by value and edits that copy, so a shared constant can be passed in; a text
// without the placeholder comes back unchanged.
std::string FillOwner(std::string text, const std::string& owner) {
  base::ReplaceAll(text, "{owner}", owner);
  return text;
}

std::string RestartNote(const std::string& owner) {
  return FillOwner(
      "[orim-agent] Orim AI restarted while you were working. Continue the task from where you left off. "
      "Questions you already asked are still open; {owner}'s answers will arrive as messages, so don't ask "
      "again.",
      owner);
}

// Handles tasks marked running or waiting at start-up. The first error ends the pass; tasks
// requeued before it stay requeued, as each has its own transaction.
Result<void> Runner::Recover(const base::Context& ctx) {
  for (const char* status : {"running", "waiting"}) {
    store::TaskFilter f;
    f.Status = status;
    f.Limit = 10000;
    auto tasks = TRY(Store->Tasks(ctx, f));
    for (const auto& t : tasks) {
      // A waiting task whose agent is still held is where it belongs. One whose hold is gone goes
      // through requeueOrphan and becomes queued.
      if (t.Status == "waiting" && TRY(Held(ctx, t.AgentID))) continue;
      TRY(requeueOrphan(ctx, t));
    }
  }
  return Ok();
}

// Puts a task without a live run back in line: queued, or waiting when its agent is held. With a
// session the engine can resume, so only untaken messages and the restart note are needed; without
// one the input is rebuilt from the stored messages.
Result<void> Runner::requeueOrphan(const base::Context& ctx, const store::Task& seen) {
  const bool held = TRY(Held(ctx, seen.AgentID));
  const std::string status = held ? "waiting" : "queued";
  const std::string note = RestartNote(Owner(ctx));
  return Store->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    auto t = TRY(Store->Task(tx, seen.ID));
    // The task was listed outside this transaction. If it has vanished or changed status since, it
    // is left alone.
    if (!t || t->Status != seen.Status) return Ok();
    // The messages written to the lost run that its engine never took up
    // (no end of the run put them back): pending again. The session may
    // hold one of them already; a turn twice is better than one lost.
    const std::vector<int64_t> untaken = TRY(Store->Untaken(tx, t->ID));
    if (t->SessionID && !t->SessionID->empty()) {
      TRY(Store->SetPending(tx, untaken));
      TRY(Store->AddMessage(tx, newMessage(t->ID, "system", note, true)));
    } else {
      std::vector<int64_t> ids;
      for (const auto& m : TRY(Store->Messages(tx, t->ID))) {
        // A clear in a chat discards everything collected before it and stays itself only if it
        // has a reason. User message 1, a clear 2 without a reason and user message 3 give {3};
        // with a reason they give {2, 3}.
        if (t->Kind == "chat" && m.Event.IsObj() && m.Event.Val("action").IsString() &&
            m.Event.Val("action").Str() == "clear") {
          const json::Value& reason = m.Event.Val("reason");
          ids.clear();
          if (reason.IsString() && !reason.Str().empty()) ids.push_back(m.ID);
          continue;
        }
        // Untaken messages are kept whatever their role, and before the prompt check below can
        // drop them. The binary search relies on Untaken returning ids in ascending order.
        if (std::binary_search(untaken.begin(), untaken.end(), m.ID)) {
          ids.push_back(m.ID);
          continue;
        }
        if (m.Role != "user") continue;
        if (t->Kind == "chat" && m.Text == t->Prompt) continue;
        ids.push_back(m.ID);
      }
      TRY(Store->SetPending(tx, ids));
    }
    // Part of the same transaction as the pending marks, so a task is not seen as queued without
    // its input.
    TRY(Store->UpdateTask(tx, t->ID, {{"status", store::Arg(status)}}));
    return Ok();
  });
}

// Requeues tasks the store calls running although no run here is busy with them, and returns their
// ids. Does nothing while closing or in safe mode.
Result<std::vector<int64_t>> Runner::Reconcile(const base::Context& ctx) {
  std::vector<int64_t> done;
  if (isClosing() || Cfg.SafeMode) return done;
  store::TaskFilter f;
  f.Status = "running";
  f.Limit = 10000;
  auto tasks = TRY(Store->Tasks(ctx, f));
  // Holds the error instead of returning it at once, so that tasks already requeued still get
  // their Kick() below.
  Result<std::vector<int64_t>> out = done;
  for (const auto& t : tasks) {
    if (busyTask(t.ID)) continue;
    logf("task {}: 'running' in the database but no run is live; requeueing it", t.ID);
    if (auto r = requeueOrphan(ctx, t); !r) {
      out = Fail(r.error());
      break;
    }
    done.push_back(t.ID);
  }
  if (!done.empty()) Kick();
  if (!out) return Fail(out.error());
  return done;
}

// Watches one run until the stop signal. Under the lock each tick picks at most one action and
// sets its flag, so the action is not repeated; the logging, closing and killing happen after the
// lock is released.
void Runner::settle(const std::shared_ptr<Proc>& p, const base::Signal& stop) {
  // A quarter of the shorter limit, but at least 50 ms: with IdleClose 10 and ExitGrace 4 it looks
  // once a second.
  const double tick_s = std::max(0.05, std::min(Cfg.IdleClose, Cfg.ExitGrace) / 4);
  const auto tick = std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(tick_s));
  auto secs = [](Time a, Time b) { return std::chrono::duration<double>(a - b).count(); };
  while (!stop.Wait(base::Context(), base::Clock::now() + tick)) {
    enum { kNothing, kKillHeld, kClose, kReap } act = kNothing;
    double quiet = 0;
    int turns = 0, background = 0;
    {
      std::lock_guard lock(mu_);
      Proc& r = *p;
      const Time t = now();
      // Once the process has exited only the held output matters: after StopGrace its group is
      // killed, once.
      if (r.exitedAt != Time{}) {
        if (!r.reapKilled && secs(t, r.exitedAt) >= Cfg.StopGrace) {
          r.reapKilled = true;
          act = kKillHeld;
        }
      } else if (r.afterResult && !r.stopping && !r.reaped) {
        quiet = secs(t, r.quietSince);
        // Background shells or an owed answer earn the longer wait, since more output may still
        // come.
        const double limit = (r.background > 0 || r.owed) ? Cfg.BGWait : Cfg.IdleClose;
        if (r.stdinOpen && quiet >= limit) {
          r.stdinOpen = false;
          // Restarts the quiet clock, so ExitGrace runs from the closing of the input and not from
          // the result. With IdleClose 10 and ExitGrace 5 the reap is due about 15 seconds after
          // the result.
          r.quietSince = t;
          turns = r.turns;
          background = r.background;
          act = kClose;
        } else if (!r.stdinOpen && quiet >= Cfg.ExitGrace) {
          r.reaped = true;
          background = r.background;
          act = kReap;
        }
      }
    }
    switch (act) {
      case kKillHeld:
        logf("task {}: the agent engine exited but its output is still held open; ending its process group",
             p->TaskID);
        signalGroup(p->pid, kKill);
        break;
      case kClose:
        logf("task {}: quiet {:.0f}s after a result with {} turn(s) unanswered and {} background shell(s); "
             "closing stdin",
             p->TaskID, quiet, turns, background);
        if (p->stdin_) p->stdin_->Close();
        settleTask(p);
        break;
      case kReap:
        reap(p, background);
        break;
      case kNothing:
        break;
    }
  }
}

// Asks the process group to terminate and leaves the wait, with the kill signal passed to it, to a
// separate task so the settle loop is not held up. A failed step record is only logged.
void Runner::reap(const std::shared_ptr<Proc>& p, int background) {
  logf("task {}: the agent engine is still running {:.0f}s after its final result; ending its process group",
       p->TaskID, Cfg.ExitGrace);
  if (auto r = Store->AddStep(base::Context(), p->TaskID, "reaped",
                              json::Obj{{"after", Cfg.ExitGrace}, {"background", background}});
      !r) {
    logf("task {}: {}", p->TaskID, r.error().What());
  }
  signalGroup(p->pid, kTerminate);
  // If the waiting task cannot be started, nobody would follow up on the terminate signal, so the
  // group is killed at once.
  if (!tasks_.Go("runner reap", [this, p](const base::Context&) { waitExit(p, kKill); })) signalGroup(p->pid, kKill);
}

// Returns copies made under the lock; they do not follow later changes to the runs.
std::vector<RunInfo> Runner::Runs() const {
  std::lock_guard lock(mu_);
  std::vector<RunInfo> out;
  for (const auto& [id, p] : procs_) out.push_back(RunInfo{p->TaskID, p->Kind, p->AgentID, p->afterResult, p->settled});
  return out;
}

std::optional<RunInfo> Runner::RunOf(int64_t task) const {
  std::lock_guard lock(mu_);
  auto it = procs_.find(task);
  if (it == procs_.end()) return std::nullopt;
  const Proc& p = *it->second;
  return RunInfo{p.TaskID, p.Kind, p.AgentID, p.afterResult, p.settled};
}

// Enters a run that has no process behind it and returns two functions: one sets its after-result
// flag, the other removes it. Both use this runner, so it must outlive them. An existing entry for
// the same task is replaced.
std::pair<std::function<void(bool)>, std::function<void()>> Runner::AddRun(const RunInfo& info) {
  auto p = std::make_shared<Proc>();
  p->TaskID = info.TaskID;
  p->Kind = info.Kind;
  p->AgentID = info.AgentID;
  p->afterResult = info.AfterResult;
  {
    std::lock_guard lock(mu_);
    procs_[info.TaskID] = p;
  }
  auto set = [this, p](bool after) {
    std::lock_guard lock(mu_);
    p->afterResult = after;
  };
  auto remove = [this, p] {
    std::lock_guard lock(mu_);
    // Compares the pointer too, so a late removal does not drop a newer run registered under the
    // same task.
    if (auto it = procs_.find(p->TaskID); it != procs_.end() && it->second == p) procs_.erase(it);
  };
  return {set, remove};
}

}  // namespace orim::runner
