/*
 * Checks that Guarded turns an exception escaping the function into a false result and one log
 * line that starts with the given name.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orim::base {
namespace {

TEST(GuardedTest, AnEscapingExceptionIsLoggedNotFatal) {
  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  bool ok = true;
  std::thread t([&] { ok = Guarded("retention loop", log, [] { throw std::invalid_argument("bad period"); }); });
  // The join must come first: the thread writes ok and lines without a lock.
  t.join();
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "retention loop: unexpected exception: bad period");

  // An int has no what(), so the line ends without a detail.
  EXPECT_FALSE(Guarded("x", log, [] { throw 7; }));
  EXPECT_EQ(lines.back(), "x: unexpected exception");
  int ran = 0;
  EXPECT_TRUE(Guarded("y", log, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace orim::base
