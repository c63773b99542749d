/*
 * Turns SIGINT and SIGTERM into cancellation of a context and runs one command line under it. The
 * handler writes a byte to a pipe; a watcher thread polls that pipe, counts the bytes and cancels
 * the context, so no lock is taken inside the handler. Stop puts the old handlers back, ends the
 * watcher through an eventfd and closes the descriptors. Main ignores SIGPIPE and copies the
 * environment names before it creates the signal context, and stops that context once the command
 * has returned and the streams are flushed.
 */
#include "entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <stdexcept>

#include "base/syserr.h"
#include "base/wait.h"
#include "config/config.h"

namespace orim::agent {

namespace {

std::atomic<int> g_signal_pipe{-1};
std::atomic<SignalContext*> g_current{nullptr};
struct sigaction g_old_int;
struct sigaction g_old_term;

// Runs as a signal handler, so it keeps to async-signal-safe work: an atomic load and write. errno
// is put back because the interrupted code may be about to read it.
extern "C" void OnSignal(int) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const char b = 1;
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext() {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
  // Every resource first: the global and the handlers are set only once
  // nothing can fail any more, so a failure leaves no trace behind.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("signal pipe: " + base::ErrnoText(errno));
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    const int err = errno;
    // The destructor does not run when the constructor throws, so each failure path closes the
    // descriptors itself. errno is saved first because close can change it.
    CloseFds();
    throw std::runtime_error("signal stop event: " + base::ErrnoText(err));
  }
  if (!watcher_.Go("signal watcher", [this](const base::Context&) { Watch(); })) {
    CloseFds();
    throw std::runtime_error("signal watcher: cannot start a thread");
  }
  SignalContext* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this)) {
    StopWatcher();
    CloseFds();
    throw std::logic_error("a signal watcher is already installed");
  }
  // The pipe is published before the handlers go in, so the first signal already has somewhere to
  // write.
  g_signal_pipe.store(pipe_[1]);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
}

void SignalContext::StopWatcher() {
  const uint64_t one = 1;
  ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
  (void)ignored;
  watcher_.Join();
}

void SignalContext::CloseFds() {
  for (int* fd : {&pipe_[0], &pipe_[1], &stop_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

SignalContext::~SignalContext() { Stop(); }

void SignalContext::Watch() {
  pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is drained before the stop event is looked at, so signals written before Stop are
    // still counted.
    if (fds[0].revents & POLLIN) {
      char buf[64];
      ssize_t got;
      int count = 0;
      while ((got = ::read(pipe_[0], buf, sizeof buf)) > 0) count += static_cast<int>(got);
      if (count > 0) {
        {
          std::lock_guard lock(mu_);
          seen_ += count;
        }
        // The first request cancels; the rest change nothing.
        cancel_.Cancel();
        cv_.notify_all();
      }
    }
    if (fds[1].revents & POLLIN) return;
  }
}

void SignalContext::Stop() {
  // Main calls Stop and the destructor calls it again; the flag makes the second call do nothing.
  if (stopped_) return;
  stopped_ = true;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  // The old handlers are back and the pipe is unpublished before the descriptors are closed, so a
  // later signal is not written to a closed or reused number.
  g_signal_pipe.store(-1);
  StopWatcher();
  CloseFds();
  cancel_.Cancel();  // releases the context
  g_current.store(nullptr);
}

int SignalContext::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool SignalContext::WaitSeen(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, base::Context(), [&] { return seen_ >= n; }, base::Clock::now() + timeout);
}

SignalContext* SignalContext::Current() { return g_current.load(); }

cli::Env ConsoleEnv() {
  cli::Env env;
  env.Stdin = &std::cin;
  env.StdinFD = 0;
  env.Stdout = &std::cout;
  env.Stderr = &std::cerr;
  env.LookupEnv = base::ProcessEnv;
  env.ServerMain = true;
  env.Layout = paths::kSystem;
  env.NoTCP = false;
  return env;
}

void IgnoreSIGPIPE() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

int Main(int argc, char** argv, const cli::Registry& registry) {
  // A write to a pipe whose reader has gone (an engine that died, a client
  // that hung up) fails with EPIPE instead of ending the server.
  IgnoreSIGPIPE();
  // Child processes see the current names of variables that only exist
  // under the earlier release's names.
  config::CopyLegacyEnv();
  SignalContext signals;
  cli::Env env = ConsoleEnv();
  // Drops the program name; an argc of 0 gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = cli::Run(signals.Context(), env, args, registry);
  std::cout.flush();
  std::cerr.flush();
  signals.Stop();
  return code;
}

int Main(int argc, char** argv) { return Main(argc, argv, cli::Commands()); }

}  // namespace orim::agent
