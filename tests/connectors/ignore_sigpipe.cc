// The programs ignore SIGPIPE at start (their entry does it first), so a
// write to a stdio server that has already exited fails with EPIPE instead
// of ending the process. The test program runs the probe the same way.
#include <signal.h>

namespace {

const bool kIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
