// Helpers of the end-to-end benchmarks: temporary folders, child programs
// with a chosen environment, a bare loopback HTTP probe, percentiles and the
// resident size of a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orim::e2ebench {

// CLOCK_MONOTONIC in nanoseconds (the clock the fake engine stamps with).
int64_t MonoNS();

// A fresh private folder under $TMPDIR (or /tmp); removed by the caller.
std::string TempDir(const std::string& prefix);
void RemoveAll(const std::string& dir);

// "load average 1.20 0.90 0.70 on 15 cores": the machine's load, printed
// beside the figures (other work on the machine moves every latency).
std::string LoadLine();

// A free TCP port on 127.0.0.1 (bound and released again).
int FreePort();

// The serve environment of the black-box tests: a private home, the data
// folder, no engine or bundle install, no config file.
std::vector<std::string> ServeEnv(const std::string& dir, const std::string& data);

// One child program. stdout and stderr go to `log` ("" → /dev/null); with
// keep_stdin the child's stdin is a pipe held open by this side.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  // The exit code (128 + signal), waiting for it.
  int Wait();
  void Signal(int sig) const;
};
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log = "",
            bool keep_stdin = false);

// GET path on 127.0.0.1:port with a fresh connection; the status code, or
// -1 when nothing accepts the connection (or it ends before a status line).
int HTTPStatus(int port, const std::string& path);

// User plus system CPU time a process has used so far, in milliseconds.
double CPUms(pid_t pid);

// The p-th percentile (0..100) of the values, nearest rank; 0 when empty.
double Percentile(std::vector<double> v, double p);

// A number field of /proc/<pid>/<file> ("status": "VmRSS", "Threads";
// "smaps_rollup": "Pss"; sizes in KiB), or -1.
long ProcField(pid_t pid, const std::string& file, const std::string& name);

}  // namespace orim::e2ebench
