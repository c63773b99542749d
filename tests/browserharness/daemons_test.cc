/*
 * Checks how daemons are recognized, dated and stopped by the bu- files in a data directory, and
 * how log lines tie browser tabs to tasks. Some tests only lay out files; the StopTest cases also
 * start daemons through Main and then look at which processes and files are left. Ops() holds
 * functions shared by the whole process that a test may replace, so the fixture restores them
 * after each test. The map of tab owners is cached in the process too, which is why its test
 * brings its own clock.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "browserharness/browserharness.h"
#include "fakes/clocks.h"
#include "testutil.h"

namespace orim::browserharness {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Daemons, RunTask) {
  // Only a positive number in its plain decimal form counts, so a leading zero, a sign or trailing
  // letters give no task. The largest int64_t is accepted, and one more gives nullopt and does not
  // wrap.
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  } cases[] = {{"task-12", 12},     {"task-0", std::nullopt},   {"task-007", std::nullopt},
               {"task-+5", std::nullopt}, {"task-", std::nullopt}, {"task-12a", std::nullopt},
               {"task--1", std::nullopt}, {"default", std::nullopt}, {"task-9223372036854775807", INT64_MAX},
               {"task-9223372036854775808", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(RunTask(c.name), c.want) << c.name;
}

TEST(Daemons, ListsNamesFromRuntimeFiles) {
  TempDir t;
  const std::string run = RuntimeDir(t.path);
  // Only .pid, .port and .sock files with a valid name between bu- and the suffix count. The two
  // files of task-3 give one entry, and the result is sorted.
  for (const char* f : {"bu-task-3.pid", "bu-task-3.port", "bu-default.sock", "bu-lock.spawnlock", "bu-.pid",
                        "bu-a b.pid", "notes.pid", "bu-x.mode", "bu-x.log"}) {
    WriteFile(run + "/" + f, "");
  }
  EXPECT_EQ(Daemons(t.path), (std::vector<std::string>{"default", "task-3"}));
  TempDir none;
  EXPECT_TRUE(Daemons(none.path).empty());
}

TEST(Daemons, LastUse) {
  TempDir t;
  // A name that is not valid and a name without files both give the zero time, not an error.
  EXPECT_EQ(LastUse(t.path, "a/b"), TimePoint{});
  EXPECT_EQ(LastUse(t.path, "x"), TimePoint{});
  const std::string run = RuntimeDir(t.path);
  WriteFile(run + "/bu-x.spawnlock", "");
  WriteFile(run + "/bu-x.pid", "1");
  const auto t1 = Clock::from_time_t(1700000000), t2 = Clock::from_time_t(1700000500);
  // Each pair sets the access and the modification time. The spawnlock is made 500 seconds newer
  // than the pid file, so the result shows that the latest of the runtime files counts.
  timespec a[2] = {{1700000000, 0}, {1700000000, 0}}, b[2] = {{1700000500, 0}, {1700000500, 0}};
  ::utimensat(AT_FDCWD, (run + "/bu-x.pid").c_str(), a, 0);
  ::utimensat(AT_FDCWD, (run + "/bu-x.spawnlock").c_str(), b, 0);
  EXPECT_EQ(LastUse(t.path, "x"), t2);
  MarkNameUse(t.path, "x", t1 - std::chrono::hours(1));  // older than the runtime files, and still wins
  EXPECT_EQ(LastUse(t.path, "x"), t1 - std::chrono::hours(1));
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    testing::InstallFake(dir.path);
  }
  void TearDown() override {
    // Must come before the loop: a replaced stopDaemon would keep StopName from really asking, and
    // it may hold a reference to a local variable of the test that has just ended.
    Ops() = saved_;
    for (const auto& n : Daemons(dir.path)) (void)StopName(base::Context(), dir.path, n);
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
  }
  // Starts the daemon of name through the wrapper and gives its pid.
  int StartDaemon(const std::string& name) {
    std::istringstream in;
    std::ostringstream out, err;
    std::map<std::string, std::string> vars = {{"ORIM_AGENT_BROWSER_MODE", "cdp_url"},
                                               {"ORIM_AGENT_BROWSER_CDP_URL", "http://127.0.0.1:9"},
                                               {"BU_NAME", name}};
    EXPECT_EQ(Main(base::Context(), {"--dir", dir.path, "--", "-c", "pass"}, base::MapEnv(vars), {"BU_NAME=" + name}, in,
                   out, err),
              0)
        << err.str();
    auto pid = json::ParseJSON(ReadFile(Base(name) + ".pid"));
    if (!pid || !pid->IfObj()) {
      // An ASSERT macro cannot be used in a function that returns a value, so the failure is
      // recorded and the function returns by itself.
      ADD_FAILURE() << "no pid file for " << name;
      return -1;
    }
    return std::stoi(pid->IfObj()->Get("pid")->IfNumber()->Text);
  }
  std::string Base(const std::string& name) { return RuntimeDir(dir.path) + "/bu-" + name; }
  static bool Alive(int pid) {
    // A killed daemon whose parent is gone is reaped by init; a zombie counts as ended.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The program name stands in parentheses and may itself contain one, so the search runs from
    // the end. In "12 (sleep) S" the last parenthesis is at index 9 and the state letter at 11.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  }
  int StartSleeper() {
    sleeper_ = ::fork();
    if (sleeper_ == 0) {
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    return sleeper_;
  }

  TempDir dir;
  DaemonOps saved_;
  pid_t sleeper_ = -1;
};

TEST_F(StopTest, InvalidNameAndNoFiles) {
  auto bad = StopName(base::Context(), dir.path, "a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid browser daemon name \"a b\"");
  MarkNameUse(dir.path, "idle", Clock::now());
  WriteFile(Base("idle") + ".mode", "agent_chrome");
  // Stopping a name that has no daemon is a success.
  EXPECT_TRUE(StopName(base::Context(), dir.path, "idle"));
  EXPECT_FALSE(std::filesystem::exists(Root(dir.path) + "/used/idle"));
  EXPECT_TRUE(std::filesystem::exists(Base("idle") + ".mode"));  // no runtime files: only the mark goes
}

TEST_F(StopTest, StopsARealDaemonCleanly) {
  const int pid = StartDaemon("task-9");
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Daemons(dir.path), (std::vector<std::string>{"task-9"}));
  const std::string log = TmpDir(dir.path) + "/bu-task-9.log";
  EXPECT_TRUE(std::filesystem::exists(log));
  auto r = StopName(base::Context(), dir.path, "task-9");
  EXPECT_TRUE(r) << r.error().What();
  // The log lies in TmpDir and the other files in RuntimeDir; a clean stop clears both places and
  // the use mark.
  for (const char* s : {".pid", ".sock", ".spawnlock", ".mode"}) EXPECT_FALSE(std::filesystem::exists(Base("task-9") + s)) << s;
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(Root(dir.path) + "/used/task-9"));
  EXPECT_TRUE(Daemons(dir.path).empty());
}

TEST_F(StopTest, StillRunningLeavesEverything) {
  const int pid = StartDaemon("task-5");
  WriteFile(Base("task-5") + ".mode", "agent_chrome");
  Ops().stopDaemon = [](const base::Context&, const std::string&, const std::string&) -> Result<void> {
    return Errorf("stop refused");
  };
  // Says the process is gone while it still runs. The files must stay all the same, so this answer
  // alone is not enough to clear them away.
  Ops().pidAlive = [](int) { return false; };
  auto r = StopName(base::Context(), dir.path, "task-5");
  ASSERT_FALSE(r);
  // The cause and the consequence are joined by a newline, so the refusal itself is not lost.
  EXPECT_EQ(r.error().What(), "stop refused\ndaemon task-5 is still running; its files were left alone");
  EXPECT_TRUE(std::filesystem::exists(Base("task-5") + ".sock"));
  EXPECT_TRUE(std::filesystem::exists(Base("task-5") + ".mode"));
  EXPECT_TRUE(std::filesystem::exists(Root(dir.path) + "/used/task-5"));
  EXPECT_TRUE(Alive(pid));
}

TEST_F(StopTest, ForcedEndOfAHarnessDaemon) {
  const int pid = StartDaemon("task-6");
  // Reports success without stopping anything. StopName has to notice that the daemon is still
  // there and kill it.
  Ops().stopDaemon = [](const base::Context&, const std::string&, const std::string&) -> Result<void> { return Ok(); };
  auto r = StopName(base::Context(), dir.path, "task-6");
  // An error here does not mean that the daemon survived: the process and its pid file are both
  // gone, and the error only tells that force was needed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), fmt::format("daemon task-6 did not stop cleanly: killed pid {} (its own tab stays open "
                                          "until browser-tidy closes it)",
                                          pid));
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(std::filesystem::exists(Base("task-6") + ".pid"));
}

TEST_F(StopTest, APidOfAnotherProgramIsNeverEnded) {
  const int other = StartSleeper();
  // A bare number here and a JSON object further down: with either form the process is left alive
  // and the stale file is removed.
  WriteFile(Base("task-7") + ".pid", std::to_string(other));
  auto r = StopName(base::Context(), dir.path, "task-7");
  EXPECT_TRUE(r) << r.error().What();  // the stop request finds no daemon, and nothing is killed
  EXPECT_TRUE(Alive(other));
  EXPECT_FALSE(std::filesystem::exists(Base("task-7") + ".pid"));

  WriteFile(Base("task-8") + ".pid", "{\"pid\": " + std::to_string(other) + "}");
  WriteFile(Base("task-8") + ".mode", "own_chrome");
  // The result counts ended daemons, so it is 0 even though files were cleared.
  EXPECT_EQ(StopSession(dir.path), 0);
  EXPECT_TRUE(Alive(other));
  EXPECT_FALSE(std::filesystem::exists(Base("task-8") + ".pid"));
  EXPECT_FALSE(std::filesystem::exists(Base("task-8") + ".mode"));
}

TEST_F(StopTest, NotInstalledSkipsTheStopRequest) {
  // Without this file the version no longer counts as installed, and StopName clears the files
  // without sending a stop request.
  std::filesystem::remove(VersionDir(dir.path) + "/.kelmo-browser-harness.json");
  bool asked = false;
  Ops().stopDaemon = [&](const base::Context&, const std::string&, const std::string&) -> Result<void> {
    asked = true;
    return Ok();
  };
  WriteFile(Base("gone") + ".sock", "");
  // Lies above the highest pid Linux gives out, so it names no process.
  WriteFile(Base("gone") + ".pid", "999999999");
  EXPECT_TRUE(StopName(base::Context(), dir.path, "gone"));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(std::filesystem::exists(Base("gone") + ".sock"));
}

TEST_F(StopTest, StopSessionEndsHarnessDaemonsOnly) {
  const int a = StartDaemon("task-1");
  const int b = StartDaemon("default");
  // Three pid files that must lead to no kill: this test's own process, pid 1 and text that is no
  // number. Unlike the files of the two ended daemons, these stay in place.
  WriteFile(Base("self") + ".pid", std::to_string(::getpid()));
  WriteFile(Base("init") + ".pid", "1");
  WriteFile(Base("junk") + ".pid", "junk");
  EXPECT_EQ(StopSession(dir.path), 2);
  EXPECT_FALSE(Alive(a));
  EXPECT_FALSE(Alive(b));
  EXPECT_FALSE(std::filesystem::exists(Base("task-1") + ".pid"));
  for (const char* n : {"self", "init", "junk"}) EXPECT_TRUE(std::filesystem::exists(Base(n) + ".pid")) << n;
  EXPECT_EQ(StopSession(dir.path), 0);
}

TEST(TabOwners, CacheAndWindow) {
  TempDir a, b;
  fakes::ManualClocks clocks;
  clocks.SetMono(std::chrono::steady_clock::now());  // the cache is the process's: after any real build
  const std::string id1 = "AAAABBBBCCCCDDDD", id2 = "0123456789abcdef0123456789ABCDEF";
  WriteFile(RuntimeDir(a.path) + "/bu-task-3.sock", "");
  WriteFile(RuntimeDir(a.path) + "/bu-default.sock", "");
  WriteFile(RuntimeDir(a.path) + "/bu-task-4.pid", "1");
  // The id in the second line is too short to be taken for a tab.
  WriteFile(TmpDir(a.path) + "/bu-task-3.log", "x\ncreated dedicated tab (" + id1 + ")\ncreated dedicated tab (short)\n");
  // The default daemon logs the same id as task-4, but its name carries no task number, so the tab
  // goes to 4.
  WriteFile(TmpDir(a.path) + "/bu-default.log", "created dedicated tab (" + id2 + ")\n");
  WriteFile(TmpDir(a.path) + "/bu-task-4.log", "created dedicated tab (" + id2 + ")\n");
  auto m1 = TabOwners(a.path, clocks);
  EXPECT_EQ(*m1, (TabMap{{id1, 3}, {id2, 4}}));
  // One second later the log changed, and the map has not.
  WriteFile(TmpDir(a.path) + "/bu-task-3.log", "");
  clocks.Advance(std::chrono::seconds(1));
  EXPECT_EQ(TabOwners(a.path, clocks), m1);
  // Another data directory rebuilds.
  EXPECT_TRUE(TabOwners(b.path, clocks)->empty());
  clocks.Advance(std::chrono::seconds(2));
  // The map is built anew from the emptied log, so the tab of task 3 is gone.
  EXPECT_EQ(*TabOwners(a.path, clocks), (TabMap{{id2, 4}}));
}

TEST(TabOwners, OnlyTheLast256KiBOfALogCount) {
  TempDir t;
  const std::string early = "created dedicated tab (1111111111111111)\n";
  const std::string late = "created dedicated tab (2222222222222222)\n";
  // The log has 307084 bytes, so its last 262144 begin at offset 44940. The early line ends at
  // 20522, well before that, and only the late one is seen.
  std::string log = std::string(20 * 1024, '.') + "\n" + early + std::string(300 * 1024 - 20 * 1024 - 200, '.') + "\n" + late;
  WriteFile(t / "x.log", log);
  EXPECT_EQ(dedicatedTabs(t / "x.log"), (std::vector<std::string>{"2222222222222222"}));
  // A log that does not exist gives an empty list.
  EXPECT_TRUE(dedicatedTabs(t / "none.log").empty());
}

}  // namespace
}  // namespace orim::browserharness
