#include "base/latency.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#endif

namespace orim::base {
namespace {

#ifdef __linux__
// The calling thread's slice as the kernel shows it; none on kernels that
// have no such figure.
std::optional<long> ThreadSlice() {
  std::ifstream f("/proc/thread-self/sched");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("se.slice", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stol(line.substr(colon + 1));
  }
  return std::nullopt;
}

// The short slice is the calling thread's alone, and its nice value stays
// what it was (the kernel's call sets both).
TEST(ShortSliceTest, ShortensOnlyTheCallersSliceAndKeepsItsNice) {
  const auto before = ThreadSlice();
  if (!before) GTEST_SKIP() << "this kernel shows no slice";
  std::optional<long> slice;
  int nice = -100;
  bool took = false;
  std::thread t([&] {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 7), 0);
    took = ShortSlice();
    slice = ThreadSlice();
    nice = ::getpriority(PRIO_PROCESS, tid);
  });
  t.join();
  if (!took) GTEST_SKIP() << "the kernel refused a slice";
  EXPECT_EQ(slice, kShortSliceNS);
  EXPECT_EQ(nice, 7);
  EXPECT_EQ(ThreadSlice(), before);
}
#endif

}  // namespace
}  // namespace orim::base
