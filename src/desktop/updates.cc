/*
 * Finds, downloads and installs new versions of the app, either on the owner's request or on a
 * schedule. Scheduled checks run through guardedCheck and end in updateAvailable or autoUpdate;
 * the owner's run through checkForUpdates, offerUpdate and installUpdate. Both ways leave the last
 * step in after_, which runAfterStop takes and runs after the app has stopped. mu_ guards the
 * state they share, and busy_ keeps a scheduled check, an automatic install and the owner's
 * request from overlapping. Since mu_ isn't recursive, code that holds it must not call server(),
 * pending() or autoUpdateOn(), which lock it themselves.
 */
#include "desktop/updates.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "bus/bus.h"
#include "daemon/daemon.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::desktop {

namespace {

// The label the entries return to when no update is on offer.
constexpr const char* kCheckLabel = "Check for Updates\xE2\x80\xA6";
constexpr const char* kEllipsis = "\xE2\x80\xA6";
constexpr const char* kBusyText = "Orim AI is already checking for or installing an update.";

// A path as one shell word: quoted unless it is plain.
std::string ShellWord(const std::string& s) {
  // An empty string starts as not plain, so it is quoted and still counts as one argument.
  // "/tmp/a+b.deb" passes unchanged, while the space in "/tmp/my app.deb" gets the whole path
  // quoted.
  bool plain = !s.empty();
  for (char c : s) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+')) {
      plain = false;
    }
  }
  return plain ? s : base::ShQuote(s);
}

// Adds whole seconds and leaves the nanoseconds alone, so no carry is needed: {100, 5} plus 24
// hours gives {86500, 5}.
base::Stamp Plus(base::Stamp t, std::chrono::seconds d) { return {t.secs + d.count(), t.nanos}; }

}  // namespace

// Functions whose part of the daemon is null stay empty, and the callers test each one before use.
// The others capture raw pointers into the daemon, so it must outlive their last call;
// stopAutoWatch drops the stored record.
UpdateServer DaemonUpdates(daemon::Daemon& d) {
  UpdateServer s;
  registry::Registry* reg = d.Reg();
  runner::Runner* run = d.Runner();
  store::Store* st = d.Store();
  if (reg != nullptr) {
    s.ReadAuto = [reg](const base::Context& ctx) -> Result<bool> {
      json::Value v = TRY(reg->Value(ctx, kAutoSetting));
      // A value of another type counts as a failed read, which makes autoUpdateOn fall back to the
      // last value seen.
      if (!v.IsBool()) return Error(fmt::format("{} is not a boolean", kAutoSetting));
      return v.Bool();
    };
    s.WriteAuto = [reg](const base::Context& ctx, bool on) -> Result<void> {
      TRY(reg->Update(ctx, json::Obj{{std::string(kAutoSetting), on}}));
      return Ok();
    };
  }
  if (reg != nullptr) {
    s.Proxy = [reg](const base::Context& ctx) {
      registry::ProxyReader reader(reg);
      return netproxy::Load(ctx, &reader);
    };
  }
  if (run != nullptr) s.NoLiveRuns = [run] { return run->LiveIDs().empty(); };
  if (st != nullptr) {
    // Events reach f on the watcher's own task, one after another, until Recv returns nothing.
    s.Watch = [st](std::function<void(const std::string&, const std::string&)> f) {
      auto sub = st->Bus.Subscribe({"settings"});
      auto group = std::make_shared<base::TaskGroup>();
      group->Go("update setting watcher", [sub, f](const base::Context& ctx) {
        while (auto ev = sub->C.Recv(ctx)) f(ev->Type(), ev->JSON());
      });
      // Join waits for a callback that is still running, so f is not called after stop returns.
      // For the same reason f must not call stop itself: it would wait for its own task.
      return std::function<void()>([sub, group] {
        sub->Close();
        group->Stop();
        group->Join();
      });
    };
  }
  return s;
}

Updates::Updates(App& app, Shell& shell, std::string os) : app_(app), shell_(shell), os_(std::move(os)) {}

