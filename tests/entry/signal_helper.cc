// Runs the console entry with a hidden command "wait" that reports when it
// starts, waits for the entry's context to be cancelled, then waits until
// the entry has absorbed as many signals as standard input says, and exits
// with 7 (9 when that never happens); and with a server-only command
// "install" that only says it ran; and with a hidden command "epipe" that
// writes to a pipe whose reader is closed and says what the write gave.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "entry.h"

int main(int argc, char** argv) {
  using namespace orim;
  cli::Registry r;
  cli::Command wait;
  wait.Name = "wait";
  wait.Hidden = true;
  wait.Run = [](const base::Context& ctx, cli::Env& env, const std::vector<std::string>&) {
    env.Out() << "ready" << std::endl;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    auto err = ctx.Err();
    env.Out() << (err ? "still live" : err.error().What()) << std::endl;
    int n = 0;
    if (!(*env.Stdin >> n)) return 9;
    agent::SignalContext* sig = agent::SignalContext::Current();
    bool ok = sig != nullptr && sig->WaitSeen(n, std::chrono::seconds(20));
    env.Out() << "seen " << (sig != nullptr ? sig->Seen() : -1) << std::endl;
    return ok ? 7 : 9;
  };
  r.Register(wait);
  cli::Command install;
  install.Name = "install";
  install.ServerOnly = true;
  install.Run = [](const base::Context&, cli::Env& env, const std::vector<std::string>&) {
    env.Out() << "install ran" << std::endl;
    return 0;
  };
  r.Register(install);
  cli::Command epipe;
  epipe.Name = "epipe";
  epipe.Hidden = true;
  epipe.Run = [](const base::Context&, cli::Env& env, const std::vector<std::string>&) {
    int p[2];
    if (::pipe(p) != 0) return 9;
    ::close(p[0]);
    const ssize_t n = ::write(p[1], "x", 1);
    const int err = errno;
    ::close(p[1]);
    env.Out() << (n < 0 && err == EPIPE ? "write: EPIPE" : "write: something else") << std::endl;
    return 0;
  };
  r.Register(epipe);
  cli::RegisterVersion(r);
  return agent::Main(argc, argv, r);
}
