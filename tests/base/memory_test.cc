/*
 * Checks that DropStartupPages lowers the resident size of the program's code, as /proc/self/smaps
 * reports it, while written data keeps its values and read-only data can still be read.
 */
#include "base/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace orim::base {
namespace {

// Written before the drop: the data segment is writable and keeps it.
int g_written = 1;
const char kText[] = "read-only data of the program";

// Resident kB of the program's executable mapping.
long ResidentCodeKB() {
  char exe[4096];
  // readlink adds no terminating zero, so one byte is kept free for it.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return -1;
  long kb = -1;
  bool in = false;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    uintptr_t lo = 0, hi = 0;
    // A line with an address range opens a mapping, and the lines up to the next range describe
    // it; in carries the match over to its Rss line.
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &lo, &hi) == 2) {
      const std::string l(line);
      in = l.find(" r-xp ") != std::string::npos && l.find(exe) != std::string::npos;
      continue;
    }
    long v = 0;
    // kb stays -1 until a matching mapping is seen, which tells "not found" from 0 kB.
    if (in && std::sscanf(line, "Rss: %ld kB", &v) == 1) kb = (kb < 0 ? 0 : kb) + v;
  }
  std::fclose(f);
  return kb;
}

TEST(MemoryTest, DropStartupPagesUnmapsCodeAndKeepsWhatWasWritten) {
  g_written = 42;
  static int bss_value;
  bss_value = 7;
  std::string heap(1 << 16, 'h');
  const long before = ResidentCodeKB();
  ASSERT_GT(before, 0);

  const size_t dropped = DropStartupPages();
  // Measured right after the drop, because code that runs is paged in again and counts as
  // resident.
  const long after = ResidentCodeKB();

  EXPECT_GT(dropped, 0u);
  EXPECT_LT(after, before);
  EXPECT_EQ(g_written, 42);
  EXPECT_EQ(bss_value, 7);
  EXPECT_EQ(heap, std::string(1 << 16, 'h'));
  EXPECT_STREQ(kText, "read-only data of the program");
  // The code still runs, twice over.
  EXPECT_GT(DropStartupPages(), 0u);
  EXPECT_EQ(std::string("a") + "b", "ab");
}

}  // namespace
}  // namespace orim::base
