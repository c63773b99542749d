// Everything that reaches a task from outside its own run: new messages,
// the owner's stop, pauses and resumes, and the owner questions a run
// blocks on.

#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/wait.h"
#include "runner/oversize.h"
#include "runner/runner.h"

namespace orim::runner {

namespace {

// The statuses a task leaves only by being queued again; "queued", "running" and "waiting" are not
// among them.
bool Ended(const std::string& status) { return status == "done" || status == "failed" || status == "cancelled"; }

}  // namespace

store::NewMessage newMessage(int64_t task, const std::string& role, const std::string& text, bool pending,
                             const json::Value& event) {
  store::NewMessage m;
  m.TaskID = task;
  m.Role = role;
  m.Text = text;
  m.Pending = pending;
  m.Event = event;
  return m;
}

// Hands the text to the live run when that run takes input, else stores it as pending for a later
// one. The lock is dropped around the store calls and the write, so the run found at the start is
// checked again before the decision to requeue.
Result<void> Runner::Send(const base::Context& ctx, int64_t task, const std::string& text, const std::string& role_in,
                          const json::Value& event) {
  const std::string role = role_in.empty() ? "user" : role_in;
  std::shared_ptr<Proc> seen;
  std::optional<int64_t> agent;
  {
    std::lock_guard lock(mu_);
    if (auto it = procs_.find(task); it != procs_.end()) {
      seen = it->second;
      agent = seen->AgentID;
    }
  }
  if (hook) hook("send:looked-up", task);
  if (!seen) {
    auto t = TRY(Store->Task(ctx, task));
    if (!t) return MakeValueError(fmt::format("task {} not found", task));
    agent = t->AgentID;
  }
  // A held task only collects the message: it is neither queued nor kicked here. ResumeAgent later
  // looks for such pending messages.
  if (TRY(Held(ctx, agent))) {
    TRY(Store->AddMessage(ctx, newMessage(task, role, text, true, event)));
    return Ok();
  }
  bool takes = false;
  if (seen) {
    std::lock_guard lock(mu_);
    // A run that is stopping, limited or without an open stdin cannot take another turn.
    takes = !seen->stopping && !seen->limited && seen->stdinOpen;
  }
  if (takes) {
    // Marked untaken until the engine shows it took the turn up: after a
    // crash the recovery hands it back.
    store::NewMessage nm = newMessage(task, role, text, false, event);
    nm.Untaken = true;
    // Stored before the write, because the write carries the message's id.
    auto m = TRY(Store->AddMessage(ctx, nm));
    const bool quiet = autoEvent(event);
    const bool slash = actionEvent(event) && base::HasPrefix(text, "/");
    if (write(seen, text, quiet, slash, {m.ID})) {
      std::lock_guard lock(mu_);
      seen->delivered.push_back(m.ID);
      return Ok();
    }
    // The write failed, but the row is already stored as not pending. Without this step no later
    // run would pick the message up.
    TRY(Store->SetPending(ctx, {m.ID}));
  } else {
    TRY(Store->AddMessage(ctx, newMessage(task, role, text, true, event)));
  }
  bool requeue_it;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(task);
    // True when no run is left to take the message up: there was none, the one seen has gone or
    // been replaced, or it has settled. A settled run that is stopping is left out, since Stop
    // requeues after it.
    requeue_it = !seen || it == procs_.end() || it->second != seen || (seen->settled && !seen->stopping);
  }
  if (requeue_it) {
    auto t = TRY(Store->Task(ctx, task));
    // Only an ended task needs the change; one in another status keeps it.
    if (t && Ended(t->Status)) TRY(Store->UpdateTask(ctx, task, {{"status", store::Arg("queued")}}));
  }
  Kick();
  return Ok();
}