Updates::~Updates() {
  // The menus' actions run on this flow's threads, which end here, before
  // the flow goes: the app, which holds the menus, outlives it.
  app_.CheckUpdates = nullptr;
  app_.SetAutoUpdate = nullptr;
  app_.UpdateEntries = nullptr;
  // The watcher goes before the task group because its events start tasks in that group.
  stopAutoWatch();
  tasks_.Stop();
}

// The functions hold a plain pointer to the updater that u_ owns, so they are valid only while u_
// keeps this one.
void Updates::UseUpdater(std::unique_ptr<update::Updater> u) {
  u_ = std::move(u);
  update::Updater* p = u_.get();
  Check = [p](const base::Context& ctx) { return p->Check(ctx); };
  Stage = [p](const base::Context& ctx, const update::Offer& o) { return p->Stage(ctx, o); };
  CleanStage = [p] { p->CleanStage(); };
  ReleasesURL = p->ReleasesURL();
}

// Each menu action becomes a task, so the menu's caller doesn't wait for a dialog, a download or a
// settings write. UpdateEntries collects the ids, so several menus can show the same state.
void Updates::Attach() {
  app_.CheckUpdates = [this] {
    tasks_.Go("check for updates", [this](const base::Context&) { checkForUpdates(); });
  };
  app_.SetAutoUpdate = [this](bool on) {
    tasks_.Go("automatic updates", [this, on](const base::Context&) { setAutoUpdate(on); });
  };
  app_.UpdateEntries = [this](uint64_t entry, uint64_t box) {
    std::lock_guard lock(mu_);
    items_.push_back(entry);
    auto_items_.push_back(box);
  };
}

std::string Updates::current() const {
  const std::string& v = app_.options().Version;
  return v.empty() ? "dev" : v;
}

// Without an Env of its own the process environment is read. It is looked up anew on each call.
bool Updates::forcedOff() const { return update::AutoForcedOff(Env ? Env : base::LookupEnv(base::ProcessEnv)); }

// Without a server, or with one that has no Proxy function, the settings are loaded with a null
// reader.
Result<netproxy::Settings> Updates::proxy(const base::Context& ctx) const {
  auto srv = server();
  if (srv && srv->Proxy) return srv->Proxy(ctx);
  return netproxy::Load(ctx, nullptr);
}

// Returns a copy, so callers can run its functions, which may take seconds, without holding mu_.
std::optional<UpdateServer> Updates::server() const {
  std::lock_guard lock(mu_);
  return srv_;
}

void Updates::label(const std::string& text) {
  std::vector<uint64_t> items;
  {
    // The ids are copied so that the shell is called without mu_ held.
    std::lock_guard lock(mu_);
    items = items_;
  }
  for (uint64_t e : items) shell_.SetLabel(e, text);
}

void Updates::cacheAuto(bool on) {
  // The state stores the setting inverted, as AutoUpdateOff. Nothing is written if it already
  // matches, which spares a state update on every read.
  if (app_.state().load().AutoUpdateOff == !on) return;
  (void)app_.state().update([on](UIState& s) { s.AutoUpdateOff = !on; });
}

// Asks in order: the environment, the running server, the cached state. The environment's override
// returns early and leaves the cache alone, so the owner's own choice survives it. A server read
// gets 5 seconds, and its answer refreshes the cache for times when no server runs.
bool Updates::autoUpdateOn() {
  if (forcedOff()) return false;
  auto srv = server();
  if (srv && srv->ReadAuto) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(5));
    auto v = srv->ReadAuto(ctx);
    cancel.Cancel();
    if (v) {
      cacheAuto(*v);
      return *v;
    }
    logf(fmt::format("desktop: reading {}: {} (using the last value seen)", kAutoSetting, v.error().What()));
  }
  return !app_.state().load().AutoUpdateOff;
}

Result<void> Updates::saveAuto(bool on) {
  // Called with mu_ held: the server is read from the record directly.
  if (srv_ && srv_->WriteAuto) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto r = srv_->WriteAuto(ctx, on);
    cancel.Cancel();
    TRY(std::move(r));
  }
  // Reached only when the server took the value or there is none to write to, so a failed save
  // doesn't change the cache.
  cacheAuto(on);
  return Ok();
}

