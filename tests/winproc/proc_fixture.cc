/*
 * Gives process tests a temporary folder, a second run of the current test binary and a bounded
 * wait for a process to end. The rerun's standard output comes back through a pipe, read until the
 * ids line or end of file. A pipe or start failure is not thrown but leaves the returned job null,
 * with a start error's text in seen.
 */
#include "winproc/proc_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/wait.h"
#include "fakes/poll.h"

extern char** environ;

namespace orim::winproc::testing {

Folder::Folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orim-proc-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

Folder::~Folder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

SelfRun StartSelf(const std::string& test, const std::string& var) {
  SelfRun run;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return run;
  Cmd cmd;
  cmd.Path = "/proc/self/exe";
  cmd.Args = {"--gtest_filter=" + test};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(var);
  cmd.Env = env;
  cmd.Stdout = p[1];
  Prepare(cmd);
  // The write end is closed right after the start, whether it worked or not. If this process kept
  // it open, fgets would never see end of file when the child exits without printing ids.
  auto job = Start(cmd);
  ::close(p[1]);
  if (!job) {
    ::close(p[0]);
    run.seen = job.error().What();
    return run;
  }
  run.job = *job;
  FILE* f = ::fdopen(p[0], "r");
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "ids %d %d", &run.a, &run.b) == 2) break;
    run.seen += line;
  }
  std::fclose(f);
  return run;
}

bool WaitGone(int pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process has already ended and been reaped, which counts as gone; another error
  // does not.
  if (fd < 0) return errno == ESRCH;
  auto r = base::WaitFD(base::Context(), fd, POLLIN, base::Clock::now() + fakes::Scaled(limit));
  ::close(fd);
  if (!r) return false;
  // Exited; a zombie still has a stat entry but no longer runs.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  // The command name sits in parentheses and may itself hold ')' or spaces, so the state letter is
  // found from the last ')'. In "7 (a) b) Z 1" it is two characters on, the Z.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

}  // namespace orim::winproc::testing
