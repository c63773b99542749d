// The update flow over the scripted shell: a scripted updater (checks,
// staging, the installer step recording its arguments), a gate for the idle
// ticks and a scripted in-process server.
#include "desktop/updates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/fake_shell.h"
#include "fakes/waitfor.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;

// Ends several menu labels; written as UTF-8 bytes so it does not depend on the encoding the
// compiler assumes for the source.
const std::string kDots = "\xE2\x80\xA6";

// Much of the update flow runs on the app's threads, so tests wait for a state instead of reading
// it once. The default argument is evaluated at the call, so the location passed on is the waiting
// line of the test, not this helper.
template <class F>
void Until(F f, std::source_location at = std::source_location::current()) {
  (void)fakes::WaitFor(f, std::chrono::seconds(30), "the app's threads", at);
}

// The text must be a version ParseVersion accepts, since the result is used unchecked. The current
// version is the 1.0.0 the Fixture gives the app, and "1.2.0" yields the file name
// OrimAI-Setup-1.2.0.exe, under Linux too.
update::Offer OfferOf(const std::string& v) {
  update::Offer o;
  o.Version = *update::ParseVersion(v);
  o.Current = *update::ParseVersion("1.0.0");
  o.Artifact.Name = "OrimAI-Setup-" + v + ".exe";
  return o;
}

// Idle ticks the test lets through one at a time.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  // taken never passes allowed; the difference is the number of ticks still free to go through.
  int allowed = 0, taken = 0;
  bool Wait(const base::Context& ctx) {
    std::unique_lock lock(mu);
    // After Let(1) the first Wait passes and makes taken 1, and the next one blocks because 1 < 1
    // is false. False is returned only when a stop is requested with no tick left.
    if (!cv.wait(lock, ctx.StopToken(), [&] { return taken < allowed; })) return false;
    ++taken;
    cv.notify_all();
    return true;
  }
  void Let(int n) {
    std::lock_guard lock(mu);
    allowed += n;
    cv.notify_all();
  }
  // Counts ticks handed out, not finished: when it reaches n, the work of the n-th tick may still
  // be going on.
  int Taken() {
    std::lock_guard lock(mu);
    return taken;
  }
};

// An app and its Updates over the scripted shell. The checking, staging and installing steps are
// lambdas that read their answers from the fields here and record what they were asked to do. They
// hold this object's address, so it has to stay in place for as long as the app lives.
struct Fixture {
  std::string dir;
  FakeShell shell;
  Log log;
  // Taken by the lambdas around the script and the records, as the app's threads call them. Do not
  // hold it while calling into app or up: a lambda run on the same thread would lock it a second
  // time.
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<App> app;
  std::unique_ptr<Updates> up;
  Gate ticks;
  std::deque<Result<std::optional<update::Offer>>> checks;
  std::vector<std::string> staged;                  // versions staged
  std::string stage_fails;                          // a staging error
  std::vector<std::vector<std::string>> installed;  // the installer's arguments per run
  std::atomic<bool> auto_setting{true};
  std::deque<bool> idle_answers;  // the runner's answers, then "idle"
  // The callback given to Watch, which a test calls to play a server event. Empty while nobody
  // watches.
  std::function<void(const std::string&, const std::string&)> bus;