// Moves the waiting update out of the record. Clearing after_ together with pending_ keeps
// runAfterStop from installing it at quit, and makes applyWhenIdle end at its next look at the
// version. Without a waiting update it changes nothing and found stays false.
Updates::Taken Updates::takePending() {
  // Called with mu_ held.
  Taken t;
  if (pending_.empty()) return t;
  t.found = true;
  t.version = pending_;
  t.staged = staged_;
  pending_.clear();
  after_ = nullptr;
  staged_.reset();
  relaunch_ = false;
  return t;
}

// Runs after mu_ is released, since label takes it. The entry goes back to offering the install,
// as the update is still available to the owner.
void Updates::droppedPending(const Taken& t) {
  if (!t.found) return;
  if (t.staged) t.staged->Remove();
  logf(fmt::format("desktop: automatic updates off; update {} waits for the owner", t.version));
  label("Install Orim AI " + t.version + kEllipsis);
}

void Updates::setAutoUpdate(bool on) {
  Taken t;
  Result<void> r = Ok();
  {
    // The save and the removal share one lock with autoUpdate's last check. Either that check
    // reads the new "off", or its update is already in pending_ and is taken out here; none slips
    // through between the two.
    std::lock_guard lock(mu_);
    r = saveAuto(on);
    if (r && !on) t = takePending();
  }
  if (!r) {
    logf(fmt::format("desktop: saving {}: {}", kAutoSetting, r.error().What()));
    app_.ShowError("Install Updates Automatically", "Orim AI couldn't save the setting:\n\n" + r.error().What());
  }
  droppedPending(t);
  // Runs after a failed save too, so the checkbox returns to the value really in force.
  syncAutoUpdate();
}

// A box forced off by the environment is shown unchecked and greyed out.
void Updates::syncAutoUpdate() {
  const bool on = autoUpdateOn();
  const bool forced = forcedOff();
  std::vector<uint64_t> boxes;
  {
    std::lock_guard lock(mu_);
    boxes = auto_items_;
  }
  for (uint64_t b : boxes) {
    shell_.SetChecked(b, on);
    shell_.SetEnabled(b, !forced);
  }
}

// Subscribes to the new server, puts its record in place of the old one and ends the old
// subscription. Events that don't name update.auto in their "changed" list are ignored, as are
// payloads that don't parse.
void Updates::watchAutoSetting(UpdateServer srv) {
  std::function<void()> stop;
  if (srv.Watch) {
    auto events = [this](const std::string& type, const std::string& payload) {
      if (type != "settings") return;
      auto v = json::ParseJSON(payload);
      if (!v) return;
      const json::Value* changed = v->Get("changed");
      if (changed == nullptr || changed->IfList() == nullptr) return;
      bool ours = false;
      for (const auto& k : *changed->IfList()) ours = ours || k.Str() == kAutoSetting;
      if (!ours) return;
      // The work moves to a task of this object because the callback runs on the watcher's task.
      // It reads the server and calls the shell, which would hold up later events, and the setting
      // is read afresh since the event names only the key.
      tasks_.Go("automatic-update setting", [this](const base::Context&) {
        if (!autoUpdateOn()) {
          Taken t;
          {
            std::lock_guard lock(mu_);
            t = takePending();
          }
          droppedPending(t);
        }
        syncAutoUpdate();
      });
    };
    auto close = srv.Watch(events);
    auto once = std::make_shared<std::once_flag>();
    // The once flag makes repeated calls harmless: the subscription is closed a single time.
    stop = [close, once] { std::call_once(*once, [&] { if (close) close(); }); };
  }
  std::function<void()> old;
  {
    std::lock_guard lock(mu_);
    srv_ = std::move(srv);
    old = std::exchange(unwatch_, stop);
  }
  // Stopping can wait for a running callback, so it happens after mu_ is released.
  if (old) old();
  syncAutoUpdate();
}

