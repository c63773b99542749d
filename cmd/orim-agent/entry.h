// The entry of the console program: signals become cancellation, the
// command line gets the console program's environment record, and the
// command's result becomes the exit status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/taskgroup.h"
#include "cli/cli.h"

namespace orim::agent {

// SignalContext watches SIGINT and SIGTERM from construction until Stop:
// the first one cancels Context(); later ones are absorbed, so the
// command can wind down. Only one may exist at a time: a second one throws
// std::logic_error. When a descriptor or the watcher thread cannot be had,
// the constructor throws std::runtime_error and changes nothing (no
// handler, no current watcher, nothing left open).
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Context() const { return ctx_; }
  // Stop restores the previous signal handling and releases the context.
  void Stop();

  // How many signals arrived so far; WaitSeen waits until n have.
  int Seen() const;
  bool WaitSeen(int n, std::chrono::milliseconds timeout) const;

  // The watcher in place, if any.
  static SignalContext* Current();

 private:
  void Watch();
  void StopWatcher();
  void CloseFds();

  base::Context ctx_;
  base::Canceller cancel_;
  int pipe_[2] = {-1, -1};
  int stop_fd_ = -1;
  bool stopped_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  int seen_ = 0;
  base::TaskGroup watcher_;  // the watcher thread; last
};

// ConsoleEnv is the console program's record: the standard streams, the
// process environment, the server's main program, the "system" layout.
cli::Env ConsoleEnv();

// IgnoreSIGPIPE makes a write to a pipe or socket whose reader is gone fail
// with EPIPE instead of ending the process. The setting is inherited by
// programs started with exec unless the starter resets it (winproc resets
// every signal to its default in the child).
void IgnoreSIGPIPE();

// Main runs one command line of the console program and returns its exit
// code. It ignores SIGPIPE for the whole process first.
int Main(int argc, char** argv, const cli::Registry& registry);
int Main(int argc, char** argv);

}  // namespace orim::agent
