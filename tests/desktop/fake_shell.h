// A scripted window shell for the desktop tests: windows are records, the
// dialogs' buttons are pressed from a script (or left open), the system
// browser records the addresses it was given.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "fakes/waitfor.h"

namespace orim::desktop::testing {

// One mutex, mu_, guards the records. Calls into App, dialog callbacks and menu actions run only
// after it is released, because they may call straight back into the shell and std::mutex is not
// recursive; keep that order in new methods. app and tray are read without the lock, so set them
// before other threads use the shell.
class FakeShell : public Shell {
 public:
  struct Window {
    WindowSpec desc;
    bool visible = false;
    bool closed = false;
    std::vector<std::string> navigations;
  };
  struct Shown {
    DialogKind kind;
    std::string title, message;
    std::vector<std::string> buttons;
    int cancel;
    uint64_t parent;
    std::function<void(int)> pressed;
    // Set before the callback runs, so a second Press on the same dialog does nothing.
    bool answered = false;  // a button was pressed
  };

  struct Entry {
    uint64_t menu = 0;
    EntrySpec desc;
    std::function<void(bool)> chosen;
  };

  App* app = nullptr;
  // The session's tray, the start-at-login state and what changing or
  // asking it fails with (empty: it works).
  bool tray = false;
  // The first makes both registering and removing fail, the second only AutostartOn. Neither
  // changes the stored state.
  std::string autostart_fails, autostart_query_fails;
  // The answers to the next questions, in order; none left: the dialog stays open.
  std::deque<int> answers;