  Fixture(const char* name, const std::string& os = "windows", std::map<std::string, std::string> env = {}) {
    // The process id is the same for the whole run, so two fixtures alive together need different
    // names. Those that follow one another may share one, as the folder is emptied first.
    dir = (fs::temp_directory_path() / ("desktop-updates-" + std::string(name) + "-" + std::to_string(::getpid())))
              .string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Set before the App gets the log, so its lines are caught from the start.
    log.Stderr = [this](std::string_view s) {
      std::lock_guard lock(mu);
      lines.emplace_back(s);
    };
    Options opts;
    opts.Version = "1.0.0";
    app = std::make_unique<App>(opts, shell, log);
    // Keeps the saved state inside the test's folder, away from that of a real installation.
    app->state().setPath(dir + "/desktop-state.json");
    up = std::make_unique<Updates>(*app, shell, os);
    up->Env = base::MapEnv(env);
    up->Executable = "/opt/orim/orim-agent-desktop";
    up->ReleasesURL = "https://releases.orim.invalid/";
    up->Tick = [this](const base::Context& c) { return ticks.Wait(c); };
    // Answers false at once, so no real time passes between checks; the tests call the scheduler's
    // Tick themselves.
    up->After = [](const base::Context&, update::Duration) { return false; };
    up->Check = [this](const base::Context&) -> Result<std::optional<update::Offer>> {
      std::lock_guard lock(mu);
      // An empty script means that no update is available.
      if (checks.empty()) return std::optional<update::Offer>{};
      auto r = checks.front();
      // The last answer stays: with two scripted, the first check gets the first one and every
      // later check the second. Repeated ticks can so meet the same offer again.
      if (checks.size() > 1) checks.pop_front();
      return r;
    };
    up->Stage = [this](const base::Context&, const update::Offer& o) -> Result<update::Staged> {
      std::lock_guard lock(mu);
      // A failure leaves before anything is recorded, so staged lists only versions that were
      // really put in place.
      if (!stage_fails.empty()) return Error(stage_fails);
      staged.push_back(o.Version.String());
      update::Staged s;
      s.Offer = o;
      s.Dir = dir + "/update-" + o.Version.String();
      fs::create_directories(s.Dir);
      s.Path = s.Dir + "/" + o.Artifact.Name;
      // A real file is left, for 1.2.0 at update-1.2.0/OrimAI-Setup-1.2.0.exe in the test's
      // folder; the Linux case looks for this path in the dialog.
      std::ofstream(s.Path) << "installer";
      return s;
    };
    up->CleanStage = [] {};
    up->Install = [this](const update::Staged&, const update::Env& env) -> Result<update::AfterStop> {
      // Preparing records nothing; the arguments are noted only when the returned step runs after
      // the stop. So an empty installed list shows that the last step was not taken. env is
      // captured by value because the step outlives this call.
      return update::AfterStop([this, env]() -> Result<void> {
        std::lock_guard lock(mu);
        installed.push_back(update::InstallerArgs(env));
        return Ok();
      });
    };
    // Comes after the steps above are replaced and before the menus are built, whose entries the
    // helpers below look up by position.
    up->Attach();
    app->buildMenus();
  }
  ~Fixture() {
    // up was built on *app and goes first. The folder goes last, because the state file and the
    // staged installers lie in it.
    up.reset();
    app.reset();
    fs::remove_all(dir);
  }
  UpdateServer Server() {
    UpdateServer s;
    s.ReadAuto = [this](const base::Context&) -> Result<bool> { return auto_setting.load(); };
    s.WriteAuto = [this](const base::Context&, bool on) -> Result<void> {
      auto_setting = on;
      return Ok();
    };
    // Each question uses up one scripted answer, so the order and number of the app's questions
    // matter. Once the script is used up, no run counts as live.
    s.NoLiveRuns = [this] {
      std::lock_guard lock(mu);
      if (idle_answers.empty()) return true;
      bool v = idle_answers.front();
      idle_answers.pop_front();
      return v;
    };
    s.Watch = [this](std::function<void(const std::string&, const std::string&)> f) {
      bus = std::move(f);
      // Ending the watch clears bus, so a test can see from an empty bus that the app has
      // unsubscribed. There is room for one watcher; a second would replace the first.
      return std::function<void()>([this] { bus = nullptr; });
    };
    return s;
  }
  void Offer(const std::string& v) {
    std::lock_guard lock(mu);
    // Drops what was scripted before, so this offer answers every check from now on.
    checks.clear();
    checks.push_back(std::optional<update::Offer>(OfferOf(v)));
  }
  // Runs one scheduled check on the calling thread. Tests read the outcome right after it without
  // waiting, so they rely on the check and any staging being finished when it returns.
  void Tick() { up->scheduler()->Tick(base::Context::Background()); }
  bool Logged(std::string_view what) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
  std::string Label() { return shell.Find(0, "Check for Updates" + kDots).desc.Label; }
  // The update entry of the application menu, whatever its label.
  FakeShell::Entry UpdateEntry() { return shell.Menu(0)[4]; }
  // Found by position like the entry above it, so an entry added higher up in the application menu
  // shifts both numbers.
  FakeShell::Entry Box() { return shell.Menu(0)[5]; }
};

