// A run's outcome: the rule that turns its last result into a status and a
// result text, the settlement at a result while the engine may still run,
// and the end record once supervision is over.
#include "base/strings.h"
#include "runner/counting.h"
#include "runner/runfiles.h"
#include "runner/runner.h"

namespace orim::runner {

std::pair<std::string, std::optional<std::string>> outcome(const std::optional<json::Obj>& last,
                                                           const std::vector<std::string>& tail, int code) {
  const json::Obj ev = last.value_or(json::Obj{});
  const json::Value* result = ev.Get("result");
  if (ev.Val("type").Str() == "result" && ev.Val("subtype").Str() == "success" && !truthy(ev.Get("is_error"))) {
    if (result == nullptr || result->IsNull()) return {"done", std::nullopt};
    return {"done", unwrapBlockText(str(result))};
  }
  if (truthy(result)) return {"failed", str(result)};
  if (const json::Value* s = ev.Get("subtype"); truthy(s)) return {"failed", str(s)};
  if (!tail.empty()) {
    std::vector<std::string> last10(tail.size() > 10 ? tail.end() - 10 : tail.begin(), tail.end());
    return {"failed", base::Join(last10, "\n")};
  }
  return {"failed", fmt::format("exit {}", code)};
}

namespace {
store::Arg ResultArg(const std::optional<std::string>& r) { return r ? store::Arg(*r) : store::Arg(); }
}  // namespace

void Runner::settleTask(const std::shared_ptr<Proc>& p) {
  std::lock_guard settle_lock(p->smu);
  std::optional<json::Obj> last;
  int results = 0;
  bool was_settled = false, gave_up = false;
  std::string gave_up_note;
  std::vector<std::string> tail;
  int code = 0;
  {
    std::lock_guard lock(mu_);
    if (!p->lastResult || (p->settled && p->results == p->settledSeq) || p->background != 0 || p->limited ||
        p->paused || p->stopping || p->overflow || p->oversize || closing_) {
      return;
    }
    last = p->lastResult;
    results = p->results;
    was_settled = p->settled;
    gave_up = p->gaveUp;
    gave_up_note = p->gaveUpNote;
    tail = p->stderr_;
    code = p->returncode;
  }
  const base::Context bg;
  auto run = [&]() -> Result<void> {
    auto t = TRY(Store->Task(bg, p->TaskID));
    if (!t) return Ok();
    if (was_settled ? (t->Status != "done" && t->Status != "failed") : t->Status != "running") return Ok();
    auto [status, result] = outcome(last, tail, code);
    if (gave_up && status == "failed") result = gave_up_note;
    TRY(Store->UpdateTask(bg, p->TaskID, {{"status", store::Arg(status)}, {"result", ResultArg(result)}}));
    const std::string text = result.value_or("");
    bool announce;
    {
      std::lock_guard lock(mu_);
      p->settled = true;
      p->settledSeq = results;
      announce = !p->notified || (p->toldEmpty && !text.empty());
    }
    if (TRY(Store->HasPending(bg, p->TaskID))) {
      TRY(Store->UpdateTask(bg, p->TaskID, {{"status", store::Arg("queued")}}));
      return Ok();
    }
    if (announce) {
      {
        std::lock_guard lock(mu_);
        p->notified = true;
        p->toldEmpty = text.empty();
      }
      ended(bg, p->TaskID);
    }
    return Ok();
  };
  if (auto r = run(); !r) {
    logf("task {}: could not settle it at its result; it settles when the run exits: {}", p->TaskID,
         r.error().What());
  }
}

void Runner::finish(const std::shared_ptr<Proc>& p) {
  std::vector<std::shared_ptr<answerBox>> gone;
  {
    std::lock_guard lock(mu_);
    finishing_[p->TaskID] = true;
    CountEnd(*p);
    if (auto it = procs_.find(p->TaskID); it != procs_.end() && it->second == p) procs_.erase(it);
    secrets_.erase(p->Secret);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second.taskID == p->TaskID && !it->second.settled) {
        it->second.settled = true;
        gone.push_back(it->second.box);
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& b : gone) b->done.Fire();
  RemoveRunSettings(Cfg, p->TaskID);
  // An oversized chat that core's reset took over records nothing more.
  if (resetOversized(*p)) {
    dropUntaken(p);
    {
      std::lock_guard lock(mu_);
      finishing_.erase(p->TaskID);
    }
    p->finished.Fire();
    Kick();
    return;
  }
  auto r = recordEnd(base::Context(), p);
  if (!r) {
    logf("task {}: could not record how its run ended (database error after {} tries); it stays 'running' "
         "until the reconcile sweep requeues it: {}",
         p->TaskID, 5, r.error().What());
  } else {
    dropUntaken(p);
  }
  {
    std::lock_guard lock(mu_);
    finishing_.erase(p->TaskID);
  }
  p->finished.Fire();
  if (!r || *r) Kick();
}

void Runner::dropUntaken(const std::shared_ptr<Proc>& p) {
  // The end decided what becomes of every message of the run: what the
  // engine had not taken up went back to pending or was dropped with the
  // owner's cancel. (An end that could not be recorded keeps the marks, so
  // that the reconcile sweep hands those turns back.)
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(mu_);
    ids = p->delivered;
  }
  const base::Context bg;
  if (auto r = retry("mark_taken", [&] { return Store->MarkTaken(bg, ids); }); !r) {
    logf("task {}: {}", p->TaskID, r.error().What());
  }
}