void Updates::stopAutoWatch() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    stop = std::exchange(unwatch_, nullptr);
    srv_.reset();
  }
  if (stop) stop();
}

// The scheduler's functions are all set before the task starts, because Run uses them from another
// thread. SetNotified passes on the version already announced in an earlier session, read from the
// saved state.
void Updates::startUpdateChecks(const base::Context& ctx) {
  update::CleanPrepared(Executable);
  noteIdleAttempt();
  sched_ = std::make_unique<update::Scheduler>();
  sched_->Check = [this](const base::Context& c) { return guardedCheck(c); };
  sched_->Notify = [this](const update::Offer& o) { updateAvailable(o); };
  sched_->Auto = [this](const base::Context& c, const update::Offer& o) { return autoUpdate(c, o); };
  sched_->Logf = [this](std::string_view line) { logf(std::string(line)); };
  sched_->After = After;
  sched_->SetNotified(app_.state().load().UpdateNotified);
  syncAutoUpdate();
  update::Scheduler* s = sched_.get();
  tasks_.Go(ctx, "update checks", [s](const base::Context& c) { s->Run(c); });
}

Result<std::optional<update::Offer>> Updates::guardedCheck(const base::Context& ctx) {
  bool none;
  {
    std::lock_guard lock(mu_);
    // An empty offer, not an error, is returned while another check or install runs.
    if (busy_) return std::optional<update::Offer>{};
    busy_ = true;
    none = pending_.empty();
  }
  // Stage files are cleaned only when no update is waiting, because a waiting one still needs its
  // installer. busy_ is already set here, so no download can start meanwhile.
  if (none && CleanStage) CleanStage();
  auto r = Check ? Check(ctx) : Result<std::optional<update::Offer>>(std::optional<update::Offer>{});
  std::lock_guard lock(mu_);
  busy_ = false;
  return r;
}

void Updates::updateAvailable(const update::Offer& offer) {
  const std::string v = offer.Version.String();
  (void)app_.state().update([&](UIState& s) { s.UpdateNotified = v; });
  label("Install Orim AI " + v + kEllipsis);
  app_.ShowInfo("Update available",
                fmt::format("Orim AI {} is available (you have {}).\n\nChoose \"Install Orim AI {}\xE2\x80\xA6\" in the "
                            "menu when it suits you.",
                            v, current(), v));
}

// The Relaunch hook reads relaunch_ when it is called, not now, so a restart chosen long after
// staging still counts. It locks mu_, so the install's last step must not run with mu_ held.
update::Env Updates::installEnv(bool relaunch_hook) {
  update::Env env;
  env.Executable = Executable;
  env.PID = static_cast<int>(::getpid());
  if (relaunch_hook) {
    env.Relaunch = [this] {
      std::lock_guard lock(mu_);
      return relaunch_;
    };
  }
  return env;
}

