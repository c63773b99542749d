// The harness's processes as tests own them: a stand-in for one harness
// daemon (a browser session), and the Chrome stand-in the harness starts in
// place of the agent's Chrome (fake-chrome/google-chrome) with its end.
//
// HarnessSession runs the interpreter of the data directory's harness venv
// (a link to python3, as in a real venv) blocked on its standard input, and
// records it in run/bu-<name>.pid the way the daemon records itself, so the
// harness's session stop counts it as one of its daemons. The test is its
// parent and reaps it; its standard input is a pipe only the test holds, so
// however the test ends, the stand-in ends with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "browserharness/browserharness.h"
#include "fakes/poll.h"

extern char** environ;

namespace orim::fakes {

// Gone: no process has this id any more, or only its exit status is left.
inline bool Gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// The folder of the Chrome stand-in: put first on PATH, it is the browser
// the harness finds.
inline std::string FakeChromeDir() { return std::string(ORIM_SOURCE_DIR) + "/tests/fakes/harness/fake-chrome"; }

// EndFakeChrome ends the Chrome stand-in of that process id, waits until it
// has ended and answers whether it is gone. A process that is not the
// stand-in is left alone (and answers false while it runs); one already
// ended counts as gone.
inline bool EndFakeChrome(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  // Checked once the pidfd holds the process, and signalled through it: a
  // process that took over the id later is never signalled.
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (cmdline.find(FakeChromeDir() + "/google-chrome") == std::string::npos) {
    ::close(fd);
    return Gone(pid);
  }
  (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return Gone(pid);
}

class HarnessSession {
 public:
  HarnessSession(const std::string& data_dir, const std::string& name) {
    namespace fs = std::filesystem;
    const std::string python = browserharness::VenvDir(data_dir) + "/bin/python3";
    std::error_code ec;
    fs::create_directories(fs::path(python).parent_path(), ec);
    if (!fs::is_symlink(python, ec)) fs::create_symlink("/usr/bin/python3", python, ec);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {python.c_str(), "-c", "import sys; sys.stdin.read()", nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, python.c_str(), &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (err != 0) {
      ::close(in[1]);
      return;
    }
    pid_ = pid;
    stdin_ = in[1];
    // posix_spawn returns once the child's exec has begun, a moment before
    // the kernel has laid out its new command line: a look at the process
    // in between sees none, and would not take it for a harness session.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    (void)Poll(
        [&] {
          std::ifstream f(cmdline, std::ios::binary);
          std::string first;
          std::getline(f, first, '\0');
          return first == python;
        },
        std::chrono::seconds(30));
    const std::string run = browserharness::RuntimeDir(data_dir);
    fs::create_directories(run, ec);
    std::ofstream(run + "/bu-" + name + ".pid") << "{\"pid\": " << pid_ << "}";
  }
  ~HarnessSession() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HarnessSession(const HarnessSession&) = delete;
  HarnessSession& operator=(const HarnessSession&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The wait status once the stand-in has ended (it is reaped then);
  // nullopt while it still runs. Never blocks.
  std::optional<int> Ended() {
    if (!status_ && pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

}  // namespace orim::fakes
