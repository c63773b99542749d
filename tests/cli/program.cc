/*
 * Starts a program with fork and execve, then collects its two output streams on a background
 * thread while the test writes input, waits for text or sends signals. Read fills outbuf_ and
 * errbuf_ under mu_ and wakes WaitText through cv_; when both streams have ended it sets ended_,
 * so a waiter need not sit out its full minute. Wait reaps the process and then joins the reader,
 * so Out and Err called after it return the complete output. RunProgram chains these steps for a
 * one-shot run.
 */
#include "cli/program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orim::cli::testing {

std::string Program() { return std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent"; }
std::string ProgramE2E() { return std::string(ORIM_BINARY_DIR) + "/tests/e2e/orim-agent-e2e"; }

Child::Child(const std::vector<std::string>& argv, const ProgramOptions& o) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that ends before reading its input
  int in[2] = {-1, -1}, out[2], err[2];
  if (o.tty) {
    in[1] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (in[1] < 0 || ::grantpt(in[1]) != 0 || ::unlockpt(in[1]) != 0) std::abort();
    const char* name = ::ptsname(in[1]);
    in[0] = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A second slave descriptor stays with the test, because in[0] is closed in the parent after
    // the fork and Terminal() still needs one.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (in[0] < 0 || slave_ < 0) std::abort();
  } else if (::pipe2(in, O_CLOEXEC) != 0) {
    std::abort();
  }
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  // Both pointer arrays are built before the fork: allocating in the child could deadlock on a
  // heap lock that another thread held at that moment.
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : o.env) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (o.tty) ::setsid();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (o.uid != 0) {
      // Groups and gid go first, since after setuid to an ordinary user the process may no longer
      // change them. The uid number serves as the gid too.
      if (::setgroups(0, nullptr) != 0 || ::setgid(o.uid) != 0 || ::setuid(o.uid) != 0) ::_exit(127);
    }
    ::execve(args[0], args.data(), envs.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Started last, because Read takes out_ and err_ as they are at that point.
  reader_ = std::thread([this] { Read(); });
}

Child::~Child() {
  if (code_ < 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (reader_.joinable()) reader_.join();
  if (in_ >= 0) ::close(in_);
  if (slave_ >= 0) ::close(slave_);
}

void Child::Read() {
  char buf[8192];
  int open = 2;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream stays quiet while the other is
        // still read.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? outbuf_ : errbuf_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void Child::Write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Other errors, such as EPIPE from a program that has already ended, drop the rest of the
      // data silently.
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Child::WaitText(const std::string& part, bool err) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
    return (err ? errbuf_ : outbuf_).find(part) != std::string::npos || ended_;
  }) && (err ? errbuf_ : outbuf_).find(part) != std::string::npos;
}

bool Child::WaitOut(const std::string& part) { return WaitText(part, false); }
bool Child::WaitErr(const std::string& part) { return WaitText(part, true); }

std::string Child::Out() {
  std::lock_guard lock(mu_);
  return outbuf_;
}
std::string Child::Err() {
  std::lock_guard lock(mu_);
  return errbuf_;
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

int Child::Wait() {
  // The pid can be reaped only once, so later calls answer from the stored code.
  if (code_ >= 0) return code_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by SIGKILL (9) gives 128 + 9 = 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (slave_ < 0) CloseInput();  // a terminal stays open for its settings
  if (reader_.joinable()) reader_.join();
  return code_;
}

Ran RunProgram(const std::vector<std::string>& argv, const ProgramOptions& o, const std::string& input) {
  Child c(argv, o);
  std::thread writer([&] {
    c.Write(input);
    c.CloseInput();
  });
  writer.join();
  Ran r;
  r.code = c.Wait();
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

}  // namespace orim::cli::testing
