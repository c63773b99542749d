/*
 * Keeps a program running by starting it again after each exit, with a pause between. The loop
 * thread alone starts and reaps children; other threads read its results under the mutex. An ended
 * child's lines move to a collected list, so Lines spans all runs. Stop sets the flag, signals the
 * child and joins the loop.
 */
#include "fakes/supervisor/supervisor.h"

#include <signal.h>

#include <algorithm>

#include "fakes/poll.h"

namespace orim::fakes {

Supervisor::Supervisor(std::vector<std::string> argv, std::vector<std::string> env, std::chrono::milliseconds delay)
    : argv_(std::move(argv)), env_(std::move(env)), delay_(delay) {
  loop_ = std::thread([this] { Loop(); });
}

Supervisor::~Supervisor() {
  Stop();
  if (loop_.joinable()) loop_.join();
}

void Supervisor::Loop() {
  for (;;) {
    std::shared_ptr<LineProc> p;
    {
      std::lock_guard lock(mu_);
      // Checking the flag and publishing the child under one lock means Stop either prevents a
      // start or finds the child to signal.
      if (stopping_) return;
      live_ = std::make_shared<LineProc>(argv_, env_);
      p = live_;
      ++starts_;
    }
    cv_.notify_all();
    // The lock is free during this wait, so Lines and Stop can reach the running child.
    const int code = p->Wait();
    std::unique_lock lock(mu_);
    codes_.push_back(code);
    for (auto& l : p->Lines()) ended_lines_.push_back(std::move(l));
    // Dropping the child in the same locked section that saves its lines keeps Lines from
    // reporting them twice.
    live_.reset();
    cv_.notify_all();
    // Stop cuts the restart pause short.
    cv_.wait_for(lock, delay_, [this] { return stopping_; });
  }
}

int Supervisor::Starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<int> Supervisor::Codes() {
  std::lock_guard lock(mu_);
  return codes_;
}

std::vector<std::string> Supervisor::Lines() {
  std::shared_ptr<LineProc> live;
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    out = ended_lines_;
    live = live_;
  }
  if (live) {
    for (auto& l : live->Lines()) out.push_back(std::move(l));
  }
  return out;
}

bool Supervisor::WaitFor(const std::string& part, std::chrono::seconds limit) {
  // New lines signal the child's own condition variable, not this one, so they are polled for.
  return Poll([&] {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }, limit);
}

bool Supervisor::WaitStarts(int n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, Scaled(limit), [&] { return starts_ >= n; });
}

void Supervisor::Stop() {
  std::shared_ptr<LineProc> live;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    live = live_;
  }
  cv_.notify_all();
  if (live) live->Signal(SIGTERM);
  // Lasts until the child has ended; a repeated Stop finds nothing to join.
  if (loop_.joinable() && std::this_thread::get_id() != loop_.get_id()) loop_.join();
}

}  // namespace orim::fakes
