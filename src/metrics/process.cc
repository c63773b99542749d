// The process's own figures, read from /proc when a scrape comes: resident
// and virtual memory, open and allowed file descriptors, threads, and the
// start time. A reading that fails leaves its gauge as it stood.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/metrics.h"

namespace orim::metrics {
namespace {

struct ProcessFamilies {
  Family resident{Kind::kGauge, "process_resident_memory_bytes", "Resident memory size in bytes."};
  Family virt{Kind::kGauge, "process_virtual_memory_bytes", "Virtual memory size in bytes."};
  Family fds{Kind::kGauge, "process_open_fds", "Number of open file descriptors."};
  Family max_fds{Kind::kGauge, "process_max_fds", "Maximum number of open file descriptors."};
  Family threads{Kind::kGauge, "process_threads", "Number of threads of the process."};
  Family start{Kind::kGauge, "process_start_time_seconds", "Start time of the process since the Unix epoch in seconds."};
};

ProcessFamilies& Families() {
  static ProcessFamilies* f = new ProcessFamilies;
  return *f;
}

// The open descriptors: the entries of /proc/self/fd but the one the
// listing itself holds.
int64_t OpenFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;
}

// The process's start in Unix seconds: its start in clock ticks after boot
// (/proc/self/stat, field 22) plus the boot time (/proc/stat "btime").
int64_t StartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // After the command: state is field 3, the start time field 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return -1;
  std::ifstream all("/proc/stat");
  int64_t btime = -1;
  while (std::getline(all, line)) {
    if (line.rfind("btime ", 0) == 0) btime = std::stoll(line.substr(6));
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (btime < 0 || hz <= 0) return -1;
  return btime + static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz));
}

}  // namespace

void ReadProcess() {
  ProcessFamilies& f = Families();
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
      const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
      f.virt.Set(0, static_cast<int64_t>(size * page));
      f.resident.Set(0, static_cast<int64_t>(resident * page));
    }
    std::fclose(statm);
  }
  if (int64_t n = OpenFDs(); n >= 0) f.fds.Set(0, n);
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    f.max_fds.Set(0, static_cast<int64_t>(lim.rlim_cur));
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads.Set(0, std::stoll(line.substr(8)));
  }
  if (f.start.Value(0) == 0) {
    if (int64_t s = StartTime(); s > 0) f.start.Set(0, s);
  }
}

}  // namespace orim::metrics
