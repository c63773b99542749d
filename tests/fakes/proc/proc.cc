/*
 * Spawns a child with a pipe as its standard error and a reader thread that cuts the bytes into
 * lines. The reader appends to the lines under the mutex and signals each change, which WaitFor
 * sleeps on. Wait reaps the child and joins the reader; the destructor kills a child not yet
 * reaped and goes the same way. A negative exit code means that nothing has been reaped.
 */
#include "fakes/proc/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/poll.h"

namespace orim::fakes {

LineProc::LineProc(const std::vector<std::string>& argv_in, const std::vector<std::string>& env) {
  int err[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 2 loses the
  // flag and survives the exec.
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // posix_spawn wants mutable char pointers ending in a null, so the strings are copied and must
  // outlive the call.
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envc = env;
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envc) e.push_back(s.data());
  e.push_back(nullptr);
  if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  // Since the parent's write end is closed, the reader sees the end of output once no process
  // holds the other copies.
  fd_ = err[0];
  reader_ = std::thread([this] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // One chunk may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for
      // the next read.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    // Output that ends without a newline still counts as a line.
    if (!buf.empty()) lines_.push_back(buf);
    eof_ = true;
    cv_.notify_all();
  });
}

LineProc::~LineProc() {
  // After a reap the pid may belong to another process, so it is signalled only while no code is
  // stored.
  if (pid_ > 0 && code_ < 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool LineProc::Has(const std::string& part) {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

bool LineProc::WaitFor(const std::string& part, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  auto seen = [&] {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };
  cv_.wait_for(lock, Scaled(limit), [&] { return seen() || eof_; });
  // The wait also ends at end of output or on timeout, so the lines decide the result.
  return seen();
}

std::vector<std::string> LineProc::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void LineProc::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int LineProc::Wait() {
  if (code_ >= 0 || pid_ <= 0) return code_;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // A child killed by SIGKILL (9) gives 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Joining the reader makes Lines complete once Wait has returned.
  if (reader_.joinable()) reader_.join();
  return code_;
}

bool LineProc::EndsWithin(std::chrono::milliseconds limit) {
  if (code_ >= 0 || pid_ <= 0) return true;
  // A pidfd becomes readable when the process ends, without reaping it.
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // When no pidfd can be had, the answer is the same as for a program still running.
  if (pfd < 0) return false;
  pollfd p{pfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  ::close(pfd);
  return n > 0;
}

}  // namespace orim::fakes
