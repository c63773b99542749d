// The engine's line protocol as far as a run needs it to start, be
// answered and end: input lines and turns, the output lines that end turns
// and carry the session, and the run's outcome and end record.
#include "base/strings.h"
#include "runner/runfiles.h"
#include "runner/runner.h"
#include "text/clean.h"

namespace orim::runner {

namespace {

// The text form of a value: "" when absent, a text itself, a number its
// text as written, anything else its compact JSON.
std::string Str(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return "";
  if (v->IsString()) return std::string(v->Str());
  if (const json::Number* n = v->IfNumber()) return n->Text;
  return json::Marshal(*v).value_or("");
}

bool IsAuto(const json::Value& ev) {
  const json::Value* a = ev.Get("auto");
  return a != nullptr && a->IsBool() && a->Bool();
}

std::optional<json::Obj> decodeEvent(std::string_view line) {
  auto v = json::ParseJSON(line);
  if (!v || !v->IsObj()) return std::nullopt;
  return *v->IfObj();
}

}  // namespace

std::string UserLine(std::string_view text) {
  json::Obj line{{"type", "user"},
                 {"message", json::Obj{{"role", "user"}, {"content", text::CleanString(text)}}}};
  return json::PyDumps(line, false).value_or("") + "\n";
}

std::vector<turn> inputTurns(const std::vector<store::Message>& msgs) {
  std::vector<turn> out;
  std::vector<std::string> texts;
  turnInfo group;
  bool all_auto = true;
  auto flush = [&] {
    if (texts.empty()) return;
    group.quiet = all_auto;
    out.push_back(turn{base::Join(texts, "\n\n"), group});
    texts.clear();
    group = turnInfo{};
    all_auto = true;
  };
  for (const auto& m : msgs) {
    const json::Value* action = m.Event.Get("action");
    if (action != nullptr && json::Truthy(*action) && base::HasPrefix(m.Text, "/")) {
      flush();
      out.push_back(turn{m.Text, turnInfo{IsAuto(m.Event), true, {m.ID}}});
      continue;
    }
    texts.push_back(m.Text);
    group.ids.push_back(m.ID);
    all_auto = all_auto && IsAuto(m.Event);
  }
  flush();
  return out;
}

std::vector<store::Message> Runner::withdrawAuto(const base::Context& ctx, int64_t task,
                                                 std::vector<store::Message> msgs) {
  std::vector<store::Message> rest;
  std::vector<int64_t> withdraw;
  for (const auto& m : msgs) {
    const json::Value* reason = m.Event.Get("reason");
    const bool has_reason = reason != nullptr && reason->IsString() && !reason->Str().empty();
    if (IsAuto(m.Event) && !has_reason) {
      withdraw.push_back(m.ID);
    } else {
      rest.push_back(m);
    }
  }
  if (withdraw.empty() || rest.empty()) return msgs;
  if (auto r = Store->DeleteMessages(ctx, task, withdraw); !r) {
    logf("task {}: could not withdraw the idle reflect: {}", task, r.error().What());
    return msgs;
  }
  logf("task {}: new input arrived; the queued idle reflect is withdrawn", task);
  return rest;
}

void Runner::handleLine(const std::shared_ptr<Proc>& p, std::string_view line) {
  auto ev = decodeEvent(line);
  if (!ev) return;
  const std::string type(ev->Val("type").Str());
  const json::Value& sub = ev->Val("subtype");
  const std::string kind = sub.IsString() && !sub.Str().empty() ? type + "/" + std::string(sub.Str()) : type;
  const json::Value& origin = ev->Val("origin");
  const bool origin_result =
      type == "result" && origin.IsObj() && origin.Get("kind") != nullptr && origin.Get("kind")->IsString() &&
      !origin.Get("kind")->Str().empty();
  bool close_input = false;
  bool settle_now = false;
  {
    std::lock_guard lock(mu_);
    if (kind == "system/background_tasks_changed") {
      if (const json::List* tasks = ev->Val("tasks").IfList()) p->background = static_cast<int>(tasks->size());
    }
    if (type != "tool_progress") {
      p->afterResult = type == "result";
      p->owed = false;
      p->quietSince = now();
    }
    if (type == "result") {
      p->owed = origin_result && p->turns > 0;
      if (!origin_result) {
        --p->turns;
        if (!p->pend.empty()) p->pend.erase(p->pend.begin());
      }
      p->lastResult = *ev;
      ++p->results;
      if (p->stdinOpen && (p->limited || (p->turns <= 0 && p->background == 0))) {
        p->stdinOpen = false;
        close_input = true;
      }
      settle_now = p->turns <= 0 || (p->settled && !p->stdinOpen);
    }
  }
  if (close_input && p->stdin_) p->stdin_->Close();
  const base::Context bg;
  if (kind == "system/init") {
    if (const json::Value* sid = ev->Get("session_id"); sid && sid->IsString() && !sid->Str().empty()) {
      if (auto r = Store->UpdateTask(bg, p->TaskID, {{"session_id", store::Arg(std::string(sid->Str()))}}); !r) {
        logf("task {}: bad event: {}", p->TaskID, r.error().What());
      }
    }
  }
  if (auto r = Store->AddStep(bg, p->TaskID, kind, json::Value(*ev)); !r) {
    logf("task {}: bad event: {}", p->TaskID, r.error().What());
  }
  if (settle_now) settleTask(p);
}

void Runner::settle(const std::shared_ptr<Proc>&, const Signal& stop) {
  // The idle close and reaping of runs that outlive their result come with
  // the settle loop proper; until then it only waits for the run's end.
  (void)stop.Wait(base::Context());
}

std::pair<std::string, std::optional<std::string>> outcome(const std::optional<json::Obj>& last,
                                                           const std::vector<std::string>& tail, int code) {
  const json::Obj ev = last.value_or(json::Obj{});
  const json::Value* result = ev.Get("result");
  if (ev.Val("type").Str() == "result" && ev.Val("subtype").Str() == "success" &&
      !json::Truthy(ev.Val("is_error"))) {
    if (result == nullptr || result->IsNull()) return {"done", std::nullopt};
    return {"done", Str(result)};
  }
  if (result != nullptr && json::Truthy(*result)) return {"failed", Str(result)};
  if (const json::Value* s = ev.Get("subtype"); s != nullptr && json::Truthy(*s)) return {"failed", Str(s)};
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
  {
    std::lock_guard lock(mu_);
    finishing_[p->TaskID] = true;
    if (auto it = procs_.find(p->TaskID); it != procs_.end() && it->second == p) procs_.erase(it);
    secrets_.erase(p->Secret);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second.taskID == p->TaskID && !it->second.settled) {
        it->second.settled = true;
        it->second.gone->Close();
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  RemoveRunSettings(Cfg, p->TaskID);
  auto r = recordEnd(base::Context(), p);
  if (!r) {
    logf("task {}: could not record how its run ended (database error after {} tries); it stays 'running' "
         "until the reconcile sweep requeues it: {}",
         p->TaskID, 5, r.error().What());
  }
  {
    std::lock_guard lock(mu_);
    finishing_.erase(p->TaskID);
  }
  if (!r || *r) Kick();
}

Result<bool> Runner::recordEnd(const base::Context& ctx, const std::shared_ptr<Proc>& p) {
  std::optional<json::Obj> last;
  bool stopping, paused, limited, overflow, gave_up, settled, notified, told_empty;
  int turns, code;
  std::string gave_up_note, pause_note;
  std::vector<int64_t> delivered;
  std::vector<std::string> tail;
  {
    std::lock_guard lock(mu_);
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
  if (stopping) {
    auto t = TRY(dbTask(ctx, id));
    if (t.Status != "cancelled") return false;
  } else if (settled) {
    auto t = TRY(dbTask(ctx, id));
    if ((t.Status == "done" || t.Status == "failed") && TRY(has_pending())) {
      TRY(dbUpdate(ctx, id, {{"status", store::Arg("queued")}}));
    }
    return true;
  } else if (paused && !(turns <= 0 && last && !last->empty())) {
    auto t = TRY(dbTask(ctx, id));
    if (t.SessionID && !t.SessionID->empty()) {
      std::string note = pause_note;
      if (note.empty()) {
        note = "[orim-agent] {owner} paused Orim AI (kill switch) while you were working. Continue the task "
               "from where you left off.";
        const std::string owner = Owner(ctx);
        for (size_t pos; (pos = note.find("{owner}")) != std::string::npos;) note.replace(pos, 7, owner);
      }
      store::NewMessage m;
      m.TaskID = id;
      m.Role = "system";
      m.Text = note;
      m.Pending = true;
      TRY(retry("add_message", [&] { return Store->AddMessage(ctx, m); }));
    } else {
      TRY(dbSetPending(ctx, delivered));
    }
    TRY(dbUpdate(ctx, id, {{"status", store::Arg("waiting")}}));
    return false;
  } else if (overflow) {
    TRY(dbUpdate(ctx, id,
                 {{"status", store::Arg("failed")},
                  {"result", store::Arg("the agent engine wrote an output line over 16 MB; the run was ended")}}));
  } else if (limited) {
    TRY(dbSetPending(ctx, delivered));
    TRY(dbUpdate(ctx, id, {{"status", store::Arg("queued")}}));
  } else {
    auto [status, result] = outcome(last, tail, code);
    if (gave_up && status == "failed") result = gave_up_note;
    TRY(dbUpdate(ctx, id, {{"status", store::Arg(status)}, {"result", ResultArg(result)}}));
    if (told_empty && !result.value_or("").empty()) notified = false;
  }
  auto t = TRY(dbTask(ctx, id));
  if ((t.Status == "done" || t.Status == "failed") && TRY(has_pending())) {
    TRY(dbUpdate(ctx, id, {{"status", store::Arg("queued")}}));
  } else if (!stopping && !notified) {
    {
      std::lock_guard lock(mu_);
      p->notified = true;
    }
    ended(ctx, id);
  }
  return true;
}

}  // namespace orim::runner
