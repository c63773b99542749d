// A scripted window shell for the desktop tests: windows are records, the
// dialogs' buttons are pressed from a script (or left open), the system
// browser records the addresses it was given.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"

namespace orim::desktop::testing {

class FakeShell : public Shell {
 public:
  struct Window {
    WindowSpec spec;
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
  };

  App* app = nullptr;
  // The answers to the next questions, in order; none left: the dialog stays open.
  std::deque<int> answers;

  uint64_t Create(const WindowSpec& spec) override {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      windows_[id].spec = spec;
    }
    if (app) app->WindowCreated(spec.Name, id);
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
      if (kind == DialogKind::kQuestion && !answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
    }
    cv_.notify_all();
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
    if (app && !app->RequestQuit()) return;
    {
      std::lock_guard lock(mu_);
      ++quits_;
    }
    cv_.notify_all();
  }

  std::vector<Shown> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // Waits until n dialogs were shown.
  Shown WaitDialog(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return dialogs_.size() >= n; });
    return dialogs_[n - 1];
  }
  Window Win(uint64_t id) {
    std::lock_guard lock(mu_);
    return windows_[id];
  }
  // Waits for a window with this name; its id.
  uint64_t WaitWindow(const std::string& name) {
    std::unique_lock lock(mu_);
    uint64_t found = 0;
    cv_.wait(lock, [&] {
      for (auto& [id, w] : windows_) {
        if (w.spec.Name == name) found = id;
      }
      return found != 0;
    });
    return found;
  }
  void WaitClosed(uint64_t id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return windows_[id].closed; });
  }
  std::vector<std::string> Browsed() {
    std::lock_guard lock(mu_);
    return browsed_;
  }
  void WaitBrowsed(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return browsed_.size() >= n; });
  }
  int Quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  void WaitQuits(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quits_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, Window> windows_;
  std::vector<Shown> dialogs_;
  std::vector<std::string> browsed_;
  int quits_ = 0;
};

}  // namespace orim::desktop::testing
