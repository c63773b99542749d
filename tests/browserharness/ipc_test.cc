// The reviewed IPC module, as embedded, run under python3.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "browserharness/browserharness.h"
#include "engine/engine.h"
#include "testutil.h"

namespace orim::browserharness {
namespace {

// The length check makes sure the reviewed value is a full 64-digit hash.
TEST(IPCModule, EmbeddedReplacementIsTheReviewedOne) {
  EXPECT_EQ(engine::SHA256Hex(kIPCReplacement), ReviewedIPCSHA());
  EXPECT_EQ(ReviewedIPCSHA().size(), 64u);
}

TEST(IPCModule, PurePartsUnderPython) {
  testing::TempDir t;
  testing::WriteFile(t / "_ipc.py", std::string(kIPCReplacement));
  // Standard error is folded into the pipe, so a Python traceback ends up in the failure message.
  const std::string cmd = "/usr/bin/python3 " + std::string(ORIM_SOURCE_DIR) + "/tests/browserharness/ipc_test.py " +
                          (t / "_ipc.py") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns a wait status, not an exit code, so the exit code counts only once WIFEXITED
  // holds.
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

}  // namespace
}  // namespace orim::browserharness
