// The system monitor: processor, memory, swap and disk use of the machine
// the agent runs on, sampled every 5 seconds into an in-memory history of
// the last hour (one point per sample) and the last day (one point per
// minute). Every reading goes through a metrics reader, so the monitor is
// driven by a fake in tests; the real reader reads /proc and statvfs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/log.h"
#include "base/ticker.h"
#include "json/json.h"

namespace orim::sysmon {

// Physical memory as the reader sees it.
struct MemReading {
  uint64_t Total = 0;
  uint64_t Available = 0;
};

struct SwapReading {
  uint64_t Total = 0;
  uint64_t Used = 0;
};

// The volume that holds a folder.
struct DiskReading {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
};

// The system metrics reader. Every call is one reading; none means the
// reading failed. Readers are called from several threads at once.
class Reader {
 public:
  virtual ~Reader() = default;
  // The busy share (0–100) of all processors together since the previous
  // call, whoever made it; none when it fails or covers no time.
  virtual std::optional<double> CPUPercent() = 0;
  virtual std::optional<int> LogicalCores() = 0;
  virtual std::optional<int> PhysicalCores() = 0;
  // The 1-, 5- and 15-minute load averages.
  virtual std::optional<std::array<double, 3>> Load() = 0;
  virtual std::optional<MemReading> Memory() = 0;
  virtual std::optional<SwapReading> Swap() = 0;
  virtual std::optional<DiskReading> Disk(const std::string& path) = 0;
  // The boot time in Unix seconds.
  virtual std::optional<double> BootTime() = 0;
  // Whether a status query on the path succeeds.
  virtual bool Exists(const std::string& path) = 0;
};

// The reader of this system: /proc/stat, /proc/cpuinfo, /proc/loadavg,
// /proc/meminfo and statvfs.
std::shared_ptr<Reader> SystemReader();
// The same over another /proc folder (tests); statvfs stays real.
std::shared_ptr<Reader> ProcReader(std::string proc_dir);

// One sample, or one minute's average; none: no reading.
struct Point {
  double TS = 0;
  std::optional<double> CPU;
  std::optional<double> Mem;
  std::optional<double> Disk;
  json::Obj ToJSON() const;
  bool operator==(const Point&) const = default;
};

struct CPU {
  double Percent = 0;
  int Cores = 0;
  std::optional<int> Physical;
  std::optional<std::array<double, 3>> Load;
  json::Obj ToJSON() const;
};

struct Memory {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Available = 0;
  double Percent = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  double SwapPercent = 0;
  json::Obj ToJSON() const;
};

struct Disk {
  std::string Path;
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  double Percent = 0;
  json::Obj ToJSON() const;
};

struct Snapshot {
  double TS = 0;
  std::string Range;
  int Interval = 5;
  double BootTime = 0;
  sysmon::CPU CPU;
  sysmon::Memory Memory;
  std::vector<sysmon::Disk> Disks;
  std::vector<Point> History;
  json::Obj ToJSON() const;
};

// Samples kept at 5 s (one hour), minute points kept (a day), samples per
// minute.
inline constexpr size_t kRecentKeep = 720;
inline constexpr size_t kMinutesKeep = 1440;
inline constexpr size_t kPerMinute = 12;
inline constexpr std::chrono::seconds kSampleEvery{5};

// x in fixed-point notation with one fractional digit, correctly rounded
// (an exact tie to the even digit), read back; NaN and the infinities as
// they are.
double Round1(double x);
// The sum of the values with Python's compensated summation.
double PySum(const std::vector<double>& xs);
// The average of the points: per member the mean of the present values
// (none when none is), through Round1; the ts of the last point.
Point Average(const std::vector<Point>& pts);

class Monitor {
 public:
  // The clocks (the wall clock stamps the points).
  const base::Clocks* Clocks = &base::RealClocks();
  // The log sink; empty: standard error.
  base::LogFunc Log;
  // The sampling loop's ticker; empty: a real 5-second ticker.
  base::TickerFactory Ticker;

  Monitor(std::shared_ptr<Reader> reader, const std::vector<std::string>& folders);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // "/" followed by the folders, keeping those that are non-empty and
  // exist (duplicates kept); just "/" when none stays.
  void Configure(const std::vector<std::string>& folders);
  std::vector<std::string> Paths() const;
  // One entry per monitored folder whose reading succeeds, in order.
  std::vector<Disk> Disks() const;
  Point Sample() const;
  void Record(const Point& p);
  // Samples every 5 seconds until ctx ends.
  void Run(const base::Context& ctx);
  sysmon::Snapshot Snapshot(const std::string& range) const;
  void Reset();

  // Copies of the lists (tests).
  size_t RecentSize() const;
  std::vector<Point> Recent() const;
  std::vector<Point> Minutes() const;
  size_t BucketSize() const;

 private:
  double nowSecs() const;
  double cpuPercent() const;
  std::optional<Disk> diskUsage(const std::string& path) const;

  std::shared_ptr<Reader> reader_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  std::deque<Point> recent_;
  std::deque<Point> minutes_;
  std::vector<Point> bucket_;
};

// New: a monitor over the system reader.
std::unique_ptr<Monitor> New(const std::vector<std::string>& folders);

}  // namespace orim::sysmon
