// Supervision: one supervisor per enabled slot starts its bridge and
// restarts it with a growing delay, refuses a bot another agent process on
// this computer polls, feeds the running bridge the store's events, and
// settings changes reach a live bridge or restart its slot.
#include <exception>
#include <set>

#include "base/strings.h"
#include "bridges/manager.h"

namespace orim::bridges {

// Drives each slot through refuseDuplicate, make, runOnce and halt, over and over, until its
// context ends, its config is off or its token is refused. Run sets the base context, subscribes
// to settings and then calls Restart for the slots; onSettings later picks between a live change
// and another Restart. Restart and Shutdown hold the slot's own lock around stop, while mu_ is
// taken inside for short reads and writes of shared slot fields. The done and ended signals tell
// stop and drain when the supervisor and the event pump have finished, so each path has to fire
// them.
bool sleepCtx(const base::Context& ctx, std::chrono::milliseconds d) {
  if (d.count() <= 0) return !ctx.Done();
  return base::Sleep(ctx, d).has_value();
}

namespace {
// Waits until ctx ends.
void WaitEnd(const base::Context& ctx) {
  while (!ctx.Done()) (void)base::Sleep(ctx, std::chrono::hours(24));
}
}  // namespace

// True means the whole delay passed; false ends the supervisor's retry loop.
bool Manager::sleep(const base::Context& ctx, std::chrono::milliseconds d) {
  return Sleep ? Sleep(ctx, d) : sleepCtx(ctx, d);
}

namespace {

// Rethrowing is the way to get at the held exception's type. The pointer must not be null, so it
// is called with std::current_exception() inside a catch block.
std::string What(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The fields a change may hand to a running bridge without a restart.
bool LiveField(const std::string& f) { return f == "owner_id" || f == "group_reply" || f == "groups"; }

}  // namespace

void Manager::Run(const base::Context& ctx) {
  // In safe mode no slot is started and nothing is subscribed, yet Run still blocks until ctx
  // ends, as it does otherwise.
  if (SafeMode) {
    WaitEnd(ctx);
    return;
  }
  {
    // Restart derives each supervisor's context from base_, so it is set before the first Restart
    // below.
    std::lock_guard lock(mu_);
    base_ = ctx;
  }
  if (!states_.Logf) states_.Logf = Logf;
  std::shared_ptr<bus::Subscription> sub;
  // Only the settings events: the supervisor is not woken for every step.
  if (Store != nullptr) sub = Store->Bus.Subscribe({"settings"});
  // The subscription already exists here, so a settings change published while the slots start is
  // not missed.
  for (const auto& name : order_) (void)Restart(name);
  if (!sub) {
    WaitEnd(ctx);
    return;
  }
  while (true) {
    auto ev = sub->C.Recv(ctx);
    if (!ev) break;
    if (ev->Type() != "settings") continue;
    // One event that throws is logged and the loop goes on; otherwise it would end settings
    // handling for every bridge.
    try {
      onSettings(*ev);
    } catch (...) {
      base::Logf(Logf, "bridge settings event failed: {}", What(std::current_exception()));
    }
  }
  sub->Close();
}

// Sorts the changed keys by slot. A key ending in ".owner_id" with the value "bridge:telegram"
// gives touched["telegram"] = {"owner_id"}, the first 7 characters of the value being cut off. A
// "network." key marks every slot with "network", which is no live field and so forces a restart.
void Manager::onSettings(const bus::Event& ev) {
  auto payload = ev.Decode();
  if (!payload) return;
  const json::Obj* scopes = payload->Val("scopes").IfObj();
  if (scopes == nullptr) return;
  std::map<std::string, std::set<std::string>> touched;
  for (const auto& m : *scopes) {
    if (m.Key.starts_with("network.")) {
      for (const auto& name : order_) touched[name].insert("network");
    }
    const std::string_view scope = m.Val.Str();
    if (m.Val.IsString() && scope.starts_with("bridge:")) {
      const size_t dot = m.Key.rfind('.');
      touched[std::string(scope.substr(7))].insert(dot == std::string::npos ? m.Key : m.Key.substr(dot + 1));
    }
  }
  for (const auto& name : order_) {
    auto it = touched.find(name);
    if (it == touched.end()) continue;
    slot& s = *find(name);
    bool live = true;
    for (const auto& f : it->second) live = live && LiveField(f);
    std::shared_ptr<Bridge> conn;
    bool ok = false;
    {
      std::lock_guard lock(mu_);
      conn = s.conn;
      ok = s.state == "ok";
    }
    // Every touched field must be live: {"owner_id", "groups"} is handed over, {"owner_id",
    // "token"} restarts. A slot that is waiting to retry is not "ok", so even a live field
    // restarts it, and its delay begins at Backoff again.
    if (live && conn && ok) {
      conn->ConfigureLive(config(name));
      publish(s);
    } else {
      (void)Restart(name);
    }
  }
}

// The old supervisor is stopped before the new one starts, all under the slot's lock, so two
// restarts of one slot cannot overlap. The result reports just an unknown name: Ok comes back
// before the bridge has connected, and later failures show in the slot's state.
Result<void> Manager::Restart(const std::string& name) {
  slot* sp = find(name);
  if (sp == nullptr) return UnknownError(name);
  slot& s = *sp;
  std::lock_guard hold(s.lock);
  stop(s);
  base::Context parent;
  std::string state;
  {
    std::lock_guard lock(mu_);
    s.attempts = 0;
    parent = base_;
    state = s.state;
  }
  const Config cfg = config(name);
  if (cfg.Enabled) {
    auto [ctx, cancel] = parent.WithCancel();
    auto done = std::make_shared<Signal>();
    s.cancel = cancel;
    s.done = done;
    const bool started = tasks_.Go(ctx, "bridge " + name + " supervisor", [this, &s, done](const base::Context& c) {
      supervise(c, s);
      done->Fire();
    });
    // Without a task nothing else would fire done, and the next stop would wait out the whole of
    // Drain for it.
    if (!started) done->Fire();
  } else if (state != "disabled") {
    set(s, "disabled", "");
  }
  return Ok();
}

// Reads the config anew on each round. The delay is passed to runOnce by reference, which sets it
// back to Backoff once a start succeeds.
void Manager::supervise(const base::Context& ctx, slot& s) {
  std::chrono::milliseconds delay = Backoff;
  while (true) {
    const Config cfg = config(s.name);
    if (!cfg.Enabled) {
      set(s, "disabled", "");
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++s.attempts;
    }
    std::shared_ptr<Bridge> inst;
    // Checked before an instance exists, so a bot in use elsewhere is never contacted from here.
    // The "conflict" is retried after the delay like other failures, so the bridge comes up once
    // the other agent lets go.
    Result<void> ran = refuseDuplicate(ctx, s, cfg.Token);
    if (ran) {
      std::optional<Error> made_err;
      inst = make(s, made_err);
      if (inst) {
        {
          // Published before the run begins, so that stop can find and drain an instance that is
          // still starting.
          std::lock_guard lock(mu_);
          s.conn = inst;
        }
        ran = runOnce(ctx, s, inst, cfg, delay);
      } else {
        ran = Fail(made_err.value_or(Errorf("error")));
      }
    }
    // After a cancel the instance stays in s.conn and the state is left as it is: stop, which
    // cancelled, halts the instance itself.
    if (ctx.Done()) return;
    std::string state = "network_error";
    std::string msg = "error";
    const BridgeError* be = nullptr;
    if (!ran) {
      be = AsBridgeError(ran.error());
      if (be != nullptr) state = be->State;
      if (!ran.error().What().empty()) msg = ran.error().What();
    }
    // The message may quote the token (a URL in a transport error): it is
    // redacted in the log as in the status.
    if (!cfg.Token.empty()) base::ReplaceAll(msg, cfg.Token, "[redacted]");
    if (be != nullptr && &ran.error().Kind() == &kErrBridge) {
      base::Logf(Logf, "bridge {}: {}: {}", s.name, state, msg);
    } else {
      base::Logf(Logf, "bridge {} crashed: {}", s.name, msg);
    }
    if (inst) {
      // Called without mu_, since drain takes that lock.
      halt(s, inst);
      std::lock_guard lock(mu_);
      if (s.conn == inst) s.conn.reset();
    }
    set(s, state, msg);
    // The same token would be refused again, so the supervisor ends. A settings change finds the
    // slot not "ok" and starts a new one through Restart.
    if (state == "auth_failed") return;
    if (!sleep(ctx, delay)) return;
    // With a Backoff of 1 s and a MaxBackoff of 10 s the waits would be 1, 2, 4, 8, 10, 10 s.
    delay = std::min(delay * 2, MaxBackoff);
  }
}

// Compares fingerprints, so the other agent's token itself is not needed. A failed check is logged
// and does not block the start. On success the fingerprint goes into s.polls, with relist called
// under the same lock.
Result<void> Manager::refuseDuplicate(const base::Context& ctx, slot& s, const std::string& token) {
  const std::string fp = HealthFingerprint(token);
  if (Elsewhere && !fp.empty()) {
    auto [bots, err] = Elsewhere(ctx);
    if (err) base::Logf(Logf, "bridge {}: cannot check the other agent on this computer: {}", s.name, err->What());
    for (const auto& b : bots) {
      if (b.Name != s.name || b.Token != fp) continue;
      {
        std::lock_guard lock(mu_);
        s.polls.clear();
        relist();
      }
      const std::string who = b.Where.empty() ? std::string("another Orim AI on this computer")
                                              : "the Orim AI service on this computer (" + b.Where + ")";
      return MakeBridgeError("conflict", "not started: " + who +
                                             " already uses this bot. A bot can only be connected to "
                                             "one agent; use a different bot token here, or turn the bridge off "
                                             "there.");
    }
  }
  std::lock_guard lock(mu_);
  s.polls = fp;
  relist();
  return Ok();
}

// Turns both a throw and a null instance into err, so the supervisor treats them as an ordinary
// failed round.
std::shared_ptr<Bridge> Manager::make(slot& s, std::optional<Error>& err) {
  try {
    auto inst = s.factory(*this, s.name);
    if (!inst) err = Errorf("error");
    return inst;
  } catch (...) {
    err = Error(What(std::current_exception()));
    return nullptr;
  }
}

// Ends with an error on every path. If the bridge's Run returns without one, this waits for ctx to
// end and gives the context's error, so a quiet return does not cause a restart.
Result<void> Manager::runOnce(const base::Context& ctx, slot& s, const std::shared_ptr<Bridge>& inst,
                              const Config& cfg, std::chrono::milliseconds& delay) {
  try {
    if (Logf && !inst->base().Logf) inst->base().Logf = Logf;
    // Must come before Start, because a bridge may load its saved state there, as Telegram does in
    // attach. commitState follows once Start has succeeded.
    states_.prepareState(ctx, s.name, cfg.Token);
    set(s, "starting", "");
    inst->base().SetCfg(cfg);
    auto user = inst->Start(ctx, cfg);
    if (!user) return Fail(user.error());
    // Start can succeed just as ctx ends; the slot must not be shown as "ok" then.
    if (ctx.Done()) return Fail(ctx.Err().error());
    {
      std::lock_guard lock(mu_);
      s.username = user->empty() ? std::nullopt : std::optional<std::string>(*user);
    }
    delay = Backoff;
    // Subscribed before the state says "ok": an event published once the
    // bridge shows as running reaches it.
    std::shared_ptr<bus::Subscription> sub;
    if (inst->base().Events && Store != nullptr) sub = Store->Bus.Subscribe();
    states_.commitState(ctx, s.name);
    set(s, "ok", "");
    if (sub) {
      auto [pctx, pcancel] = ctx.WithCancel();
      auto ended = std::make_shared<Signal>();
      {
        // Recorded before the task starts, so that drain can always find a running pump.
        std::lock_guard lock(mu_);
        s.pump = slot::pumpRun{pcancel, ended};
      }
      Bridge* raw = inst.get();
      if (!tasks_.Go(pctx, "bridge " + s.name + " events", [this, &s, sub, raw, ended](const base::Context& c) {
            // Fires even if pumpLoop throws. drain waits for this signal without a time limit and
            // would hang otherwise.
            struct fireAtEnd {
              Signal& s;
              ~fireAtEnd() { s.Fire(); }
            } atEnd{*ended};
            pumpLoop(c, s, sub, raw);
          })) {
        // The pump record stays in the slot, so ended has to fire here too for drain to get past
        // it.
        sub->Close();
        ended->Fire();
      }
    }
    auto r = inst->Run(ctx);
    if (!r) return r;
    WaitEnd(ctx);
    return Fail(ctx.Err().error());
  } catch (...) {
    return Fail(Error(What(std::current_exception())));
  }
}

// Hands over one event at a time and waits for its handler, so the bridge sees events in order.
// Handlers run as tracked work, which WaitIdle in drain covers if ctx ends during that wait.
void Manager::pumpLoop(const base::Context& ctx, slot& s, std::shared_ptr<bus::Subscription> sub, Bridge* inst) {
  while (true) {
    auto ev = sub->C.Recv(ctx);
    if (!ev) break;
    if (ev->Type() == "bridge" || ev->Type() == "settings") continue;
    const std::string name = s.name;
    const base::LogFunc log = Logf;
    auto done = inst->base().Track([inst, ev = *ev, name, log](const base::Context& c) {
      try {
        inst->OnEvent(c, ev);
      } catch (...) {
        base::Logf(log, "bridge {}: event {} failed: {}", name, ev.Type(), What(std::current_exception()));
      }
    });
    if (!done->Wait(ctx)) break;
  }
  sub->Close();
}

void Manager::drain(slot& s, const std::shared_ptr<Bridge>& inst) {
  std::optional<slot::pumpRun> pump;
  {
    std::lock_guard lock(mu_);
    // Swapping the record out lets drain run twice for one slot, as it does in stop and then halt:
    // the second call finds no pump.
    pump.swap(s.pump);
  }
  // The pump may have taken an event already: it hands no more work to the
  // instance once it has returned, and only then may the instance stop (or
  // go away, the pump's pointer with it).
  if (pump) {
    pump->cancel.Cancel();
    (void)pump->ended->Wait(base::Context::Background());
  }
  if (!inst) return;
  // The chat-action loops end first: they run until stopped, so waiting
  // for them would only hold the stop up while they keep showing "typing".
  inst->base().EndLoops();
  // Running work gets up to Drain to finish by itself, then is cancelled and given one more
  // second.
  if (!inst->base().WaitIdle(Drain)) {
    inst->base().Cancel();
    (void)inst->base().WaitIdle(std::chrono::seconds(1));
  }
}

// Stop runs in a task of its own, so one that blocks holds the slot for Drain at most. The task
// shares ownership of the instance, which therefore outlives the timeout, and its context comes
// from Background because the slot's may be cancelled already.
void Manager::halt(slot& s, const std::shared_ptr<Bridge>& inst) {
  drain(s, inst);
  if (!inst) return;
  auto stopped = std::make_shared<Signal>();
  const std::string name = s.name;
  const base::LogFunc log = Logf;
  const auto limit = Drain;
  const bool started = tasks_.Go("bridge " + name + " stop", [inst, stopped, name, log, limit](const base::Context&) {
    auto [c, cancel] = base::Context::Background().WithTimeout(limit);
    try {
      inst->Stop(c);
    } catch (...) {
      base::Logf(log, "bridge {}: stop failed: {}", name, What(std::current_exception()));
    }
    cancel.Cancel();
    stopped->Fire();
  });
  if (!started) return;
  if (!stopped->Wait(base::Context::Background(), base::Clock::now() + Drain)) {
    base::Logf(Logf, "bridge {}: stop timed out", s.name);
  }
}

// The caller holds s.lock, which is what guards s.cancel and s.done here. Draining comes before
// the cancel, so that work in progress can finish while its context is still live.
void Manager::stop(slot& s) {
  std::optional<base::Canceller> cancel;
  cancel.swap(s.cancel);
  std::shared_ptr<Signal> done = std::move(s.done);
  std::shared_ptr<Bridge> inst;
  {
    std::lock_guard lock(mu_);
    inst = s.conn;
  }
  drain(s, inst);
  if (cancel) {
    cancel->Cancel();
    if (done) (void)done->Wait(base::Context::Background(), base::Clock::now() + Drain);
  }
  // A supervisor cancelled while it was making an instance leaves that one
  // behind: it is halted too.
  std::shared_ptr<Bridge> late;
  {
    std::lock_guard lock(mu_);
    if (s.conn != inst) late = s.conn;
  }
  halt(s, inst);
  if (late) halt(s, late);
  std::lock_guard lock(mu_);
  if (s.conn == inst || s.conn == late) s.conn.reset();
}

void Manager::Shutdown() {
  for (const auto& name : order_) {
    slot& s = *find(name);
    std::lock_guard hold(s.lock);
    stop(s);
  }
}

}  // namespace orim::bridges
