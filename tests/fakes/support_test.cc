// The shared test support: Poll and WaitFor keep their budgets and name
// what they waited for; the port helpers give ports nothing else takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fakes/clocks.h"
#include "fakes/httpserver/server.h"
#include "fakes/proc/proc.h"
#include "fakes/waitfor.h"

namespace orim::fakes {
namespace {

using namespace std::chrono_literals;

TEST(Poll, ReturnsOnceThePredicateHolds) {
  int calls = 0;
  // The predicate turns true on its third call, and the exact count below shows that Poll stops
  // calling it once it has held.
  EXPECT_TRUE(Poll([&] { return ++calls == 3; }, 10s));
  EXPECT_EQ(calls, 3);
}

TEST(Poll, GivesUpWhenTheBudgetRunsOut) {
  int calls = 0;
  EXPECT_FALSE(Poll([&] {
    ++calls;
    return false;
  }, 20ms));
  EXPECT_GT(calls, 1);  // looked again in between, and a last time at the end
}

TEST(ManualClocks, AdvanceMovesTheWallAndTheMonotonicClockTogether) {
  ManualClocks c(1000.25);
  const auto mono = c.Mono();
  c.Advance(1500ms);
  EXPECT_DOUBLE_EQ(c.UnixSeconds(), 1001.75);
  EXPECT_EQ(c.Mono() - mono, 1500ms);
  c.SetUnix(5);  // placing the wall leaves the monotonic clock
  EXPECT_EQ(c.UnixSecs(), 5);
  EXPECT_EQ(c.Mono() - mono, 1500ms);
}

TEST(ManualClocks, AWallTimeSetAsATimePointGivesItsOwnUnixSeconds) {
  ManualClocks c(base::WallTime(std::chrono::milliseconds(1767225600123)));
  c.Advance(std::chrono::hours(1));
  EXPECT_EQ(c.UnixSeconds(), base::Clocks::SecondsOf(c.Wall()));
  // The comparison is exact, and 0.1 + 0.2 as doubles is not 0.3, so a clock that rounded the sum
  // to whole ticks on the way could fail here.
  c.SetUnix(0.1);
  c.AdvanceSeconds(0.2);
  EXPECT_EQ(c.UnixSeconds(), 0.1 + 0.2);  // the double as the test would add it
}

TEST(ManualClocks, OnReadRunsForEveryReadingButNotForPeek) {
  ManualClocks c(100);
  int reads = 0;
  // The callback runs before the value is taken: from 100 it moves the clock to 101, which the
  // first reading returns. Wall and Mono bring it to 103. Advancing inside the callback must not
  // count as a reading itself, or reads would pass 3.
  c.OnRead([&] {
    ++reads;
    c.AdvanceSeconds(1);
  });
  EXPECT_EQ(c.UnixSeconds(), 101);
  (void)c.Wall();
  (void)c.Mono();
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(c.Peek(), 103);
  EXPECT_EQ(reads, 3);
}

TEST(ManualClocks, TheUnixFormsRoundDownBeforeTheEpochToo) {
  struct Case {
    double at;
    int64_t secs;
    base::Stamp stamp;
  };
  // The middle case tells flooring from truncation: -0.25 is second -1 plus 750000000 ns, while
  // cutting toward zero would give second 0.
  for (const Case& k : {Case{12.5, 12, {12, 500000000}}, Case{-0.25, -1, {-1, 750000000}}, Case{0, 0, {0, 0}}}) {
    ManualClocks c(k.at);
    EXPECT_DOUBLE_EQ(c.UnixSeconds(), k.at);
    EXPECT_EQ(c.UnixSecs(), k.secs) << k.at;
    EXPECT_EQ(c.WallStamp(), k.stamp) << k.at;
  }
}

TEST(WaitFor, FailsTheTestNamingTheWait) {
  // The expected failure is caught here and does not fail this test. The match begins after the
  // millisecond count, which varies with the time scale.
  EXPECT_NONFATAL_FAILURE((void)WaitFor([] { return false; }, 10ms, "the moon"), "for the moon in vain");
}

TEST(WaitFor, AHeldPredicateAddsNoFailure) { EXPECT_TRUE(WaitFor([] { return true; }, 10ms, "nothing")); }

TEST(WaitFor, BudgetsGrowWithTheTimeScale) {
  EXPECT_GE(TimeScale(), 1.0);
  EXPECT_EQ(Scaled(1000ms).count(), static_cast<long long>(1000 * TimeScale()));
}

// Returns 0 when the loopback port accepts a connection, else the errno of connect. The errno is
// saved before close, which may overwrite it.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = r == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST(Ports, ListenedPortIsThePortAProgramOnPortZeroWasHanded) {
  LineProc p({"/usr/bin/python3", "-c",
              "import socket, sys, time\n"
              "s = socket.socket()\n"
              "s.bind(('127.0.0.1', 0))\n"
              "s.listen()\n"
              "print('port', s.getsockname()[1], file=sys.stderr, flush=True)\n"
              "time.sleep(60)\n"},
             {"PATH=/usr/bin:/bin"});
  // The child prints only after listen, so once this line is seen the socket is listening and the
  // port can be looked up. The substr below drops the five characters of "port ".
  ASSERT_TRUE(p.WaitFor("port "));
  const std::string said = p.Lines().at(0).substr(5);
  EXPECT_EQ(std::to_string(ListenedPort(p.Pid())), said);
}

TEST(Ports, ListenedPortsAreAllThePortsAProgramListensOn) {
  LineProc p({"/usr/bin/python3", "-c",
              "import socket, sys, time\n"
              "ss = [socket.socket() for _ in range(2)]\n"
              "for s in ss: s.bind(('127.0.0.1', 0)); s.listen()\n"
              "print('ports', *sorted(s.getsockname()[1] for s in ss), file=sys.stderr, flush=True)\n"
              "time.sleep(60)\n"},
             {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(p.WaitFor("ports "));
  // The child prints its ports sorted, so the comparison below also requires ListenedPorts to give
  // them in ascending order.
  const std::vector<int> got = ListenedPorts(p.Pid(), 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ("ports " + std::to_string(got[0]) + " " + std::to_string(got[1]), p.Lines().at(0));
}

TEST(Ports, ListenedPortIsZeroForAProgramThatEndsWithoutListening) {
  LineProc p({"/usr/bin/python3", "-c", "pass"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(ListenedPort(p.Pid()), 0);
}

TEST(Ports, AReservedPortTakesAListenerWithReuseAddr) {
  const int port = ReservedPort();
  EXPECT_EQ(Connect(port), ECONNREFUSED);  // reserved, nobody listens
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // The option has to be set before bind to have an effect on it.
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
  ASSERT_EQ(::listen(fd, 4), 0);
  // Nothing calls accept: the kernel completes the handshake for a listening socket, so connect
  // succeeds from the backlog alone.
  EXPECT_EQ(Connect(port), 0);
  ::close(fd);
}

TEST(Ports, ADeadPortRefuses) {
  const DeadPort dead;
  EXPECT_EQ(Connect(dead.Port()), ECONNREFUSED);
}

}  // namespace
}  // namespace orim::fakes
