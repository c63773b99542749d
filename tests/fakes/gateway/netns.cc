// Linked into a test program of the real engine: before any test runs, the
// pinned engine is installed (that may need the package registry), then the
// program moves into a network namespace of its own with only the loopback
// interface up, where unshare is permitted. The fakes, the servers and every
// engine the tests start live there, so any request that is not for the
// loopback address fails instead of leaving the machine.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "fakes/gateway/gateway.h"

namespace orim::testing {
namespace {

const char* Program() { return program_invocation_short_name; }

bool LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

class LoopbackOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)SharedRealEngine();  // install while the network is still there
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "%s: no network namespace (%s); running in the host's network\n",
                   Program(), std::strerror(errno));
      return;
    }
    if (!LoopbackUp()) {
      std::fprintf(stderr, "%s: cannot bring up lo in the new namespace: %s\n", Program(),
                   std::strerror(errno));
      return;
    }
    InLoopbackNamespace() = true;
  }
};

[[maybe_unused]] ::testing::Environment* const kLoopbackOnly =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

}  // namespace
}  // namespace orim::testing
