/*
 * Moves a process one way from running through stopping to exit, or straight to exit when the
 * agent dies by itself. A quit request cancels the server and leaves a background waiter to choose
 * between Finish and HardExit. The mutex guards the private state, but callbacks are called
 * without it, so they may call back in. The callback members themselves are not guarded and must
 * be set before the first quit or death.
 */
#include "desktop/lifecycle.h"

#include "base/strings.h"
#include "desktop/files.h"

namespace orim::desktop {

std::string_view StateName(State s) {
  switch (s) {
    case State::kRunning: return "running";
    case State::kStopping: return "stopping";
    case State::kExit: return "exit";
  }
  return "running";
}

// The cast drops fractions: 1500 ms reads as one second.
std::string BudgetReason(std::chrono::nanoseconds budget) {
  return "the agent did not stop within " +
         base::DurationText(std::chrono::duration_cast<std::chrono::seconds>(budget)) + " after Quit";
}

Lifecycle::Lifecycle(std::chrono::nanoseconds budget) : budget_(budget) {}

Lifecycle::~Lifecycle() { tasks_.Stop(); }

void Lifecycle::Attach(std::function<void()> cancel, std::shared_ptr<base::Signal> done) {
  bool now;
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
    done_ = std::move(done);
    // If the quit came before this call, RequestQuit found no cancel function to run, so it is run
    // here, after the lock is released.
    now = state_ == State::kStopping && cancel_;
  }
  if (now) cancel();
}

void Lifecycle::SetBudget(std::chrono::nanoseconds b) {
  std::lock_guard lock(mu_);
  budget_ = b;
}

void Lifecycle::SetMarker(std::string path) {
  std::lock_guard lock(mu_);
  marker_ = std::move(path);
}

State Lifecycle::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

int Lifecycle::Code() const {
  std::lock_guard lock(mu_);
  return code_;
}

bool Lifecycle::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Lifecycle::RequestQuit() {
  std::function<void()> cancel;
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    // A repeated request while stopping starts no second waiter; the answer turns true only once
    // the state is kExit.
    if (state_ == State::kStopping) return false;
    if (state_ == State::kExit) return true;
    state_ = State::kStopping;
    cancel = cancel_;
    done = done_;
  }
  if (OnStopping) OnStopping();
  if (cancel) cancel();
  tasks_.Go("quit waiter", [this, done](const base::Context& ctx) { wait(ctx, done); });
  return false;
}

void Lifecycle::wait(const base::Context& ctx, std::shared_ptr<base::Signal> done) {
  std::chrono::nanoseconds budget;
  {
    std::lock_guard lock(mu_);
    budget = budget_;
  }
  bool overrun = false;
  // With nothing attached there is no end to wait for, and the state goes straight to kExit.
  if (done) {
    // Whichever fires first decides; the budget's timer is the injected one
    // or a sleep on this group's context.
    auto first = std::make_shared<base::Signal>();
    auto over = std::make_shared<std::atomic<bool>>(false);
    done->OnFire([first] { first->Fire(); });
    std::shared_ptr<base::Signal> timer;
    if (After) {
      timer = After(budget);
    } else {
      timer = std::make_shared<base::Signal>();
      tasks_.Go("quit budget", [timer, budget](const base::Context& ctx) {
        if (base::Sleep(ctx, budget)) timer->Fire();
      });
    }
    timer->OnFire([first, over, done] {
      // The overrun is noted only if the server is still going when the timer fires; the second
      // look at done below favours a server that ended just after.
      if (!done->Fired()) over->store(true);
      first->Fire();
    });
    // The lifecycle going away (the process ending) ends the wait.
    if (!first->Wait(ctx)) return;
    overrun = over->load() && !done->Fired();
  }
  // The state stays kStopping on this path, so later quit requests still get false.
  if (overrun) {
    std::string marker;
    {
      std::lock_guard lock(mu_);
      code_ = 1;
      marker = marker_;
    }
    (void)WriteCrashMarker(marker, BudgetReason(budget), *Clocks);
    if (HardExit) HardExit(1);
    return;
  }
  {
    std::lock_guard lock(mu_);
    state_ = State::kExit;
  }
  if (Finish) Finish();
}

void Lifecycle::Died(const std::string& reason) {
  std::string marker;
  {
    std::lock_guard lock(mu_);
    // Once a quit has begun the agent's end is expected and belongs to the waiter, so it leaves no
    // marker here.
    if (state_ != State::kRunning) return;
    code_ = 1;
    stopped_ = true;
    marker = marker_;
    state_ = State::kExit;
  }
  (void)WriteCrashMarker(marker, reason, *Clocks);
  if (Finish) Finish();
}

}  // namespace orim::desktop
