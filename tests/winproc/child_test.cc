// The child with its pipes, against real programs: lines on both outputs,
// an input read to its end, a child killed through its pidfd, a child
// whose output outlives it, an output beyond the kept cap, and ending a
// process this one did not start.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "winproc/child.h"
#include "winproc/groups.h"
#include "winproc/pidfd.h"
#include "winproc/proc_fixture.h"

namespace orim::winproc {
namespace {

Cmd Sh(const std::string& script) {
  Cmd c;
  c.Path = "/bin/sh";
  c.Args = {"-c", script};
  return c;
}

std::unique_ptr<Child> Started(Cmd cmd, const ChildOptions& opt) {
  auto c = Child::Start(std::move(cmd), opt);
  EXPECT_TRUE(c) << c.error().What();
  return c ? std::move(*c) : nullptr;
}

TEST(Child, LinesOnBothOutputs) {
  // Both forms of start: a job of its own and a recorded group.
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "job");
    auto c = Started(Sh("printf 'one\\r\\ntwo\\n' ; printf 'e1\\ne2\\nlast' >&2; printf 'three'"),
                     {.Group = group, .Argv0 = "sh"});
    ASSERT_TRUE(c);
    if (group) {
      EXPECT_TRUE(groupLive(c->Pid()));
    }
    std::mutex mu;
    std::vector<std::string> err_lines;
    c->ReadLines(Child::Out::kStderr, 1024, [&](std::string& l) {
      std::lock_guard lock(mu);
      err_lines.push_back(l);
    });
    LineReader out(c->Fd(Child::Out::kStdout), 1024);
    std::vector<std::string> out_lines;
    std::string line, err;
    while (out.Next(base::Context(), line, err) == LineReader::Status::kLine) out_lines.push_back(line);
    EXPECT_EQ(out_lines, (std::vector<std::string>{"one", "two", "three"}));
    auto st = c->Wait(base::Context());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success());
    EXPECT_TRUE(c->FinishReading());
    std::lock_guard lock(mu);
    EXPECT_EQ(err_lines, (std::vector<std::string>{"e1", "e2", "last"}));
    const int pid = c->Pid();
    c.reset();
    EXPECT_FALSE(groupLive(pid));
  }
}

