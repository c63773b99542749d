// The tray and application menus, start at login, the welcome question and
// the notice for sessions without a tray.
#include <fmt/format.h>

#include "desktop/app.h"

namespace orim::desktop {

// With a tray the entries are built twice, once for each menu. Each addActions call appends its
// own ids to the shared lists, so setReady and syncAutostart later reach both menus.
void App::buildMenus() {
  if (shell_.HasTray()) {
    tray_.store(true);
    uint64_t m = shell_.NewMenu();
    addActions(m, true);
    shell_.SetTray("Orim AI", m);
  }
  uint64_t m = shell_.NewMenu();
  addActions(m, true);
  shell_.SetAppMenu("Orim AI", m);
}

void App::addActions(uint64_t menu, bool quit) {
  auto item = [&](const std::string& label, bool enabled, std::function<void(bool)> act) {
    EntrySpec s;
    s.Label = label;
    s.Enabled = enabled;
    return shell_.AddEntry(menu, s, std::move(act));
  };
  auto check = [&](const std::string& label, std::function<void(bool)> act) {
    EntrySpec s;
    s.Kind = EntryKind::kCheck;
    s.Label = label;
    return shell_.AddEntry(menu, s, std::move(act));
  };
  auto separator = [&] {
    EntrySpec s;
    s.Kind = EntryKind::kSeparator;
    shell_.AddEntry(menu, s, nullptr);
  };
  // This entry and the next start disabled; their ids go into ready_items_, through which setReady
  // turns them on.
  uint64_t open = item("Open Orim AI", false, [this](bool) { ShowWindow(); });
  uint64_t browser = item("Open in Browser", false, [this](bool) { OpenInBrowser(); });
  separator();
  uint64_t login = check("Start at Login", [this](bool on) { setAutostart(on); });
  // The update flow runs these on threads of its own, which it joins
  // before it goes (it goes before the app).
  uint64_t upd = item("Check for Updates\xE2\x80\xA6", true, [this](bool) {
    if (CheckUpdates) CheckUpdates();
  });
  uint64_t aut = check("Install Updates Automatically", [this](bool on) {
    if (SetAutoUpdate) SetAutoUpdate(on);
  });
  if (quit) {
    separator();
    EntrySpec s;
    s.Label = "Quit Orim AI";
    s.Shortcut = "CmdOrCtrl+q";
    shell_.AddEntry(menu, s, [this](bool) { Quit(); });
  }
  {
    // Only the id lists need the lock; the entries were added without it.
    std::lock_guard lock(mu_);
    ready_items_.push_back(open);
    ready_items_.push_back(browser);
    autostart_items_.push_back(login);
  }
  if (UpdateEntries) UpdateEntries(upd, aut);
}

void App::setReady(bool on) {
  std::vector<uint64_t> items;
  {
    std::lock_guard lock(mu_);
    // The ids are copied so that no shell call is made while mu_ is held.
    items = ready_items_;
  }
  for (uint64_t e : items) shell_.SetEnabled(e, on);
}

void App::setAutostart(bool on) {
  auto r = on ? shell_.RegisterAutostart(kAutostartID) : shell_.RemoveAutostart(kAutostartID);
  if (!r) {
    logf("desktop: start at login: " + r.error().What());
    std::string text = "Orim AI couldn't change start at login:\n\n" + r.error().What();
    // The error dialog gets a task of its own, so the menu callback does not wait for the user to
    // close it.
    tasks_.Go("start at login error", [this, text](const base::Context&) { ShowError("Start at Login", text); });
  }
  // Runs after success and failure alike: the click may have changed the check mark, and this sets
  // it in all menus to what the system reports.
  syncAutostart();
}

void App::syncAutostart() {
  // A failed status query shows as unchecked.
  bool on = false;
  auto r = shell_.AutostartOn(kAutostartID);
  if (!r) {
    logf("desktop: start at login status: " + r.error().What());
  } else {
    on = *r;
  }
  std::vector<uint64_t> items;
  {
    std::lock_guard lock(mu_);
    items = autostart_items_;
  }
  for (uint64_t e : items) shell_.SetChecked(e, on);
}

void App::firstRun(const base::Context& ctx) {
  if (state_.load().FirstRunDone) return;
  uint64_t w;
  {
    std::lock_guard lock(mu_);
    w = win_;
  }
  bool visible = w != 0 && shell_.Visible(w);
  // Polls for up to 150 × 200 ms = 30 s.
  for (int i = 0; i < 150 && !visible; ++i) {
    bool waited = Pause ? Pause(ctx, std::chrono::milliseconds(200))
                        : static_cast<bool>(base::Sleep(ctx, std::chrono::milliseconds(200)));
    // A wait that was cut short ends the method with FirstRunDone unset, so the question comes at
    // the next start.
    if (!waited) return;
    {
      std::lock_guard lock(mu_);
      // Read again in each round because the window may be created, or replaced, during the wait.
      w = win_;
    }
    visible = w != 0 && shell_.Visible(w);
  }
  // A quit may have begun during the wait; then nothing is asked and nothing is recorded.
  if (life_.state() != State::kRunning) return;
  if (!visible) logf("desktop: the window did not show within 30 s; asking anyway");
  auto on = shell_.AutostartOn(kAutostartID);
  auto done = [](UIState& s) { s.FirstRunDone = true; };
  // Start at login is already on, so the question is skipped and only recorded as done. A failed
  // status query falls through to asking.
  if (on && *on) {
    (void)state_.update(done);
    return;
  }
  int pressed = ask(ctx, "Welcome to Orim AI",
                    "Orim AI keeps your bridges, rules and tasks running in the background, also while its window "
                    "is closed.\n\nStart Orim AI when you log in? You can change this any time in the menu.",
                    1, {"Start at Login", "Not Now"});
  // A negative result means no button was chosen; FirstRunDone stays false and the question
  // returns at a later start.
  if (pressed < 0) return;
  (void)state_.update(done);
  // Index 0 is "Start at Login". The answer was recorded first, so a failed registration does not
  // bring the question back.
  if (pressed == 0) setAutostart(true);
}

void App::closedNotice() {
  if (hasTray()) return;
  bool shown = false;
  // The old flag is read and the new one set inside one update, so two closings at the same time
  // cannot both find it unset. If the save fails the notice is still shown, and it can appear
  // again later.
  auto r = state_.update([&](UIState& s) {
    shown = s.TraylessNoticeShown;
    s.TraylessNoticeShown = true;
  });
  if (shown) return;
  (void)r;
  ShowInfo("Orim AI is still running",
           "Closing the window keeps the agent running, so your bridges, rules and tasks carry on.\n\nOpen Orim AI "
           "again from your applications to see it, and use Quit in its Orim AI menu to stop it.");
}

}  // namespace orim::desktop
