/*
 * Installs the fake harness for the tests and runs test bodies as an unprivileged user when the
 * process is root. InstallFake first accepts the hash of the fake release and then installs
 * through Ensure, so the hash must be set before the install. RunAsTestUser forks, and the child's
 * exit code carries its result back to the parent's test.
 */
#include "testutil.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>

#include "base/context.h"
#include "engine/engine.h"

namespace orim::browserharness::testing {

void AcceptFakeRelease() {
  auto sum = fileSHA(kFakeHarness + "/browser_harness/_ipc.py");
  ASSERT_TRUE(sum) << sum.error().What();
  SetAcceptedReleaseIPCSHA({*sum});
}

void InstallFake(const std::string& data_dir) {
  AcceptFakeRelease();
  Options o;
  o.DataDir = data_dir;
  o.UV = kFakeUV;
  auto r = Ensure(base::Context(), o);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(Installed(data_dir));
}

void SkipOrFail(const std::string& why) {
  if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') {
    ADD_FAILURE() << "CI must not skip the browser tests: " << why;
    return;
  }
  GTEST_SKIP() << why;
}

void RunAsTestUser(const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  passwd* pw = ::getpwnam(kTestUser);
  if (pw == nullptr) {
    SkipOrFail(std::string("running as root and the user ") + kTestUser +
               " is missing: run scripts/setup (the browser never runs as root)");
    return;
  }
  // getpwnam returns static storage that a later lookup may overwrite, so the values are copied
  // out.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string home = pw->pw_dir;
  // Text still buffered at the fork would be printed by both processes.
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The groups go first: after setuid the process no longer has the right to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      std::cerr << "cannot become " << kTestUser << "\n";
      ::_exit(3);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", kTestUser, 1);
    body();
    // _exit does not flush the streams, so the child's failure messages would be lost without
    // this.
    std::cout.flush();
    std::cerr.flush();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the test user's child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test body failed as " << kTestUser << " (see above)";
}

}  // namespace orim::browserharness::testing