Result<void> Runner::Stop(const base::Context& ctx, int64_t task) {
  std::shared_ptr<Proc> p = proc(task);
  std::unique_lock<std::mutex> settle_lock;
  bool was_stopping = false, was_cancelled = false;
  if (p) {
    // Taken before mu_ and kept until the cancelled status is stored. The flags are set ahead of
    // the store writes, so from here on Send parks new messages instead of writing them to the
    // run.
    settle_lock = std::unique_lock(p->smu);
    std::lock_guard lock(mu_);
    was_stopping = p->stopping;
    was_cancelled = p->cancelled;
    p->stopping = true;
    p->cancelled = true;
  }
  // Clears only the flags this call set: when a second Stop fails, the first one's flags must
  // survive.
  auto undo = [&] {
    if (!p) return;
    std::lock_guard lock(mu_);
    if (!was_stopping) p->stopping = false;
    if (!was_cancelled) p->cancelled = false;
  };
  if (hook) hook("stop:flagged", task);
  auto cancel = [&]() -> Result<void> {
    auto open = TRY(Store->Questions(ctx, task, "open"));
    for (const auto& q : open) {
      // Decisions stay open across a stop; Answer can still deliver them later as a message.
      if (q.Kind == "decision") continue;
      TRY(Store->CloseOpenQuestion(ctx, q.ID, std::nullopt, "closed"));
    }
    TRY(Store->TakePending(ctx, task));
    auto t = TRY(Store->Task(ctx, task));
    if (!t) return MakeValueError(fmt::format("task {} not found", task));
    TRY(Store->UpdateTask(ctx, task, {{"status", store::Arg("cancelled")}}));
    // t was read before the update, so this tests the old status: a task that had already ended is
    // not reported as ended twice.
    if (!Ended(t->Status)) ended(ctx, task);
    return Ok();
  };
  if (auto r = cancel(); !r) {
    undo();
    return r;
  }
  if (settle_lock.owns_lock()) settle_lock.unlock();
  if (!p) return Ok();
  stopRun(p, kInterrupt);
  waitExit(p, kKill);
  // A message sent while the run was stopping was kept pending; once both
  // the stop and the run's end are done, the cancelled task runs again.
  const auto bound = std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::duration<double>(Cfg.StopGrace + 5));
  // Waits on a fresh context, so a caller that gives up does not cut the wait short; only the
  // bound does, 15 s for a StopGrace of 10. If it runs out, nothing is requeued here.
  if (p->finished.Wait(base::Context(), base::Clock::now() + bound)) {
    auto again = requeueParked(WithoutCancel(ctx), task);
    if (!again) {
      logf("task {}: {}", task, again.error().What());
    } else if (*again) {
      Kick();
    }
  }
  return Ok();
}

// Marks the matching runs as paused under the lock and signals them after it is released. The
// shared pointers in hit keep each Proc alive even if it leaves procs_ meanwhile. Runs already
// stopping are passed over.
void Runner::interrupt(const std::function<bool(const Proc&)>& filter, const std::string& note) {
  std::vector<std::shared_ptr<Proc>> hit;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : procs_) {
      if (p->stopping || !filter(*p)) continue;
      p->paused = true;
      p->pauseNote = note;
      hit.push_back(p);
    }
  }
  // One waiter per run, so the runs' grace periods pass together; refused a
  // thread, a run is waited for here.
  base::TaskGroup waits(Logf);
  for (auto& p : hit) {
    stopRun(p, kInterrupt);
    (void)waits.GoOrHere("runner pause", [this, p](const base::Context&) { waitExit(p, kKill); });
  }
  waits.Join();
}

void Runner::PauseAll() {
  interrupt([](const Proc&) { return true; }, "");
}

void Runner::PauseAgent(int64_t agent, const std::string& note) {
  // A run without an agent never matches.
  interrupt([agent](const Proc& p) { return p.AgentID && *p.AgentID == agent; }, note);
}

Result<void> Runner::requeue(const base::Context& ctx, const std::vector<store::Task>& tasks,
                             const std::function<Result<bool>(const store::Task&)>& decide) {
  // Kicks on every way out, also when TRY returns early, so that tasks queued before an error
  // still get started.
  struct Wake {
    Runner* r;
    ~Wake() { r->Kick(); }
  } wake{this};
  for (const auto& t : tasks) {
    // A task whose run is still live must not be queued a second time.
    if (Live(t.ID)) continue;
    if (!TRY(decide(t))) continue;
    TRY(Store->UpdateTask(ctx, t.ID, {{"status", store::Arg("queued")}}));
  }
  return Ok();
}

Result<void> Runner::ResumePaused(const base::Context& ctx) {
  store::TaskFilter f;
  f.Status = "waiting";
  f.Limit = 10000;
  auto tasks = TRY(Store->Tasks(ctx, f));
  return requeue(ctx, tasks, [](const store::Task& t) -> Result<bool> { return t.Status == "waiting"; });
}

Result<void> Runner::ResumeAgent(const base::Context& ctx, int64_t agent) {
  store::TaskFilter f;
  f.Limit = 10000;
  f.Agent = agent;
  auto tasks = TRY(Store->Tasks(ctx, f));
  return requeue(ctx, tasks, [&](const store::Task& t) -> Result<bool> {
    if (t.Status == "waiting") return true;
    // An ended task comes back only if a message is pending for it, such as one Send stored while
    // the agent was held.
    if (Ended(t.Status)) return Store->HasPending(ctx, t.ID);
    return false;
  });
}

// Acts on the change, not the state: false to true pauses every run, true to false resumes the
// waiting tasks, and equal values only kick. An error from the resume is returned after the kick,
// not instead of it.
Result<void> Runner::Apply(const base::Context& ctx, bool before, bool after) {
  Result<void> kept = Ok();
  if (!before && after) {
    PauseAll();
  } else if (before && !after) {
    kept = ResumePaused(ctx);
  }
  Kick();
  return kept;
}

