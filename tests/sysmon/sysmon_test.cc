/*
 * Checks system monitoring from the bottom up: the rounding and summing helpers, the Monitor on a
 * fake reader and a set clock, the proc reader on made-up files, and last the real machine. Points
 * reach the Monitor through Record() or through Run() on each tick. They fill a recent history
 * and, twelve at a time, a history of minute averages; Snapshot returns one of the two together
 * with the current readings.
 */
#include "sysmon/sysmon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "base/ticker.h"
#include "fakes/clocks.h"
#include "fakes/ticker.h"

namespace orim::sysmon {
namespace {

// A reader answering what the test sets; counts processor readings.
class FakeReader : public Reader {
 public:
  // Guards the answers that change while Run() samples on its own thread. Tests without that
  // thread set the fields directly.
  std::mutex mu;
  std::vector<double> cpu{50.0};  // successive answers; the last repeats
  size_t cpu_calls = 0;
  std::optional<MemReading> mem = MemReading{1000, 250};
  std::optional<SwapReading> swap = SwapReading{0, 0};
  std::map<std::string, DiskReading> disks{{"/", {100, 40, 60}}};
  std::set<std::string> existing{"/"};
  bool throw_on_memory = false;

  std::optional<double> CPUPercent() override {
    std::lock_guard lock(mu);
    // min keeps the index on the last answer, so cpu must hold at least one value. cpu_calls is
    // not reset when a test replaces cpu, but a list of one value still answers with it.
    size_t i = std::min(cpu_calls, cpu.size() - 1);
    ++cpu_calls;
    if (std::isnan(cpu[i])) return std::nullopt;
    return cpu[i];
  }
  std::optional<int> LogicalCores() override { return 8; }
  std::optional<int> PhysicalCores() override { return 0; }
  std::optional<std::array<double, 3>> Load() override { return std::array<double, 3>{0.5, 0.25, 1.0}; }
  std::optional<MemReading> Memory() override {
    std::lock_guard lock(mu);
    if (throw_on_memory) throw std::runtime_error("reader broke");
    return mem;
  }
  std::optional<SwapReading> Swap() override { return swap; }
  std::optional<DiskReading> Disk(const std::string& path) override {
    std::lock_guard lock(mu);
    auto it = disks.find(path);
    if (it == disks.end()) return std::nullopt;
    return it->second;
  }
  std::optional<double> BootTime() override { return std::nullopt; }
  bool Exists(const std::string& path) override { return existing.count(path) > 0; }
};

Point P(double ts, std::optional<double> cpu, std::optional<double> mem = 1.0, std::optional<double> disk = 2.0) {
  return Point{ts, cpu, mem, disk};
}

std::string JSON(const json::Obj& o) { return *json::Marshal(o); }

TEST(Round1Test, Table) {
  struct Case {
    double in;
    double want;
  } cases[] = {
      {12.34, 12.3}, {0.25, 0.2}, {0.35, 0.3}, {99.95, 100.0}, {0.05, 0.1},
      {-0.05, -0.1}, {15.8333333, 15.8}, {0, 0},  {1e300, 1e300},
  };
  // Rounding goes by the exact value of the double: 0.25 is a true tie and goes to the even 0.2,
  // 0.35 lies just below its tie and gives 0.3, 0.05 lies just above and gives 0.1. Computing
  // round(x * 10) / 10 would give 0.4 for 0.35, because the product is rounded to 3.5.
  for (const auto& c : cases) EXPECT_EQ(Round1(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isnan(Round1(std::nan(""))));
  EXPECT_EQ(Round1(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Round1(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
}

TEST(PySumTest, CompensatesLikePython) {
  // sum([0.1] * 10) is 0.9999999999999999; math.fsum-like compensation
  // gives 1.0, as Python's sum of floats does.
  EXPECT_EQ(PySum(std::vector<double>(10, 0.1)), 1.0);
  // Plain addition loses the 1 next to 1e100 and ends at 0.
  EXPECT_EQ(PySum({1e100, 1.0, -1e100}), 1.0);
  EXPECT_EQ(PySum({}), 0.0);
}

class MonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeReader> rd = std::make_shared<FakeReader>();
  fakes::ManualClocks clocks{base::WallTime(std::chrono::milliseconds(1767225600123))};
  // The monitor holds a plain pointer to clocks, so it must not outlive the fixture.
  std::unique_ptr<Monitor> NewMonitor(const std::vector<std::string>& folders = {}) {
    auto m = std::make_unique<Monitor>(rd, folders);
    m->Clocks = &clocks;
    return m;
  }
};

// The root comes first even when nothing exists, missing and empty names are dropped, and
// duplicates stay.
TEST_F(MonitorTest, ConfigureKeepsExistingFoldersAndDuplicates) {
  rd->existing = {"/", "/home/a", "/data"};
  EXPECT_EQ(NewMonitor({"/missing", "/also-missing"})->Paths(), (std::vector<std::string>{"/"}));
  EXPECT_EQ(NewMonitor({"/home/a", "/home/a"})->Paths(), (std::vector<std::string>{"/", "/home/a", "/home/a"}));
  EXPECT_EQ(NewMonitor({"", "/data", "/x"})->Paths(), (std::vector<std::string>{"/", "/data"}));
  rd->existing.clear();  // even "/" failing its query leaves "/"
  auto m = NewMonitor({"/home/a"});
  EXPECT_EQ(m->Paths(), (std::vector<std::string>{"/"}));
}

TEST_F(MonitorTest, SampleReadsEachMember) {
  rd->cpu = {12.34};
  auto m = NewMonitor();
  Point p = m->Sample();
  // The clock stands at .123 seconds and a sample rounds its time to a tenth; a snapshot keeps the
  // milliseconds.
  EXPECT_EQ(p.TS, 1767225600.1);
  EXPECT_EQ(p.CPU, 12.3);
  EXPECT_EQ(p.Mem, 75.0);
  EXPECT_EQ(p.Disk, 40.0);

  // Failed readings: cpu and mem 0, disk absent.
  rd->cpu = {std::nan("")};
  rd->mem.reset();
  rd->disks.clear();
  p = m->Sample();
  EXPECT_EQ(p.CPU, 0.0);
  EXPECT_EQ(p.Mem, 0.0);
  EXPECT_EQ(p.Disk, std::nullopt);
  EXPECT_EQ(JSON(p.ToJSON()), R"({"ts":1767225600.1,"cpu":0,"mem":0,"disk":null})");

  // Available above total, and no used or free space: 0.
  rd->mem = MemReading{100, 200};
  rd->disks["/"] = {0, 0, 0};
  // Used memory would be 100 - 200, so it has to stop at 0, and a disk with no space at all must
  // not lead to a division by zero.
  p = m->Sample();
  EXPECT_EQ(p.Mem, 0.0);
  EXPECT_EQ(p.Disk, 0.0);
}

TEST_F(MonitorTest, MinuteAverage) {
  auto m = NewMonitor();
  std::vector<double> cpus = {33.3, 33.3, 33.4};
  // The twelve values add up to 100 + 9 * 10 = 190, and 190 / 12 = 15.83 rounds to 15.8. Twelve
  // samples 5 seconds apart make the minute.
  cpus.resize(12, 10.0);
  for (size_t i = 0; i < cpus.size(); ++i) {
    m->Record(P(static_cast<double>(i), cpus[i], 50.0, std::nullopt));
    if (i == 0) {
      // The minute in progress is the "24h" history's one point.
      auto h = m->Snapshot("24h").History;
      ASSERT_EQ(h.size(), 1u);
      EXPECT_EQ(h[0], P(0, 33.3, 50.0, std::nullopt));
    }
  }
  ASSERT_EQ(m->Minutes().size(), 1u);
  Point minute = m->Minutes()[0];
  EXPECT_EQ(minute.CPU, 15.8);
  EXPECT_EQ(minute.Mem, 50.0);
  EXPECT_EQ(minute.Disk, std::nullopt);  // every disk reading failed
  // The minute carries the time of its last sample. Closing it empties the bucket, so the "24h"
  // history has no second, partial point.
  EXPECT_EQ(minute.TS, 11.0);
  EXPECT_EQ(m->BucketSize(), 0u);
  auto snap = m->Snapshot("24h");
  EXPECT_EQ(snap.Interval, 60);
  ASSERT_EQ(snap.History.size(), 1u);
  EXPECT_EQ(snap.History[0], minute);
}

TEST_F(MonitorTest, HistoriesAreBounded) {
  auto m = NewMonitor();
  // The recent history keeps the last 720 samples, an hour at 5 seconds each, so its first point
  // is 2880; 3600 / 12 gives 300 minutes.
  for (int i = 0; i < 3600; ++i) m->Record(P(i, 1.0));
  auto recent = m->Recent();
  ASSERT_EQ(recent.size(), kRecentKeep);
  EXPECT_EQ(recent.front().TS, 3600 - 720);
  EXPECT_EQ(recent.back().TS, 3599);
  EXPECT_EQ(m->Minutes().size(), 300u);
  for (int i = 0; i < 1440 * 12; ++i) m->Record(P(i, 1.0));
  EXPECT_EQ(m->Minutes().size(), kMinutesKeep);
  EXPECT_EQ(m->Minutes().back().TS, 1440 * 12 - 1);
  m->Reset();
  EXPECT_EQ(m->RecentSize(), 0u);
  EXPECT_TRUE(m->Minutes().empty());
  EXPECT_EQ(m->BucketSize(), 0u);
}

TEST_F(MonitorTest, SnapshotBeforeAnySample) {
  rd->cpu = {42.04};
  rd->swap = SwapReading{400, 100};
  rd->existing = {"/", "/data"};
  rd->disks["/data"] = {1000, 333, 667};
  auto m = NewMonitor({"/data", "/gone"});
  // /gone did not exist when the monitor was made and was dropped, so it takes a second Configure
  // to let it in. Snapshot then leaves it out of the disks for want of a reading.
  rd->existing.insert("/gone");
  m->Configure({"/data", "/gone"});  // exists, but its usage reading fails
  auto s = m->Snapshot("1h");
  EXPECT_TRUE(s.History.empty());
  EXPECT_EQ(s.CPU.Percent, 42.0);  // a fresh reading
  EXPECT_EQ(rd->cpu_calls, 1u);
  EXPECT_EQ(JSON(s.ToJSON()),
            R"({"ts":1767225600.123,"range":"1h","interval":5,"boot_time":0,)"
            R"("cpu":{"percent":42,"cores":8,"physical":null,"load":[0.5,0.25,1]},)"
            R"("memory":{"total":1000,"used":750,"available":250,"percent":75,)"
            R"("swap_total":400,"swap_used":100,"swap_percent":25},)"
            R"("disks":[{"path":"/","total":100,"used":40,"free":60,"percent":40},)"
            R"({"path":"/data","total":1000,"used":333,"free":667,"percent":33.3}],"history":[]})");

  // With a sample in, the snapshot takes its cpu and reads none.
  m->Record(P(1, 7.5));
  s = m->Snapshot("1h");
  EXPECT_EQ(s.CPU.Percent, 7.5);
  EXPECT_EQ(rd->cpu_calls, 1u);

  // Failed memory and swap readings give zeros; no disk gives [].
  rd->mem.reset();
  rd->swap.reset();
  rd->disks.clear();
  s = m->Snapshot("24h");
  EXPECT_EQ(JSON(s.Memory.ToJSON()),
            R"({"total":0,"used":0,"available":0,"percent":0,"swap_total":0,"swap_used":0,"swap_percent":0})");
  EXPECT_EQ(JSON(s.ToJSON()).find(R"("disks":[])") != std::string::npos, true);
}

TEST_F(MonitorTest, RangesOtherThan24hGiveTheRecentHistory) {
  auto m = NewMonitor();
  m->Record(P(1, 1.0));
  // The name is matched exactly, so "24H" is not the day range, and the snapshot echoes each name
  // as given.
  for (std::string r : {"", "1h", "7d", "24H"}) {
    auto s = m->Snapshot(r);
    EXPECT_EQ(s.Range, r);
    EXPECT_EQ(s.Interval, 5);
    EXPECT_EQ(s.History.size(), 1u) << r;
  }
}

TEST_F(MonitorTest, RunSamplesOnEachTickAndSurvivesAFailingPass) {
  // Run() drops its first processor reading, so 99 must not appear in a point and 20 is the first
  // value kept.
  rd->cpu = {99.0, 20.0};
  auto m = NewMonitor();
  std::mutex log_mu;
  std::vector<std::string> logs;
  m->Log = [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logs.emplace_back(line);
  };
  auto ticker = std::make_shared<base::ManualTicker>();
  base::Clock::duration period{};
  m->Ticker = [ticker, &period](base::Clock::duration p) {
    period = p;
    return fakes::ForwardTo(ticker)(p);
  };
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread loop([&, ctx = ctx] { m->Run(ctx); });
  base::Context wait;
  // AwaitWait returns how often the loop has waited on the ticker. Count n + 1 means the pass
  // after tick n is finished, so the checks that follow do not race with it.
  ASSERT_EQ(ticker->AwaitWait(wait), 1);
  EXPECT_EQ(m->RecentSize(), 0u);  // nothing before the first tick
  ticker->Tick();
  ASSERT_EQ(ticker->AwaitWait(wait), 2);
  ASSERT_EQ(m->RecentSize(), 1u);
  EXPECT_EQ(m->Recent()[0].CPU, 20.0);  // the first reading was discarded
  {
    std::lock_guard lock(rd->mu);
    rd->throw_on_memory = true;
  }
  ticker->Tick();
  ASSERT_EQ(ticker->AwaitWait(wait), 3);
  EXPECT_EQ(m->RecentSize(), 1u);
  {
    std::lock_guard lock(rd->mu);
    rd->throw_on_memory = false;
  }
  ticker->Tick();
  ASSERT_EQ(ticker->AwaitWait(wait), 4);
  EXPECT_EQ(m->RecentSize(), 2u);
  // Run() ends when ctx is cancelled, so this has to come before join, which would otherwise block
  // for good.
  cancel();
  loop.join();
  EXPECT_EQ(period, std::chrono::seconds(5));
  std::lock_guard lock(log_mu);
  // The reader's exception is caught inside the pass: it costs that one point and one log line,
  // and the next tick samples again.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "system sample failed panic=reader broke");
}

class ProcDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("sysmon-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  std::filesystem::path dir;
};

TEST_F(ProcDir, ReadsTheProcFiles) {
  Write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\nbtime 1767225000\n");
  Write("meminfo", "MemTotal:       1000 kB\nMemFree:   100 kB\nMemAvailable:    250 kB\n"
                   "SwapTotal:  400 kB\nSwapFree:  300 kB\n");
  Write("loadavg", "0.50 0.25 1.00 1/100 1234\n");
  Write("cpuinfo",
        "processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor\t: 2\nphysical id\t: 0\ncore id\t: 1\n\nprocessor\t: 3\nphysical id\t: 1\ncore id\t: 0\n");
  auto r = ProcReader(dir.string());
  // Since boot: 800 busy... of 1000: idle 700 + iowait 100.
  EXPECT_EQ(r->CPUPercent(), 20.0);
  // The reader remembers the counters of the last call. The same file again means a difference of
  // 0, which has no percentage, so the result is empty and not 0.
  EXPECT_EQ(r->CPUPercent(), std::nullopt);  // no time passed
  // User, system, idle and iowait each grow by 50, which gives 50 percent since the last call.
  // Taken from the start it would be 300 busy of 1200, or 25 percent.
  Write("stat", "cpu  150 0 150 750 150 0 0 0 0 0\nbtime 1767225000\n");
  EXPECT_EQ(r->CPUPercent(), 50.0);  // 200 jiffies, 100 of them idle
  EXPECT_EQ(r->BootTime(), 1767225000.0);
  auto m = r->Memory();
  ASSERT_TRUE(m);
  // The file counts in kB, the reading in bytes: 1000 * 1024 = 1024000. Available comes from
  // MemAvailable (250 kB), not MemFree (100 kB), and used swap below is 400 - 300 = 100 kB.
  EXPECT_EQ(m->Total, 1024000u);
  EXPECT_EQ(m->Available, 256000u);
  auto s = r->Swap();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Total, 409600u);
  EXPECT_EQ(s->Used, 102400u);
  EXPECT_EQ(r->Load(), (std::array<double, 3>{0.5, 0.25, 1.0}));
  // Counts distinct pairs of physical id and core id: (0,0) twice, (0,1) and (1,0) make 3 cores
  // for 4 processors.
  EXPECT_EQ(r->PhysicalCores(), 3);
  EXPECT_FALSE(r->Disk((dir / "nope").string()));
  EXPECT_TRUE(r->Exists(dir.string()));
  EXPECT_FALSE(r->Exists((dir / "nope").string()));

  auto empty = ProcReader((dir / "nope").string());
  EXPECT_FALSE(empty->CPUPercent());
  EXPECT_FALSE(empty->Memory());
  EXPECT_FALSE(empty->Swap());
  EXPECT_FALSE(empty->Load());
  EXPECT_FALSE(empty->BootTime());
  EXPECT_FALSE(empty->PhysicalCores());
}

TEST(SystemReaderTest, ReadsThisMachine) {
  // The real values are not known in advance, so only bounds are checked. A failed memory or boot
  // time reading shows as 0 in a snapshot, so a value above 0 proves that the read worked.
  auto m = New({"/tmp", "/definitely/not/here"});
  EXPECT_EQ(m->Paths(), (std::vector<std::string>{"/", "/tmp"}));
  auto s = m->Snapshot("1h");
  EXPECT_GT(s.CPU.Cores, 0);
  EXPECT_GT(s.Memory.Total, 0u);
  EXPECT_GT(s.BootTime, 0);
  ASSERT_EQ(s.Disks.size(), 2u);
  EXPECT_GT(s.Disks[0].Total, 0u);
  EXPECT_GE(s.CPU.Percent, 0);
  EXPECT_LE(s.CPU.Percent, 100);
}

}  // namespace
}  // namespace orim::sysmon
