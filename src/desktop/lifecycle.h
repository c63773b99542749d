// The one way the desktop program ends: every quit goes through
// RequestQuit, the shell's quit guard. The first request starts the orderly
// stop of the in-process server; the shell may quit once the server has
// stopped; a server that overruns its budget ends the process at once with
// exit code 1 and a crash marker.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/taskgroup.h"

namespace orim::desktop {

enum class State { kRunning = 0, kStopping = 1, kExit = 2 };
// "running", "stopping", "exit".
std::string_view StateName(State s);

class Lifecycle {
 public:
  using AfterFunc = std::function<std::shared_ptr<base::Signal>(std::chrono::nanoseconds)>;

  std::function<void()> OnStopping;          // optional
  std::function<void()> Finish;              // the process may end
  std::function<void(int code)> HardExit;    // ends the process at once
  AfterFunc After;                           // optional: the system timer
  base::Clocks* Clocks = &base::RealClocks();  // the crash marker's time

  explicit Lifecycle(std::chrono::nanoseconds budget = std::chrono::seconds(50));
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Records the server context's cancel function and the start thread's
  // end; after a quit request the cancel runs at once.
  void Attach(std::function<void()> cancel, std::shared_ptr<base::Signal> done);
  void SetBudget(std::chrono::nanoseconds b);
  void SetMarker(std::string path);
  State state() const;
  int Code() const;
  bool Stopped() const;

  // The quit guard: true when the shell may quit now.
  bool RequestQuit();
  // The agent ended by itself.
  void Died(const std::string& reason);

  // Waits for the waiter thread (tests).
  void Join() { tasks_.Join(); }

 private:
  void wait(const base::Context& ctx, std::shared_ptr<base::Signal> done);

  mutable std::mutex mu_;
  std::chrono::nanoseconds budget_;
  State state_ = State::kRunning;
  std::function<void()> cancel_;
  std::shared_ptr<base::Signal> done_;
  int code_ = 0;
  std::string marker_;
  bool stopped_ = false;
  base::TaskGroup tasks_;
};

// The budget reason of a crash marker: "the agent did not stop within 50s after Quit".
std::string BudgetReason(std::chrono::nanoseconds budget);

}  // namespace orim::desktop