TEST(Child, ALineOverTheLimitEndsTheLinesAndTheRestIsDrained) {
  // The child writes far more than a pipe holds after the long line: it
  // ends only because the reader drains it.
  auto c = Started(Sh("printf 'short\\n0123456789abcdef\\nafter\\n' >&2; head -c 1000000 /dev/zero >&2"), {});
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  c->ReadLines(Child::Out::kStderr, 8, [&](std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(c->Wait(base::Context()));
  EXPECT_TRUE(c->FinishReading());
  EXPECT_EQ(lines, std::vector<std::string>{"short"});
}

TEST(Child, TheInputIsReadToItsEnd) {
  // More than a pipe buffers, so the writes wait for room.
  std::string input;
  for (int i = 0; input.size() < 300000; ++i) input += "line " + std::to_string(i) + "\n";
  auto c = Started(Sh("cat; echo done >&2"), {.Stdin = true, .Stderr = ChildOptions::Err::kStdout});
  ASSERT_TRUE(c);
  c->Feed(input);
  c->Collect(Child::Out::kStdout);
  ASSERT_TRUE(c->Wait(base::Context()));
  EXPECT_TRUE(c->FinishReading());
  c->FinishFeeding(std::chrono::seconds(0));
  EXPECT_EQ(c->Collected(Child::Out::kStdout), input + "done\n");
  EXPECT_FALSE(c->Stdin()->Write("late"));  // the feeder closed it
}

TEST(Child, AChildThatNeverEndsIsKilledThroughItsPidfd) {
  auto c = Started(Sh("exec sleep 1000"), {.Stdin = true});
  ASSERT_TRUE(c);
  c->Collect(Child::Out::kStdout);
  // It does not end by itself: the wait gives up with its context.
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  EXPECT_FALSE(c->Wait(ctx));
  c->KillLeader();
  auto st = c->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(c->FinishReading());
  EXPECT_TRUE(testing::WaitGone(c->Pid(), std::chrono::seconds(10)));
}

TEST(Child, AChildThatEndsBeforeItsOutputDoes) {
  // The leader ends at once; a process it left holds both outputs open.
  auto c = Started(Sh("echo started; echo $$ >&2; sleep 1000 & echo $! >&2"), {.Group = true, .Argv0 = "sh"});
  ASSERT_TRUE(c);
  c->Collect(Child::Out::kStdout);
  c->Collect(Child::Out::kStderr);
  auto st = c->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  // The readers do not reach the end: they are stopped after the grace.
  EXPECT_FALSE(c->FinishReading(std::chrono::milliseconds(50)));
  EXPECT_EQ(c->Collected(Child::Out::kStdout), "started\n");
  const std::string ids = c->Collected(Child::Out::kStderr);
  const int left = std::stoi(ids.substr(ids.find('\n') + 1));
  ASSERT_GT(left, 1);
  // Letting go of the child ends what is left of its tree.
  c.reset();
  EXPECT_TRUE(testing::WaitGone(left, std::chrono::seconds(10)));
}

TEST(Child, AnOutputBeyondTheCapIsKeptToTheCapAndReadToItsEnd) {
  auto c = Started(Sh("head -c 2000000 /dev/zero | tr '\\0' x; echo tail"), {.Stderr = ChildOptions::Err::kNull});
  ASSERT_TRUE(c);
  c->Collect(Child::Out::kStdout, 1000);
  auto st = c->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_TRUE(c->FinishReading());
  EXPECT_EQ(c->Collected(Child::Out::kStdout), std::string(1000, 'x'));
}

TEST(Child, DetachLeavesTheTreeRunning) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "job");
    auto c = Started(Sh("exec sleep 1000"), {.Group = group, .Argv0 = "sleep"});
    ASSERT_TRUE(c);
    const int pid = c->Pid();
    c->Detach();
    EXPECT_FALSE(groupLive(pid));
    c.reset();
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_TRUE(EndPid(pid, [] { return true; }, SIGKILL, std::chrono::seconds(10)));
  }
}

// The pipes this process holds (the reaper's pidfds come and go by
// themselves).
size_t OpenPipes() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:") ? 1 : 0;
  }
  return n;
}

TEST(Child, StartFailuresComeBackAndLeaveNoPipes) {
  Cmd c;
  c.Path = "/nonexistent/program";
  const size_t before = OpenPipes();
  auto started = Child::Start(c, {.Stdin = true});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().What().find("/nonexistent/program"), std::string::npos) << started.error().What();
  EXPECT_EQ(OpenPipes(), before);
}

TEST(StdinWriter, AWriteToAFullPipeEndsWithItsContext) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  StdinWriter w(p[1]);
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  // Nobody reads: the write fills the pipe, then gives up waiting for room
  // since its context has ended.
  EXPECT_FALSE(w.Write(std::string(1 << 20, 'x'), ctx));
  w.Close();
  EXPECT_FALSE(w.Write("after close"));
  ::close(p[0]);
}

TEST(EndPid, TheCheckDecidesAndTheSecondSignalFollowsTheFirst) {
  // A process that ignores SIGTERM: only the SIGKILL after the wait ends it.
  auto c = Started(Sh("trap '' TERM; echo ready; while :; do sleep 1; done"), {});
  ASSERT_TRUE(c);
  LineReader out(c->Fd(Child::Out::kStdout), 64);
  std::string line, err;
  ASSERT_EQ(out.Next(base::Context(), line, err), LineReader::Status::kLine);
  EXPECT_FALSE(EndPid(c->Pid(), [] { return false; }, SIGKILL, std::chrono::milliseconds(0)));
  EXPECT_EQ(::kill(c->Pid(), 0), 0);
  EXPECT_TRUE(EndPid(c->Pid(), [] { return true; }, SIGTERM, std::chrono::milliseconds(100), SIGKILL));
  auto st = c->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(EndPid(1, [] { return true; }, SIGKILL, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace orim::winproc