Result<bool> Runner::requeueParked(const base::Context& ctx, int64_t id) {
  auto t = TRY(dbTask(ctx, id));
  if (t.Status != "cancelled") return false;
  if (!TRY(retry("has_pending", [&] { return Store->HasPending(ctx, id); }))) return false;
  TRY(dbUpdate(ctx, id, {{"status", store::Arg("queued")}}));
  return true;
}

Result<bool> Runner::recordEnd(const base::Context& ctx, const std::shared_ptr<Proc>& p) {
  std::optional<json::Obj> last;
  bool stopping, paused, limited, overflow, gave_up, settled, notified, told_empty;
  int turns, code;
  std::string gave_up_note, pause_note;
  std::vector<int64_t> delivered, unread;
  std::vector<std::string> tail;
  bool cancelled, began;
  {
    std::lock_guard lock(mu_);
    // The turns written behind the one under way were never taken up by
    // the engine, so its session does not hold them and no end of the run
    // re-sends them on its own: the ends below put their messages back to
    // pending, except where the owner cancelled the task. An engine that
    // ended before it said it started (an interpreter that found no
    // script, say) read none of them: its whole input is unread.
    began = p->began;
    if (began) {
      for (size_t i = 1; i < p->pend.size(); ++i) unread.insert(unread.end(), p->pend[i].ids.begin(), p->pend[i].ids.end());
    } else {
      unread = p->delivered;
    }
    cancelled = p->cancelled;
    last = p->lastResult;
    stopping = p->stopping;
    gave_up_note = p->gaveUpNote;
    paused = p->paused;
    limited = p->limited;
    turns = p->turns;
    overflow = p->overflow;
    gave_up = p->gaveUp;
    settled = p->settled && p->results == p->settledSeq;
    notified = p->notified;
    delivered = p->delivered;
    told_empty = p->toldEmpty;
    pause_note = p->pauseNote;
    tail = p->stderr_;
    code = p->returncode;
  }
  const int64_t id = p->TaskID;
  auto has_pending = [&] { return retry("has_pending", [&] { return Store->HasPending(ctx, id); }); };
  auto hand_back_unread = [&]() -> Result<void> {
    if (!unread.empty()) TRY(dbSetPending(ctx, unread));
    return Ok();
  };
  if (stopping) {
    // Only the server's stop and the owner's cancel stop a run. At the
    // server's stop the unread turns wait for the run after the restart
    // (which resumes the session with the restart note). The owner's
    // cancel drops them, also when the server stops before the cancelled
    // engine is gone.
    if (!cancelled) TRY(hand_back_unread());
    // The stop decided the status. A message sent while the run was
    // stopping was kept pending: once the task is cancelled it runs again
    // (the stop does the same when it finishes after this end).
    return TRY(requeueParked(ctx, id));
  }
  if (settled) {
    // Settled at an earlier answer (a quiet engine or a model change
    // closed its input) while turns were still written behind it.
    TRY(hand_back_unread());
    auto t = TRY(dbTask(ctx, id));
    if ((t.Status == "done" || t.Status == "failed") && TRY(has_pending())) {
      TRY(dbUpdate(ctx, id, {{"status", store::Arg("queued")}}));
    }
    return true;
  }
  if (paused && !(turns <= 0 && last && !last->empty())) {
    auto t = TRY(dbTask(ctx, id));
    if (t.SessionID && !t.SessionID->empty()) {
      // The resumed session holds the turn under way, not those behind it.
      TRY(hand_back_unread());
      std::string note = pause_note;
      if (note.empty()) {
        note = FillOwner(
            "[orim-agent] {owner} paused Orim AI (kill switch) while you were working. Continue the task from "
            "where you left off.",
            Owner(ctx));
      }
      TRY(retry("add_message", [&] { return Store->AddMessage(ctx, newMessage(id, "system", note, true)); }));
    } else {
      TRY(dbSetPending(ctx, delivered));
    }
    TRY(dbUpdate(ctx, id, {{"status", store::Arg("waiting")}}));
    return false;
  }
  // A run that ended in the middle of a turn (an engine that exited or
  // was killed, an output line over the bound): the turns behind it wait
  // for the next run, which the pending input queues. A limited run hands
  // back every delivered message below.
  if (!limited || overflow) TRY(hand_back_unread());
  if (overflow) {
    TRY(dbUpdate(ctx, id,
                 {{"status", store::Arg("failed")},
                  {"result", store::Arg("the agent engine wrote an output line over 16 MB; the run was ended")}}));
  } else if (limited) {
    // A limited run is put back in the queue, not ended: the limit's hold
    // decides when it runs again, and only its real end is announced.
    TRY(dbSetPending(ctx, delivered));
    TRY(dbUpdate(ctx, id, {{"status", store::Arg("queued")}}));
    return true;
  } else {
    auto [status, result] = outcome(last, tail, code);
    if (gave_up && status == "failed") result = gave_up_note;
    TRY(dbUpdate(ctx, id, {{"status", store::Arg(status)}, {"result", ResultArg(result)}}));
    if (told_empty && !result.value_or("").empty()) notified = false;
  }
  auto t = TRY(dbTask(ctx, id));
  // The input of an engine that never started waits for the task's next
  // queueing (a new message, a resume), as after a failed spawn: queueing
  // it again here would start the same failing engine at once, again and
  // again. The failure is announced.
  if ((t.Status == "done" || t.Status == "failed") && began && TRY(has_pending())) {
    TRY(dbUpdate(ctx, id, {{"status", store::Arg("queued")}}));
  } else if (!notified) {
    {
      std::lock_guard lock(mu_);
      p->notified = true;
    }
    ended(ctx, id);
  }
  return true;
}

}  // namespace orim::runner
