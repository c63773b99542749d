// The window application's side of desktop updates: the periodic checks,
// the choice of automatic installs (the setting update.auto, forced off by
// ORIM_AGENT_AUTO_UPDATE), the update entries' labels and dialogs, the
// owner's "Check for Updates…", the idle install and the installer after
// the server stopped. On Linux nothing installs by itself: a .deb needs
// root, so offers are announced and the owner's install downloads and
// verifies the package and shows the command that installs it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "desktop/app.h"
#include "update/update.h"

namespace orim::daemon {
class Daemon;
}

namespace orim::desktop {

inline constexpr const char* kAutoSetting = "update.auto";
inline constexpr std::chrono::hours kIdleBlock{24};

// What the update flow uses of the in-process server while the app holds it.
struct UpdateServer {
  std::function<Result<bool>(const base::Context&)> ReadAuto;
  std::function<Result<void>(const base::Context&, bool)> WriteAuto;
  // Whether the task runner has no live runs.
  std::function<bool()> NoLiveRuns;
  // Subscribes to the store's settings events: each one's type and JSON
  // payload until the returned stop function is called (no other event
  // wakes the watcher).
  std::function<std::function<void()>(std::function<void(const std::string&, const std::string&)>)> Watch;
  std::function<Result<netproxy::Settings>(const base::Context&)> Proxy;
};

// The update flow's view of a built server: update.auto in its settings
// registry, its task runner's live runs and its store's event bus (the
// watcher runs on a task that the returned stop function ends and joins).
UpdateServer DaemonUpdates(orim::daemon::Daemon& d);

class Updates {
 public:
  // `os` is the build's platform ("linux" takes the safe form above).
  Updates(App& app, Shell& shell, std::string os);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Seams, set before startUpdateChecks: the updater's operations (default
  // the Updater's), the installer step (update::Install), the 30 s idle
  // tick, the clocks, the environment and the program's path.
  std::function<Result<std::optional<update::Offer>>(const base::Context&)> Check;
  std::function<Result<update::Staged>(const base::Context&, const update::Offer&)> Stage;
  std::function<void()> CleanStage;
  std::function<Result<update::AfterStop>(const update::Staged&, const update::Env&)> Install;
  std::function<bool(const base::Context&)> Tick;
  base::Clocks* Clocks = &base::RealClocks();
  base::LookupEnv Env;
  std::string Executable;
  std::string ReleasesURL;
  // The scheduler's delays (defaults 120 s, 24 h, 1 h) and waits.
  std::function<bool(const base::Context&, update::Duration)> After;

  // Builds the Updater over the running version (with the build's OS and
  // architecture and the server's proxy settings) and sets the seams above.
  void UseUpdater(std::unique_ptr<update::Updater> u);
  // Hooks the app's update entries to this flow (before buildMenus).
  void Attach();

  void startUpdateChecks(const base::Context& ctx);
  void watchAutoSetting(UpdateServer srv);
  void stopAutoWatch();
  void runAfterStop(bool session_ending = false);

  void checkForUpdates();
  void setAutoUpdate(bool on);

  // The scheduler's hooks and their parts (public for the tests).
  Result<std::optional<update::Offer>> guardedCheck(const base::Context& ctx);
  void updateAvailable(const update::Offer& offer);
  Result<void> autoUpdate(const base::Context& ctx, const update::Offer& offer);
  void applyWhenIdle(const base::Context& ctx, const std::string& version);
  bool idleForUpdate();
  void noteIdleAttempt();
  void syncAutoUpdate();
  bool autoUpdateOn();
  bool forcedOff() const;
  std::string pending() const;
  // The running server's proxy settings, or a direct connection without one.
  Result<netproxy::Settings> proxy(const base::Context& ctx) const;
  update::Scheduler* scheduler() { return sched_.get(); }

 private:
  struct Taken {
    std::string version;
    std::optional<update::Staged> staged;
    bool found = false;
  };
  void logf(const std::string& line) { app_.log().Print(line); }
  std::string current() const;
  void label(const std::string& text);
  std::optional<UpdateServer> server() const;
  Result<void> saveAuto(bool on);
  void cacheAuto(bool on);
  Taken takePending();
  void droppedPending(const Taken& t);
  bool restartForPending(const std::string& version);
  void cancelRestart(const std::string& version);
  void offerUpdate(const update::Offer& offer);
  void installUpdate(const update::Offer& offer);
  update::Env installEnv(bool relaunch_hook);

  App& app_;
  Shell& shell_;
  std::string os_;
  std::unique_ptr<update::Updater> u_;
  std::unique_ptr<update::Scheduler> sched_;

  mutable std::mutex mu_;
  bool busy_ = false;
  std::vector<uint64_t> items_, auto_items_;
  update::AfterStop after_;
  std::string pending_;
  std::optional<update::Staged> staged_;
  bool relaunch_ = false;
  std::function<void()> unwatch_;
  std::optional<UpdateServer> srv_;

  base::TaskGroup tasks_;
};

}  // namespace orim::desktop
