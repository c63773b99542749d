/*
 * Checks tables of C functions looked up by name in a shared library: a good table works and is
 * shared between calls, and a failure names the library or function that was not found.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Declared so that a table may name it; no library defines it.
extern "C" int orim_no_such_function();

namespace orim::base {
namespace {

// A table over the C library, which every process has.
#define LIBC_FUNCTIONS(X) X(strlen) X(strcmp)
// One list drives both the members and their binding, so a function added to the list gets both.
struct LibC {
  LIBC_FUNCTIONS(ORIM_DYNLIB_MEMBER)
};
Result<void> BindLibC(const DynLib& h, LibC& lib) {
  LIBC_FUNCTIONS(ORIM_DYNLIB_BIND)
  return Ok();
}
// strlen can be found, so the failure must come from the second name.
#define LIBC_MISSING(X) X(strlen) X(orim_no_such_function)
struct LibCMissing {
  LIBC_MISSING(ORIM_DYNLIB_MEMBER)
};
Result<void> BindMissing(const DynLib& h, LibCMissing& lib) {
  LIBC_MISSING(ORIM_DYNLIB_BIND)
  return Ok();
}

TEST(DynLibTest, TablesOpenOnceAndErrorsNameWhatIsMissing) {
  auto once = OnceDynTable<LibC>("libc.so.6", "C", BindLibC);
  ASSERT_TRUE(once) << once.error().What();
  EXPECT_EQ((*once)->strlen("four"), 4u);
  EXPECT_EQ((*once)->strcmp("a", "a"), 0);
  // Compares the tables' identity: the second call must hand back the first table.
  EXPECT_EQ(*once, *OnceDynTable<LibC>("libc.so.6", "C", BindLibC));

  auto absent = OpenDynTable<LibC>("liborim-not-here.so.1", "test", BindLibC);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().What().find("the test library liborim-not-here.so.1 cannot be loaded"), std::string::npos)
      << absent.error().What();

  auto short_of_one = OpenDynTable<LibCMissing>("libc.so.6", "C", BindMissing);
  ASSERT_FALSE(short_of_one);
  EXPECT_NE(short_of_one.error().What().find("libc.so.6 has no function orim_no_such_function"), std::string::npos)
      << short_of_one.error().What();
}

}  // namespace
}  // namespace orim::base