// Both cases end in a notice with nothing staged, but the box differs: switched off by the
// environment it is unticked and cannot be changed, while under Linux it stays ticked and usable.
TEST(Updates, AnnouncedOncePerVersionWhenNothingInstallsByItself) {
  struct Case {
    const char* name;
    std::string os;
    std::map<std::string, std::string> env;
    bool box_on, box_enabled;
  };
  const std::vector<Case> cases = {
      {"forced-off", "windows", {{"ORIM_AGENT_AUTO_UPDATE", "off"}}, false, false},
      {"linux", "linux", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.name, c.os, c.env);
    f.up->startUpdateChecks(base::Context::Background());
    EXPECT_EQ(f.Box().desc.Checked, c.box_on);
    EXPECT_EQ(f.Box().desc.Enabled, c.box_enabled);
    f.Offer("1.2.0");
    f.Tick();
    f.Tick();
    // Two ticks met the same offer and only one dialog may have appeared; the version kept in
    // UpdateNotified marks it as announced.
    auto shown = f.shell.Dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogKind::kInfo);
    EXPECT_EQ(shown[0].title, "Update available");
    EXPECT_EQ(shown[0].message, "Orim AI 1.2.0 is available (you have 1.0.0).\n\nChoose \"Install Orim AI 1.2.0" + kDots +
                                    "\" in the menu when it suits you.");
    EXPECT_EQ(f.UpdateEntry().desc.Label, "Install Orim AI 1.2.0" + kDots);
    EXPECT_EQ(f.app->state().load().UpdateNotified, "1.2.0");
    EXPECT_TRUE(f.staged.empty());
    // A newer version is a new announcement, so the count goes from one to two.
    f.Offer("1.3.0");
    f.Tick();
    EXPECT_EQ(f.shell.Dialogs().size(), 2u);
  }
}

TEST(Updates, PendingSameVersionAndAutoTurnedOff) {
  Fixture f("pending");
  f.up->startUpdateChecks(base::Context::Background());
  f.up->watchAutoSetting(f.Server());
  EXPECT_TRUE(f.Box().desc.Checked);
  f.Offer("1.2.0");
  f.Tick();
  EXPECT_EQ(f.up->pending(), "1.2.0");
  EXPECT_EQ(f.UpdateEntry().desc.Label, "Restart to Update to Orim AI 1.2.0" + kDots);
  EXPECT_TRUE(f.Logged("desktop: update 1.2.0 downloaded and verified; it installs when Orim AI quits or is idle"));
  // Noted as announced although no dialog was shown.
  EXPECT_EQ(f.app->state().load().UpdateNotified, "1.2.0");
  // The same version again: nothing, not even a dialog.
  f.Tick();
  // One staging after two ticks: a version already waiting is not downloaded again.
  EXPECT_EQ(f.staged.size(), 1u);
  EXPECT_TRUE(f.shell.Dialogs().empty());

  // Turning automatic installs off drops the pending update.
  f.shell.Click(0, "Install Updates Automatically");
  // The click's effect arrives from the app's threads, so the dropped update, the box and then the
  // label are each awaited.
  Until([&] { return f.up->pending().empty() && !f.Box().desc.Checked; });
  Until([&] { return f.UpdateEntry().desc.Label == "Install Orim AI 1.2.0" + kDots; });
  // The switch is kept in two places: written to the server through WriteAuto, and in the saved UI
  // state as AutoUpdateOff.
  EXPECT_FALSE(f.auto_setting.load());
  EXPECT_TRUE(f.app->state().load().AutoUpdateOff);
  EXPECT_TRUE(f.Logged("desktop: automatic updates off; update 1.2.0 waits for the owner"));
  // Choosing it runs a fresh check that offers the version.
  f.shell.answers.push_back(1);
  // The answer is queued before this call because the dialog takes it as soon as it opens. 1 is
  // the position of "Later", so nothing gets installed.
  f.up->checkForUpdates();
  auto d = f.shell.WaitDialog(1);
  EXPECT_EQ(d.title, "Update available");
  EXPECT_EQ(d.message, "Orim AI 1.2.0 is available (you have 1.0.0).\n\nInstalling stops the agent and runs the "
                       "installer, which opens Orim AI again.");
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Install Update", "Later"}));
  EXPECT_EQ(d.cancel, 1);
}