// Stages an update and leaves its last step waiting in after_ for a quit or an idle moment. The
// setting is checked before the download and again after it, since the owner may switch it off
// while the download runs.
Result<void> Updates::autoUpdate(const base::Context& ctx, const update::Offer& offer) {
  // A Linux package needs root to install: never by itself.
  if (os_ == "linux" || !autoUpdateOn()) return Error(update::kErrAutoOff, update::kErrAutoOff.name);
  const std::string v = offer.Version.String();
  {
    std::lock_guard lock(mu_);
    // The same version already waits, so it isn't downloaded a second time.
    if (pending_ == v) return Ok();
    if (busy_) return Error("update: a check or install is already running");
    busy_ = true;
  }
  auto done = [this] {
    std::lock_guard lock(mu_);
    busy_ = false;
  };
  auto staged = Stage(ctx, offer);
  if (!staged) {
    // Staging removed the older staged installer: its entry goes too.
    Taken t;
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      // With after_ cleared, a later quit won't run the step of an installer that is gone.
      t = takePending();
    }
    if (t.found) {
      logf(fmt::format("desktop: update {} dropped: its installer went with the failed download of {}", t.version, v));
      label(kCheckLabel);
    }
    return staged.error();
  }
  auto install = Install ? Install : update::Install;
  auto action = install(*staged, installEnv(true));
  if (!action) {
    staged->Remove();
    done();
    return action.error();
  }
  bool set = false;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    auto srv = srv_;
    bool on = !forcedOff();
    // Repeats autoUpdateOn's order of questions inline, because that method locks mu_. Holding the
    // lock across the read is what closes the gap to setAutoUpdate; other users of mu_ may wait up
    // to the 5 seconds.
    if (on && srv && srv->ReadAuto) {
      auto [c, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(5));
      auto r = srv->ReadAuto(c);
      cancel.Cancel();
      on = r ? *r : !app_.state().load().AutoUpdateOff;
    } else if (on) {
      on = !app_.state().load().AutoUpdateOff;
    }
    if (on) {
      pending_ = v;
      after_ = *action;
      staged_.reset();
      relaunch_ = false;
      set = true;
    }
  }
  // The setting went off during the download: the new files are removed and the caller gets the
  // same error as if it had been off from the start.
  if (!set) {
    staged->Remove();
    return Error(update::kErrAutoOff, update::kErrAutoOff.name);
  }
  (void)app_.state().update([&](UIState& s) { s.UpdateNotified = v; });
  logf(fmt::format("desktop: update {} downloaded and verified; it installs when Orim AI quits or is idle", v));
  label("Restart to Update to Orim AI " + v + kEllipsis);
  // The version goes along so that the task ends itself once another update, or none, is waiting.
  tasks_.Go(ctx, "idle install", [this, v](const base::Context& c) { applyWhenIdle(c, v); });
  return Ok();
}

// Without a server that can report its runs the answer is no, since idleness can't be known. A
// main window id of 0 means no window and doesn't stand in the way.
bool Updates::idleForUpdate() {
  auto srv = server();
  if (!srv || !srv->NoLiveRuns) return false;
  const uint64_t main = app_.mainID();
  if (main != 0 && shell_.Visible(main)) return false;
  return srv->NoLiveRuns();
}

// Arms the relaunch only if this version is still the one waiting. False tells the caller that the
// update was withdrawn or replaced after it last looked.
bool Updates::restartForPending(const std::string& version) {
  std::lock_guard lock(mu_);
  if (pending_ != version || !after_) return false;
  relaunch_ = true;
  return true;
}

void Updates::cancelRestart(const std::string& version) {
  std::lock_guard lock(mu_);
  if (pending_ == version) relaunch_ = false;
}

std::string Updates::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

// Waits until the app has been idle for two ticks in a row, then quits so that the update
// installs. With the default 30-second tick that takes about a minute, and one busy tick starts
// the count again. Returning early doesn't drop the update: it still installs when the app quits.
void Updates::applyWhenIdle(const base::Context& ctx, const std::string& version) {
  auto now = [this] { return Clocks->WallStamp(); };
  const UIState st = app_.state().load();
  if (st.IdleUpdateTried == version) {
    const int64_t since = now().secs - st.IdleUpdateAt.secs;
    // Blocks a second idle restart for the same version for 24 hours: 3600 seconds after the
    // attempt it returns, 90000 seconds after it goes on. A negative age, from a clock set back,
    // doesn't block.
    if (since >= 0 && since < std::chrono::seconds(kIdleBlock).count()) {
      logf(fmt::format("desktop: update {} restarted Orim AI at an idle moment less than {} ago and did not install; "
                       "it installs when Orim AI quits",
                       version, base::DurationText(kIdleBlock)));
      return;
    }
  }
  auto tick = [this](const base::Context& c) {
    return Tick ? Tick(c) : static_cast<bool>(base::Sleep(c, std::chrono::seconds(30)));
  };
  for (;;) {
    int idle = 0;
    while (idle < 2) {
      if (!tick(ctx)) return;
      if (pending() != version || app_.life().state() != State::kRunning) return;
      idle = idleForUpdate() ? idle + 1 : 0;
    }
    if (!restartForPending(version)) return;
    // Idleness is checked once more after the relaunch is armed, as a run or the window may have
    // started in between. If so, the relaunch is disarmed, so a later ordinary quit doesn't reopen
    // the app, and the count starts over.
    if (idleForUpdate()) {
      const base::Stamp at = now();
      (void)app_.state().update([&](UIState& s) {
        s.IdleUpdateTried = version;
        s.IdleUpdateAt = at;
      });
      // The attempt is saved before Quit, so the next start can tell from it whether the update
      // took effect.
      logf(fmt::format("desktop: installing update {} now (no run active, window closed)", version));
      app_.Quit();
      return;
    }
    cancelRestart(version);
  }
}

