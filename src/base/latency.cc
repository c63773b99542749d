#include "base/latency.h"

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

namespace orim::base {

#ifdef __linux__
namespace {

// The kernel's struct sched_attr (sched_setattr(2)); glibc has no wrapper.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;  // the fair class's slice, when non-zero
  uint64_t sched_deadline;
  uint64_t sched_period;
};

}  // namespace

bool ShortSlice() {
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // The fair class only, and the thread's nice value as it is (the call
  // sets it too).
  if (::sched_getscheduler(tid) != SCHED_OTHER) return false;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return false;
  SchedAttr a{};
  a.size = sizeof a;
  a.sched_policy = SCHED_OTHER;
  a.sched_nice = nice;
  a.sched_runtime = kShortSliceNS;
  return ::syscall(SYS_sched_setattr, tid, &a, 0) == 0;
}
#else
bool ShortSlice() { return false; }
#endif

}  // namespace orim::base