TEST(Updates, SettingsEventUpdatesTheBoxes) {
  Fixture f("event");
  f.shell.tray = true;
  Fixture* p = &f;
  p->app->buildMenus();  // a second (tray) menu
  f.up->startUpdateChecks(base::Context::Background());
  f.up->watchAutoSetting(f.Server());
  EXPECT_TRUE(f.shell.Find(-1, "Install Updates Automatically").desc.Checked);
  // Changed behind the app's back. The event below names only the key, so the new value has to be
  // read again through ReadAuto.
  f.auto_setting = false;
  // An event on another topic and one that is not JSON come first. Nothing is checked between
  // them, so the test shows that they do not keep the third from working, not that they have no
  // effect.
  f.bus("task", R"({"changed":["update.auto"]})");
  f.bus("settings", "not json");
  f.bus("settings", R"({"changed":["update.auto"]})");
  Until([&] { return !f.shell.Find(-1, "Install Updates Automatically").desc.Checked; });
  EXPECT_FALSE(f.Box().desc.Checked);
  f.up->stopAutoWatch();
  EXPECT_FALSE(f.bus);
}

TEST(Updates, IdleInstall) {
  // An idle install needs two idle ticks in a row and then one more look before quitting. In the
  // second case ticks 1 and 2 claim the install, the look finds a run and gives it up, and ticks 3
  // and 4 with a clear look succeed. In the third, the busy tick 2 sets the count back, so ticks 3
  // and 4 have to make the pair.
  struct Case {
    const char* name;
    std::deque<bool> idle;  // the runner's answers: ticks, then the look
    int ticks;              // ticks used before the quit
  };
  const std::vector<Case> cases = {
      {"quiet", {true, true, true}, 2},
      {"run between claim and look", {true, true, false, true, true, true}, 4},
      {"busy tick resets the count", {true, false, true, true, true}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("idle");
    f.idle_answers = c.idle;
    f.up->startUpdateChecks(base::Context::Background());
    f.up->watchAutoSetting(f.Server());
    f.Offer("1.2.0");
    f.Tick();
    ASSERT_EQ(f.up->pending(), "1.2.0");
    // One tick at a time, each awaited until it is taken, so the ticks used are exactly those of
    // the case.
    for (int i = 0; i < c.ticks; ++i) f.ticks.Let(1), Until([&] { return f.ticks.Taken() == i + 1; });
    f.shell.WaitQuits(1);
    EXPECT_TRUE(f.Logged("desktop: installing update 1.2.0 now (no run active, window closed)"));
    auto st = f.app->state().load();
    // Saved along with the quit, so that the next start can tell whether the attempt worked.
    EXPECT_EQ(st.IdleUpdateTried, "1.2.0");
    f.up->stopAutoWatch();
    f.up->runAfterStop();
    ASSERT_EQ(f.installed.size(), 1u);
    // An idle restart brings the app back, so "/NORELAUNCH" is absent, unlike when the owner
    // quits.
    EXPECT_EQ(f.installed[0], (std::vector<std::string>{"/S", "/UPDATE"}));
    EXPECT_TRUE(f.Logged("desktop: update handed to its last step (swap or installer)"));
  }
}

TEST(Updates, RunAfterStop) {
  struct Case {
    const char* name;
    bool claim, session_ending;
    std::vector<std::string> args;  // empty: not run
  };
  // How the app ended decides the arguments: an owner who quits does not want it back, so
  // "/NORELAUNCH" is added; after "Restart Now" it opens again; at a sign-out the installer is not
  // run at all.
  const std::vector<Case> cases = {
      {"owner quits", false, false, {"/S", "/UPDATE", "/NORELAUNCH"}},
      {"restart now", true, false, {"/S", "/UPDATE"}},
      {"signing out", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("after");
    f.up->startUpdateChecks(base::Context::Background());
    f.Offer("1.2.0");
    f.Tick();
    ASSERT_EQ(f.up->pending(), "1.2.0");
    if (c.claim) {
      // 0 is the position of "Restart Now", which claims the install and quits.
      f.shell.answers.push_back(0);
      f.up->checkForUpdates();
      auto d = f.shell.WaitDialog(1);
      EXPECT_EQ(d.title, "Update ready");
      EXPECT_EQ(d.message, "Orim AI 1.2.0 is downloaded and verified.\n\nRestart now to install it? Otherwise it "
                           "installs when you quit Orim AI or when it is idle (no task running, window closed).");
      EXPECT_EQ(d.buttons, (std::vector<std::string>{"Restart Now", "Later"}));
      EXPECT_EQ(f.shell.Quits(), 1);
    }
    f.up->runAfterStop(c.session_ending);
    if (c.args.empty()) {
      EXPECT_TRUE(f.installed.empty());
      EXPECT_TRUE(f.Logged("desktop: update 1.2.0 not installed: Windows is signing out or shutting down; it "
                           "installs after the next start"));
    } else {
      ASSERT_EQ(f.installed.size(), 1u);
      EXPECT_EQ(f.installed[0], c.args);
    }
    // The waiting update is dropped in all three cases, also when the sign-out kept it from being
    // installed.
    EXPECT_TRUE(f.up->pending().empty());
  }
}

TEST(Updates, IdleAttemptThatDidNotInstall) {
  Fixture f("review");
  const base::Stamp at = NowStamp();
  (void)f.app->state().update([&](UIState& s) {
    // The state an earlier run would leave behind: an idle restart for 1.2.0 an hour ago, while
    // the app still runs 1.0.0.
    s.IdleUpdateTried = "1.2.0";
    s.IdleUpdateAt = {at.secs - 3600, 0};
  });
  f.up->startUpdateChecks(base::Context::Background());
  // The pause counts from the attempt, not from this start: tried 3600 s ago with a pause of 86400
  // s, it ends 82800 s, or 23 hours, from now.
  EXPECT_TRUE(f.Logged("desktop: update 1.2.0 restarted Orim AI at " + StampText({at.secs - 3600, 0}) +
                       " but did not install (still 1.0.0); no idle restart for it until " +
                       StampText({at.secs - 3600 + 86400, 0}) + ", it installs when Orim AI quits"));
  // The record has to stay, since it is what holds back the next idle restart.
  EXPECT_EQ(f.app->state().load().IdleUpdateTried, "1.2.0");
  f.up->watchAutoSetting(f.Server());
  f.Offer("1.2.0");
  f.Tick();
  Until([&] {
    return f.Logged("desktop: update 1.2.0 restarted Orim AI at an idle moment less than 24h0m0s ago and did not "
                    "install; it installs when Orim AI quits");
  });
  // The test lets no tick through, so the refusal has to be logged without waiting for one.
  EXPECT_EQ(f.ticks.Taken(), 0);

  // Installed after all (the running version caught up): both keys go.
  Fixture g("review-done");
  (void)g.app->state().update([&](UIState& s) {
    // The tried version equals the running one, so the attempt worked and its record is cleared at
    // the start.
    s.IdleUpdateTried = "1.0.0";
    s.IdleUpdateAt = at;
  });
  g.up->startUpdateChecks(base::Context::Background());
  EXPECT_EQ(g.app->state().load().IdleUpdateTried, "");
}

TEST(Updates, ManualCheckOutcomes) {
  struct Case {
    const char* name;
    Result<std::optional<update::Offer>> check;
    DialogKind kind;
    std::string message;
  };
  // The dev build error sits inside a generic one, so the cause has to be found by looking through
  // the chain and not only at the outer error. An error without a known cause is shown with its
  // text, as the only one of the four with the error kind.
  const std::vector<Case> cases = {
      {"not configured", Error(update::kErrNotConfigured, update::kErrNotConfigured.name), DialogKind::kInfo,
       "Updates aren't configured in this build of Orim AI (1.0.0), so it can't check for new versions itself.\n\nNew "
       "versions are published at https://releases.orim.invalid/."},
      {"dev build", Error(kErrGeneric, "update: this is a development build (1.0.0)",
                          Error(update::kErrDevBuild, update::kErrDevBuild.name)),
       DialogKind::kInfo, "This is a development build of Orim AI (1.0.0). Development builds don't update themselves."},
      {"failure", Error("update: HTTP 500"), DialogKind::kError,
       "Orim AI couldn't check for updates:\n\nupdate: HTTP 500"},
      {"latest", std::optional<update::Offer>{}, DialogKind::kInfo,
       "You're running the latest version of Orim AI (1.0.0)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("manual");
    // Put in directly, since Offer can script only an available version and these cases include
    // errors and no offer.
    f.checks.push_back(c.check);
    f.up->checkForUpdates();
    auto d = f.shell.WaitDialog(1);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.title, "Check for Updates");
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(f.UpdateEntry().desc.Label, "Check for Updates" + kDots);
  }
  // Busy while an automatic staging runs.
  Fixture f("manual-busy");
  std::mutex m;
  std::condition_variable cv;
  bool release = false, inside = false;
  // Keeps the fixture's staging step, so the new one can hold it back and then let it do its usual
  // work.
  auto stage = f.up->Stage;
  // Captures the mutex, the condition and the flags by reference. They are destroyed before f, so
  // the ticking thread must be joined while they still exist.
  f.up->Stage = [&](const base::Context& ctx, const update::Offer& o) {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    fakes::AwaitOrEnd(cv, lock, [&] { return release; }, "the test to let the stage step go", std::chrono::seconds(60));
    return stage(ctx, o);
  };
  f.up->startUpdateChecks(base::Context::Background());
  f.Offer("1.2.0");
  // Needs a thread of its own, because this tick blocks in the staging step until the test
  // releases it.
  std::thread t([&] { f.Tick(); });
  {
    std::unique_lock lock(m);
    // Only once staging has begun is the manual check certain to find the updater busy.
    fakes::AwaitOrEnd(cv, lock, [&] { return inside; }, "the stage step");
  }
  f.up->checkForUpdates();
  auto d = f.shell.WaitDialog(1);
  EXPECT_EQ(d.message, "Orim AI is already checking for or installing an update.");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  t.join();
}

TEST(Updates, OwnersInstall) {
  // Windows: download, then the installer after the stop, always relaunching.
  {
    Fixture f("owner");
    // Set before the menus are built again, because the progress of the download is checked
    // through the tray's tooltips.
    f.shell.tray = true;
    f.app->buildMenus();
    f.Offer("1.2.0");
    f.shell.answers.push_back(0);
    f.up->checkForUpdates();
    f.shell.WaitQuits(1);
    EXPECT_TRUE(f.Logged("desktop: update 1.2.0 prepared; stopping the agent to finish it"));
    // The list is complete and in order, and ends with the plain name, so no progress text is left
    // standing.
    EXPECT_EQ(f.shell.Tooltips(), (std::vector<std::string>{"Orim AI: downloading the update" + kDots,
                                                             "Orim AI: installing the update" + kDots, "Orim AI"}));
    f.up->runAfterStop();
    ASSERT_EQ(f.installed.size(), 1u);
    EXPECT_EQ(f.installed[0], (std::vector<std::string>{"/S", "/UPDATE"}));
  }
  // A failed download.
  {
    Fixture f("owner-fails");
    f.Offer("1.2.0");
    f.stage_fails = "update: HTTP 404";
    f.shell.answers.push_back(0);
    f.up->checkForUpdates();
    // The first dialog is the offer, answered with the queued 0; the second tells how the download
    // went.
    auto d = f.shell.WaitDialog(2);
    EXPECT_EQ(d.title, "Update failed");
    EXPECT_EQ(d.message, "Orim AI couldn't download the update:\n\nupdate: HTTP 404\n\nOrim AI keeps running version "
                         "1.0.0.");
    EXPECT_TRUE(f.Logged("desktop: update download: update: HTTP 404"));
    EXPECT_EQ(f.shell.Quits(), 0);
  }
  // Linux: the verified package and the command that installs it; no quit.
  {
    Fixture f("owner-linux", "linux");
    f.Offer("1.2.0");
    f.shell.answers.push_back(0);
    f.up->checkForUpdates();
    auto d = f.shell.WaitDialog(2);
    const std::string path = f.dir + "/update-1.2.0/OrimAI-Setup-1.2.0.exe";
    EXPECT_EQ(d.title, "Update downloaded");
    EXPECT_NE(d.message.find("sudo apt install " + path), std::string::npos) << d.message;
    EXPECT_EQ(f.shell.Quits(), 0);
    // Nothing may be left for the stop to finish here: installing the package is up to the owner's
    // command.
    f.up->runAfterStop();
    EXPECT_TRUE(f.installed.empty());
  }
}

TEST(Updates, NewerStagingFailsDropsTheOlderEntry) {
  Fixture f("newer");
  f.up->startUpdateChecks(base::Context::Background());
  f.Offer("1.2.0");
  f.Tick();
  ASSERT_EQ(f.up->pending(), "1.2.0");
  // Once a newer version is known, the older staged one is no longer kept: with 1.3.0 failing its
  // checksum, 1.2.0 is dropped too, the menu entry goes back to checking, and quitting installs
  // nothing.
  f.Offer("1.3.0");
  f.stage_fails = "update: download checksum mismatch";
  f.Tick();
  EXPECT_TRUE(f.up->pending().empty());
  EXPECT_EQ(f.UpdateEntry().desc.Label, "Check for Updates" + kDots);
  f.up->runAfterStop();
  EXPECT_TRUE(f.installed.empty());
}

}  // namespace
}  // namespace orim::desktop