// Compares the version of the last idle restart with the one now running. If 1.3.0 was tried and
// 1.2.0 runs, the install didn't happen and the record stays, which keeps applyWhenIdle's block in
// force. Otherwise, also when a version doesn't parse, the record is cleared.
void Updates::noteIdleAttempt() {
  const UIState st = app_.state().load();
  if (st.IdleUpdateTried.empty()) return;
  auto tried = update::ParseVersion(st.IdleUpdateTried);
  auto running = update::ParseVersion(current());
  if (tried && running && tried->Compare(*running) > 0) {
    logf(fmt::format("desktop: update {} restarted Orim AI at {} but did not install (still {}); no idle restart for "
                     "it until {}, it installs when Orim AI quits",
                     st.IdleUpdateTried, StampText(st.IdleUpdateAt), current(),
                     StampText(Plus(st.IdleUpdateAt, kIdleBlock))));
    return;
  }
  (void)app_.state().update([](UIState& s) {
    s.IdleUpdateTried.clear();
    s.IdleUpdateAt = kZeroTime;
  });
}

// Chooses under one lock between three cases: an update is waiting, other work is running, or this
// call takes busy_ itself. A waiting update comes first, so the owner can restart into it even
// while a check runs.
void Updates::checkForUpdates() {
  std::string waiting;
  {
    std::lock_guard lock(mu_);
    waiting = pending_;
    // A marker that stands for "busy" and is told apart from a version below.
    if (waiting.empty() && busy_) waiting = "\x01";
    if (waiting.empty()) busy_ = true;
  }
  if (waiting == "\x01") {
    app_.ShowInfo("Check for Updates", kBusyText);
    return;
  }
  if (!waiting.empty()) {
    int pressed = app_.ask(base::Context::Background(), "Update ready",
                           "Orim AI " + waiting + " is downloaded and verified.\n\n" +
                               "Restart now to install it? Otherwise it installs when you quit Orim AI or when it is "
                               "idle (no task " +
                               "running, window closed).",
                           1, {"Restart Now", "Later"});
    // The dialog may stay open for long, so restartForPending checks again that this version is
    // still waiting before the app quits.
    if (pressed == 0 && restartForPending(waiting)) app_.Quit();
    return;
  }
  // Clears busy_ on every way out. It covers the offer dialog and the install as well, so a
  // scheduled check can't clean the stage or start a download under them.
  struct Done {
    Updates* u;
    ~Done() {
      std::lock_guard lock(u->mu_);
      u->busy_ = false;
    }
  } done{this};
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  auto r = Check ? Check(ctx) : Result<std::optional<update::Offer>>(Error(update::kErrNotConfigured, "update: updates aren't configured in this build"));
  cancel.Cancel();
  if (!r) {
    const Error& e = r.error();
    if (Is(e, update::kErrNotConfigured)) {
      app_.ShowInfo("Check for Updates", "Updates aren't configured in this build of Orim AI (" + current() +
                                             "), so it can't check " + "for new versions itself.\n\nNew versions are "
                                             "published at " + ReleasesURL + ".");
    } else if (Is(e, update::kErrDevBuild)) {
      app_.ShowInfo("Check for Updates", "This is a development build of Orim AI (" + current() +
                                             "). Development builds don't " + "update themselves.");
    } else {
      logf("desktop: update check: " + e.What());
      app_.ShowError("Check for Updates", "Orim AI couldn't check for updates:\n\n" + e.What());
    }
    return;
  }
  if (!*r) {
    // Takes back an install label left by an earlier offer.
    label(kCheckLabel);
    app_.ShowInfo("Check for Updates", "You're running the latest version of Orim AI (" + current() + ").");
    return;
  }
  offerUpdate(**r);
}