  uint64_t Create(const WindowSpec& desc) override {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      // Ids start at 1, which leaves 0 free to mean "not found" in WaitWindow.
      id = ++next_;
      windows_[id].desc = desc;
    }
    // Called without the lock so that the app can use Show or Navigate on the new id from inside
    // WindowCreated.
    if (app) app->WindowCreated(desc.Name, id);
    cv_.notify_all();
    return id;
  }
  void Navigate(uint64_t id, const std::string& url) override {
    std::lock_guard lock(mu_);
    windows_[id].navigations.push_back(url);
  }
  void Show(uint64_t id) override {
    std::lock_guard lock(mu_);
    windows_[id].visible = true;
  }
  void Hide(uint64_t id) override {
    std::lock_guard lock(mu_);
    windows_[id].visible = false;
  }
  void Close(uint64_t id) override {
    {
      std::lock_guard lock(mu_);
      // The record stays after the close, so Win can still report the window's navigations.
      windows_[id].closed = true;
      windows_[id].visible = false;
    }
    cv_.notify_all();
  }
  bool Visible(uint64_t id) override {
    std::lock_guard lock(mu_);
    return windows_[id].visible;
  }
  void Dialog(DialogKind kind, const std::string& title, const std::string& message,
              const std::vector<std::string>& buttons, int cancel, uint64_t parent,
              std::function<void(int)> pressed) override {
    std::optional<int> answer;
    {
      std::lock_guard lock(mu_);
      dialogs_.push_back({kind, title, message, buttons, cancel, parent, pressed});
      // Only questions use up a scripted answer. With answers {1, 0}, the first question gets 1, a
      // dialog of another kind after it takes nothing, and the next question gets 0.
      if (kind == DialogKind::kQuestion && !answers.empty()) {
        answer = answers.front();
        answers.pop_front();
        // A question without a callback still consumes its answer but goes on counting as open.
        dialogs_.back().answered = pressed != nullptr;
      }
    }
    cv_.notify_all();
    // Runs on the caller's thread before Dialog returns, so a scripted answer has taken effect by
    // then.
    if (answer && pressed) pressed(*answer);
  }
  Result<void> Browse(const std::string& url) override {
    {
      std::lock_guard lock(mu_);
      browsed_.push_back(url);
    }
    cv_.notify_all();
    return Ok();
  }
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      // Counted before the app hears of the quit, and only the first time: later calls find a
      // value of 0 or more and keep it. Dialogs without a callback count as open too.
      if (open_at_quit_ < 0) {
        open_at_quit_ = 0;
        for (const auto& d : dialogs_) open_at_quit_ += d.answered ? 0 : 1;
      }
    }
    // A refused quit ends here uncounted, so quits_ holds only the quits that were let through.
    // With no app set, every call counts.
    if (app && !app->RequestQuit()) return;
    {
      std::lock_guard lock(mu_);
      ++quits_;
    }
    cv_.notify_all();
  }

  uint64_t NewMenu() override {
    std::lock_guard lock(mu_);
    // Menus and entries draw from one counter, so their ids never clash: after a first menu with
    // id 1, its first entry gets 2. Menu ids are therefore above 0, and 0 and -1 stay free as the
    // special values of Menu.
    menus_.push_back(++next_entry_);
    return next_entry_;
  }
  uint64_t AddEntry(uint64_t menu, const EntrySpec& desc, std::function<void(bool)> chosen) override {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_entry_;
    entries_[id] = {menu, desc, std::move(chosen)};
    order_.push_back(id);
    return id;
  }
  void SetEnabled(uint64_t entry, bool on) override {
    std::lock_guard lock(mu_);
    entries_[entry].desc.Enabled = on;
  }
  void SetChecked(uint64_t entry, bool on) override {
    std::lock_guard lock(mu_);
    // Changes the record without running the entry's action, unlike Click.
    entries_[entry].desc.Checked = on;
  }
  void SetLabel(uint64_t entry, const std::string& label) override {
    std::lock_guard lock(mu_);
    entries_[entry].desc.Label = label;
  }
  void SetAppMenu(const std::string& title, uint64_t menu) override {
    std::lock_guard lock(mu_);
    app_menu_title_ = title;
    app_menu_ = menu;
  }
  bool HasTray() override { return tray; }
  void SetTray(const std::string& tooltip, uint64_t menu) override {
    std::lock_guard lock(mu_);
    tooltip_ = tooltip;
    tray_menu_ = menu;
  }
  void SetTooltip(const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    tooltip_ = tooltip;
    // Keeps each tooltip set here, repeats included. The one given to SetTray is not added to this
    // list.
    tooltips_.push_back(tooltip);
  }
  Result<void> RegisterAutostart(const std::string& id) override { return setAutostart(id, true); }
  Result<void> RemoveAutostart(const std::string& id) override { return setAutostart(id, false); }
  Result<bool> AutostartOn(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (!autostart_query_fails.empty()) return Error(autostart_query_fails);
    return autostart_.count(id) > 0;
  }

  // The entries of a menu in order (0: the application menu, -1: the tray's).
  std::vector<Entry> Menu(int which) {
    std::lock_guard lock(mu_);
    // Until SetAppMenu or SetTray is called the id is 0, which no menu has, so the result is
    // empty.
    uint64_t m = which == 0 ? app_menu_ : which == -1 ? tray_menu_ : static_cast<uint64_t>(which);
    std::vector<Entry> out;
    for (uint64_t id : order_) {
      if (entries_[id].menu == m) out.push_back(entries_[id]);
    }
    return out;
  }
  // The entry of that menu with this label, as the owner would see it.
  Entry Find(int which, const std::string& label) {
    // The first match wins. Without a match the caller gets an empty Entry, whose menu is 0.
    for (auto& e : Menu(which)) {
      if (e.desc.Label == label) return e;
    }
    return {};
  }
  // Clicks the entry: a check box flips first, then its action runs.
  void Click(int which, const std::string& label) {
    uint64_t m = 0, found = 0;
    {
      std::lock_guard lock(mu_);
      m = which == 0 ? app_menu_ : which == -1 ? tray_menu_ : static_cast<uint64_t>(which);
      for (uint64_t id : order_) {
        // No break here: if a label occurs twice, the entry added last is clicked, while Find
        // returns the first.
        if (entries_[id].menu == m && entries_[id].desc.Label == label) found = id;
      }
    }
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
    ASSERT_NE(found, 0u) << label;
    std::function<void(bool)> f;
    bool checked = false;
    {
      std::lock_guard lock(mu_);
      Entry& e = entries_[found];
      ASSERT_TRUE(e.desc.Enabled) << label << " is disabled";
      // An unchecked box therefore passes true to its action. Entries of other kinds pass their
      // Checked value unchanged.
      if (e.desc.Kind == EntryKind::kCheck) e.desc.Checked = !e.desc.Checked;
      checked = e.desc.Checked;
      f = e.chosen;
    }
    // A copy is called, outside the lock, since the action may relabel or disable entries through
    // the shell.
    if (f) f(checked);
  }
  std::string AppMenuTitle() {
    std::lock_guard lock(mu_);
    return app_menu_title_;
  }
  std::string Tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  std::vector<std::string> Tooltips() {
    std::lock_guard lock(mu_);
    return tooltips_;
  }
  bool Autostart() {
    std::lock_guard lock(mu_);
    // Looks at the stored state directly, so it works even while autostart_query_fails is set.
    return autostart_.count(kAutostartID) > 0;
  }
  void PresetAutostart() {
    std::lock_guard lock(mu_);
    // Bypasses autostart_fails, so a test can start with autostart on and still make changes to it
    // fail.
    autostart_.insert(kAutostartID);
  }

  // Presses a button of the n-th dialog (from 1); a dialog that takes no
  // answer stays open.
  void Press(size_t n, int button) {
    std::function<void(int)> f;
    {
      std::lock_guard lock(mu_);
      ASSERT_LE(n, dialogs_.size());
      Shown& d = dialogs_[n - 1];
      if (!d.pressed || d.answered) return;
      d.answered = true;
      f = d.pressed;
    }
    f(button);
  }
  // How many dialogs were still open when the first quit was asked for (-1: none was).
  int OpenAtQuit() {
    std::lock_guard lock(mu_);
    return open_at_quit_;
  }

  std::vector<Shown> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // Waits until n dialogs were shown.
  Shown WaitDialog(size_t n) {
    std::unique_lock lock(mu_);
    // Counts all dialogs since construction, answered or not. The result is a copy, so a later
    // press does not show in it.
    fakes::AwaitOrEnd(cv_, lock, [&] { return dialogs_.size() >= n; }, "a dialog");
    return dialogs_[n - 1];
  }
  Window Win(uint64_t id) {
    std::lock_guard lock(mu_);
    // An unknown id gives an empty record and also adds it to the map.
    return windows_[id];
  }
  // Waits for a window with this name; its id.
  uint64_t WaitWindow(const std::string& name) {
    std::unique_lock lock(mu_);
    uint64_t found = 0;
    fakes::AwaitOrEnd(cv_, lock, [&] {
      for (auto& [id, w] : windows_) {
        // The map is walked by rising id, so the newest window of that name wins. Closed windows
        // match too: if id 1 was closed and its successor is not there yet, this returns 1 at
        // once.
        if (w.desc.Name == name) found = id;
      }
      return found != 0;
    }, "a window");
    return found;
  }
  void WaitClosed(uint64_t id) {
    std::unique_lock lock(mu_);
    // Only Close ends this wait; hiding the window does not.
    fakes::AwaitOrEnd(cv_, lock, [&] { return windows_[id].closed; }, "a window's close");
  }
  std::vector<std::string> Browsed() {
    std::lock_guard lock(mu_);
    return browsed_;
  }
  void WaitBrowsed(size_t n) {
    std::unique_lock lock(mu_);
    fakes::AwaitOrEnd(cv_, lock, [&] { return browsed_.size() >= n; }, "a page opened in the browser");
  }
  int Quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  void WaitQuits(int n) {
    std::unique_lock lock(mu_);
    fakes::AwaitOrEnd(cv_, lock, [&] { return quits_ >= n; }, "the quit");
  }

 private:
  std::mutex mu_;
  // Notified by Create, Close, Dialog, Browse and a quit let through. Navigate, Show, Hide and the
  // menu calls don't notify, so a wait for their effects has to poll.
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, Window> windows_;
  std::vector<Shown> dialogs_;
  std::vector<std::string> browsed_;
  int quits_ = 0;
  int open_at_quit_ = -1;

  // Turning on twice or removing an absent id succeeds and changes nothing further. A scripted
  // failure returns before the set is touched.
  Result<void> setAutostart(const std::string& id, bool on) {
    std::lock_guard lock(mu_);
    if (!autostart_fails.empty()) return Error(autostart_fails);
    if (on) {
      autostart_.insert(id);
    } else {
      autostart_.erase(id);
    }
    return Ok();
  }
  uint64_t next_entry_ = 0;
  // order_ lists entry ids as they were added; Menu and Click walk it.
  std::vector<uint64_t> menus_, order_;
  std::map<uint64_t, Entry> entries_;
  uint64_t app_menu_ = 0, tray_menu_ = 0;
  std::string app_menu_title_, tooltip_;
  std::vector<std::string> tooltips_;
  std::set<std::string> autostart_;
};

}  // namespace orim::desktop::testing
