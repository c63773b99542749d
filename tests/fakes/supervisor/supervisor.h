// A restart loop like a service manager's "restart always": starts the
// program, and again a moment after each time it ends, until stopped;
// counts the starts and keeps every run's exit code and standard error.
//
// Test helper tests/fakes/supervisor: Supervisor (Starts, Codes, Lines, WaitFor, WaitStarts, Stop); on
// tests/fakes/proc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/proc/proc.h"

namespace orim::fakes {

class Supervisor {
 public:
  Supervisor(std::vector<std::string> argv, std::vector<std::string> env,
             std::chrono::milliseconds delay = std::chrono::milliseconds(300));
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  int Starts();
  // The exit codes of the runs that ended, in order.
  std::vector<int> Codes();
  // Every run's standard error lines, in order (the live run's so far).
  std::vector<std::string> Lines();
  // Waits until a line of any run contains `part`.
  bool WaitFor(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60));
  bool WaitStarts(int n, std::chrono::seconds limit = std::chrono::seconds(60));
  // Ends the live run with SIGTERM and starts no more.
  void Stop();

 private:
  void Loop();

  std::vector<std::string> argv_, env_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int starts_ = 0;
  std::vector<int> codes_;
  std::vector<std::string> ended_lines_;
  std::shared_ptr<LineProc> live_;
  std::thread loop_;
};

}  // namespace orim::fakes