// On Linux the text promises a package to install by hand, in line with installUpdate's early
// return there.
void Updates::offerUpdate(const update::Offer& offer) {
  const std::string second = os_ == "linux"
                                 ? "Installing downloads and verifies the package; you then install it with apt."
                                 : "Installing stops the agent and runs the installer, which opens Orim AI again.";
  int pressed = app_.ask(base::Context::Background(), "Update available",
                         fmt::format("Orim AI {} is available (you have {}).\n\n", offer.Version.String(), current()) +
                             second,
                         1, {"Install Update", "Later"});
  if (pressed == 0) installUpdate(offer);
}

void Updates::installUpdate(const update::Offer& offer) {
  const bool tray = app_.hasTray();
  // Restores the normal tooltip on every return, whether the install succeeded or not.
  struct Tip {
    Shell& shell;
    bool on;
    ~Tip() {
      if (on) shell.SetTooltip("Orim AI");
    }
  } tip{shell_, tray};
  if (tray) shell_.SetTooltip("Orim AI: downloading the update\xE2\x80\xA6");
  const std::string v = offer.Version.String();
  auto fail = [&](const Error& e) {
    logf("desktop: update download: " + e.What());
    app_.ShowError("Update failed", "Orim AI couldn't download the update:\n\n" + e.What() +
                                        "\n\nOrim AI keeps running version " + current() + ".");
  };
  // Runs without a time limit, unlike the check, because a download's length depends on its size
  // and the connection.
  auto staged = Stage(base::Context::Background(), offer);
  if (!staged) {
    fail(staged.error());
    return;
  }
  if (os_ == "linux") {
    // Installing a package needs root: the owner runs the command.
    const std::string cmd = "sudo apt install " + ShellWord(staged->Path);
    logf(fmt::format("desktop: update {} downloaded and verified at {}; install it with: {}", v, staged->Path, cmd));
    app_.ShowInfo("Update downloaded", "Orim AI " + v + " is downloaded and verified:\n\n" + staged->Path +
                                           "\n\nInstall it from a terminal with:\n\n" + cmd +
                                           "\n\nOrim AI keeps running version " + current() + " until then.");
    return;
  }
  if (tray) shell_.SetTooltip("Orim AI: installing the update\xE2\x80\xA6");
  auto install = Install ? Install : update::Install;
  // No relaunch hook is passed here: relaunch_ belongs to the automatic updates that wait in
  // pending_.
  auto action = install(*staged, installEnv(false));
  if (!action) {
    staged->Remove();
    fail(action.error());
    return;
  }
  logf(fmt::format("desktop: update {} prepared; stopping the agent to finish it", v));
  {
    std::lock_guard lock(mu_);
    // Must be set before Quit, as runAfterStop finds its work here. pending_ isn't set, which is
    // how the log there recognizes an install chosen by the owner.
    after_ = *action;
  }
  app_.Quit();
}

// Takes the last step out of the record under the lock, so a second call finds nothing to do. When
// the session is ending, the step is dropped without being run.
void Updates::runAfterStop(bool session_ending) {
  update::AfterStop after;
  std::string version;
  {
    std::lock_guard lock(mu_);
    after = std::exchange(after_, nullptr);
    version = std::exchange(pending_, "");
    staged_.reset();
  }
  if (!after) return;
  if (session_ending) {
    logf(fmt::format("desktop: update {} not installed: Windows is signing out or shutting down; it installs after "
                     "the next start",
                     version.empty() ? "(chosen by the owner)" : version));
    return;
  }
  // Called after mu_ is released, because the step may call the Relaunch hook, which locks it.
  auto r = after();
  if (!r) {
    logf("desktop: update: " + r.error().What());
    return;
  }
  logf("desktop: update handed to its last step (swap or installer)");
}

}  // namespace orim::desktop