// Stores the question, registers a waiter for it and blocks until Answer fires the box, the run
// ends or ctx does. The box is shared, so it outlives the waiter's entry in the map.
Result<std::string> Runner::Ask(const base::Context& ctx, int64_t task, const std::string& kind,
                                const std::string& text, const json::Value& options, const json::Value& payload) {
  auto q = TRY(Store->AddQuestion(ctx, task, kind, text, options, payload));
  auto box = std::make_shared<answerBox>();
  {
    std::lock_guard lock(mu_);
    waiters_[q.ID] = waiter{.taskID = task, .settled = false, .box = box};
  }
  // Runs on every return below, errors included. The task goes back to "running" only if its run
  // is live and no other question of it is waiting: of two open questions, the first to return
  // leaves "waiting" in place and the second changes it.
  struct Cleanup {
    Runner* r;
    const base::Context& ctx;
    int64_t task, qid;
    ~Cleanup() {
      bool live, others = false;
      {
        std::lock_guard lock(r->mu_);
        r->waiters_.erase(qid);
        live = r->procs_.count(task) > 0;
        for (const auto& [id, w] : r->waiters_) others = others || w.taskID == task;
      }
      if (!live || others) return;
      // ctx may be what ended the wait, so the status is put back on a context without its
      // cancellation.
      const base::Context bg = WithoutCancel(ctx);
      auto t = r->Store->Task(bg, task);
      // Any other status, such as "cancelled" from Stop, was set meanwhile and must not be
      // overwritten.
      if (t && *t && (*t)->Status == "waiting") {
        (void)r->Store->UpdateTask(bg, task, {{"status", store::Arg("running")}});
      }
    }
  } cleanup{this, ctx, task, q.ID};
  TRY(Store->UpdateTask(ctx, task, {{"status", store::Arg("waiting")}}));
  // The second test catches an answer that arrived just as ctx ended. A box that fired without an
  // answer means the run is over.
  if (box->done.Wait(ctx) || box->done.Fired()) {
    if (box->answer) return *box->answer;
    return Errorf("the run ended before the question was answered");
  }
  TRY(ctx.Err());
  return Errorf("the question was not answered");
}

std::string DecisionTitle(const store::Question& q) {
  const json::Value& title = q.Payload.IsObj() ? q.Payload.Val("title") : json::Value();
  if (title.IsString() && !title.Str().empty()) return std::string(title.Str());
  return q.Text;
}

namespace {

// Fills {owner}, {q} and {a} in one pass: text inside the values stays.
std::string Fill(std::string_view tmpl, const std::map<std::string, std::string>& vals) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    bool hit = false;
    for (const auto& [k, v] : vals) {
      // Near the end compare sees a shorter piece, which cannot equal the key, so no length check
      // is needed. Braces that match no key are copied character by character.
      if (tmpl.compare(i, k.size(), k) == 0) {
        out += v;
        i += k.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += tmpl[i++];
  }
  return out;
}

}  // namespace

Result<store::Question> Runner::Answer(const base::Context& ctx, int64_t qid, const std::string& answer,
                                       std::optional<store::Question>* closed) {
  // Closing comes first, so a question that is no longer open ends here, before anything is
  // delivered.
  auto q = TRY(Store->CloseOpenQuestion(ctx, qid, answer, ""));
  if (!q) return MakeValueError(fmt::format("question {} is not open", qid));
  // Set before the delivery, so the caller learns that the question was closed even if Send then
  // fails.
  if (closed != nullptr) *closed = *q;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = waiters_.find(qid); it != waiters_.end() && !it->second.settled) {
      it->second.settled = true;
      // The answer must be in place before Fire, because Ask reads it without the lock once it
      // wakes.
      it->second.box->answer = answer;
      it->second.box->done.Fire();
      taken = true;
    }
  }
  // The blocked Ask returns the answer to its run, so a message would deliver it twice. Without a
  // waiter the answer goes on as a message, which can queue an ended task again.
  if (taken) return *q;
  const std::string owner = Owner(ctx);
  std::string text, role;
  json::Value event;
  if (q->Kind == "decision") {
    role = "system";
    text = Fill("[inbox] {owner} decided \"{q}\": {a}\nAct on it now, and update open.md / log.md if it changes "
                "the plan.",
                {{"{owner}", owner}, {"{q}", DecisionTitle(*q)}, {"{a}", answer}});
    event = json::Obj{{"inbox", json::Obj{{"id", qid}, {"kind", "decision"}, {"outcome", "decided"}}}};
  } else {
    role = "user";
    text = Fill("[orim-agent] {owner} answered your earlier question.\nQ: {q}\nA: {a}",
                {{"{owner}", owner}, {"{q}", q->Text}, {"{a}", answer}});
  }
  TRY(Send(ctx, q->TaskID, text, role, event));
  return *q;
}

}  // namespace orim::runner
