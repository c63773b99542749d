/*
 * Turns the reader's figures into rounded percentages, keeps them in memory as recent samples and
 * minute averages, and builds snapshots that render as JSON. Run waits for each tick, takes a
 * Sample and passes it to Record, which also gathers samples into a bucket for the next minute
 * point. Snapshot copies the history and then reads the other figures afresh. mu_ guards the paths
 * and the histories and is not held during reader calls; Clocks, Log and Ticker are read without
 * it, so they must be set before Run starts on another thread.
 */
#include "sysmon/sysmon.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "base/strings.h"
#include "base/thread.h"

namespace orim::sysmon {

namespace {

json::Value Float(double d) { return json::Number{json::JSONFloat(d)}; }
json::Value OptFloat(const std::optional<double>& d) { return d ? Float(*d) : json::Value(); }

double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return Round1(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

// (total - available) * 100 / total when total is positive and not below
// available.
double MemPercent(const MemReading& m) {
  if (m.Total == 0 || m.Total < m.Available) return 0;
  return Round1(static_cast<double>(m.Total - m.Available) * 100.0 / static_cast<double>(m.Total));
}

}  // namespace

// Rounding goes through decimal text because x * 10 would itself round first: 0.35 is stored
// slightly below 0.35 and gives 0.3, while 0.35 * 10 comes out as exactly 3.5 and would give 0.4.
// The exact tie 0.25 gives 0.2.
double Round1(double x) {
  if (std::isnan(x) || std::isinf(x)) return x;
  // glibc prints the exact binary value rounded to nearest, ties to even.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return base::ParseFloat(buf).value_or(x);
}

double PySum(const std::vector<double>& xs) {
  double sum = 0;
  double corr = 0;
  for (double x : xs) {
    double t = sum + x;
    // corr gathers the low-order part each addition loses, found by subtracting from the larger
    // operand first. For 1e16, 1, -1e16 the running sum drops the 1 but corr holds it, so the
    // result is 1 and not 0.
    if (std::fabs(sum) >= std::fabs(x)) {
      corr += (sum - t) + x;
    } else {
      corr += (x - t) + sum;
    }
    sum = t;
  }
  // An infinite value makes corr NaN; returning the plain sum then keeps the infinity.
  if (corr != 0 && std::isfinite(corr)) return sum + corr;
  return sum;
}

Point Average(const std::vector<Point>& pts) {
  Point out;
  if (pts.empty()) return out;
  out.TS = pts.back().TS;
  auto mean = [&](auto member) -> std::optional<double> {
    std::vector<double> xs;
    for (const auto& p : pts) {
      if (const auto& v = p.*member; v) xs.push_back(*v);
    }
    if (xs.empty()) return std::nullopt;
    // Missing values leave the divisor too: 12 points of which 3 lack a disk value are divided by
    // 9.
    return Round1(PySum(xs) / static_cast<double>(xs.size()));
  };
  out.CPU = mean(&Point::CPU);
  out.Mem = mean(&Point::Mem);
  out.Disk = mean(&Point::Disk);
  return out;
}

json::Obj Point::ToJSON() const {
  return json::Obj{{"ts", Float(TS)}, {"cpu", OptFloat(CPU)}, {"mem", OptFloat(Mem)}, {"disk", OptFloat(Disk)}};
}

json::Obj CPU::ToJSON() const {
  json::Value load;
  if (Load) load = json::List{Float((*Load)[0]), Float((*Load)[1]), Float((*Load)[2])};
  json::Value physical;
  if (Physical) physical = *Physical;
  return json::Obj{{"percent", Float(Percent)}, {"cores", Cores}, {"physical", physical}, {"load", load}};
}

json::Obj Memory::ToJSON() const {
  return json::Obj{{"total", Total},         {"used", Used},
                   {"available", Available}, {"percent", Float(Percent)},
                   {"swap_total", SwapTotal}, {"swap_used", SwapUsed},
                   {"swap_percent", Float(SwapPercent)}};
}

json::Obj Disk::ToJSON() const {
  return json::Obj{{"path", Path}, {"total", Total}, {"used", Used}, {"free", Free}, {"percent", Float(Percent)}};
}

json::Obj Snapshot::ToJSON() const {
  json::List disks;
  for (const auto& d : Disks) disks.emplace_back(d.ToJSON());
  json::List history;
  for (const auto& p : History) history.emplace_back(p.ToJSON());
  return json::Obj{{"ts", Float(TS)},
                   {"range", Range},
                   {"interval", Interval},
                   {"boot_time", Float(BootTime)},
                   {"cpu", CPU.ToJSON()},
                   {"memory", Memory.ToJSON()},
                   {"disks", std::move(disks)},
                   {"history", std::move(history)}};
}

Monitor::Monitor(std::shared_ptr<Reader> reader, const std::vector<std::string>& folders)
    : reader_(std::move(reader)) {
  Configure(folders);
}

std::unique_ptr<Monitor> New(const std::vector<std::string>& folders) {
  return std::make_unique<Monitor>(SystemReader(), folders);
}

void Monitor::Configure(const std::vector<std::string>& folders) {
  std::vector<std::string> candidates{"/"};
  candidates.insert(candidates.end(), folders.begin(), folders.end());
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    if (!c.empty() && reader_->Exists(c)) kept.push_back(c);
  }
  // paths_ is thus never empty, which Sample relies on when it takes the front.
  if (kept.empty()) kept = {"/"};
  std::lock_guard lock(mu_);
  paths_ = std::move(kept);
}

std::vector<std::string> Monitor::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

std::optional<Disk> Monitor::diskUsage(const std::string& path) const {
  auto r = reader_->Disk(path);
  if (!r) return std::nullopt;
  Disk d;
  d.Path = path;
  d.Total = r->Total;
  d.Used = r->Used;
  d.Free = r->Free;
  // The share is of Used + Free, without the root reserve: 900 used and 50 free of 1000 give 94.7,
  // not 90.
  d.Percent = Percent(r->Used, r->Used + r->Free);
  return d;
}

std::vector<Disk> Monitor::Disks() const {
  std::vector<Disk> out;
  for (const auto& p : Paths()) {
    if (auto d = diskUsage(p)) out.push_back(std::move(*d));
  }
  return out;
}

double Monitor::nowSecs() const {
  auto t = Clocks->Wall().time_since_epoch();
  // Whole seconds and the fraction apart, so the sum is the nearest double.
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return static_cast<double>(whole.count()) + std::chrono::duration<double>(t - whole).count();
}

// Each call moves the start of the reader's interval, so an extra one shortens what the next
// sample covers. A failed reading becomes 0.
double Monitor::cpuPercent() const {
  auto p = reader_->CPUPercent();
  return p ? Round1(*p) : 0.0;
}

Point Monitor::Sample() const {
  Point p;
  p.TS = Round1(nowSecs());
  p.CPU = cpuPercent();
  auto mem = reader_->Memory();
  p.Mem = mem ? MemPercent(*mem) : 0.0;
  std::vector<std::string> paths = Paths();
  // A failed disk reading leaves the value empty, unlike CPU and memory, which fall to 0.
  if (auto d = diskUsage(paths.front())) p.Disk = d->Percent;
  return p;
}

void Monitor::Record(const Point& p) {
  std::lock_guard lock(mu_);
  recent_.push_back(p);
  while (recent_.size() > kRecentKeep) recent_.pop_front();
  bucket_.push_back(p);
  // Minutes are counted in samples, not by the clock: after 25 calls from empty there are two
  // minute points and one sample in the bucket.
  if (bucket_.size() >= kPerMinute) {
    minutes_.push_back(Average(bucket_));
    while (minutes_.size() > kMinutesKeep) minutes_.pop_front();
    bucket_.clear();
  }
}

void Monitor::Run(const base::Context& ctx) {
  (void)reader_->CPUPercent();  // the first sample then covers one interval
  std::unique_ptr<base::Ticker> ticker;
  if (Ticker) {
    ticker = Ticker(kSampleEvery);
  } else {
    ticker = std::make_unique<base::PeriodTicker>(kSampleEvery);
  }
  while (ticker->Wait(ctx)) {
    try {
      Record(Sample());
    } catch (const std::exception& e) {
      base::Logf(Log, "system sample failed panic={}", e.what());
    } catch (...) {
      base::Logf(Log, "system sample failed panic=unknown");
    }
  }
}

Snapshot Monitor::Snapshot(const std::string& range) const {
  sysmon::Snapshot s;
  std::optional<double> newest_cpu;
  {
    std::lock_guard lock(mu_);
    if (range == "24h") {
      s.History.assign(minutes_.begin(), minutes_.end());
      // The unfinished minute is averaged without touching the bucket, so the list can hold 1441
      // points, one more than kMinutesKeep.
      if (!bucket_.empty()) s.History.push_back(Average(bucket_));
    } else {
      s.History.assign(recent_.begin(), recent_.end());
    }
    if (!recent_.empty()) newest_cpu = recent_.back().CPU;
  }
  s.TS = nowSecs();
  s.Range = range;
  s.Interval = range == "24h" ? 60 : 5;
  s.BootTime = reader_->BootTime().value_or(0);
  // The newest sample is preferred to a fresh reading, which would disturb the sampling interval;
  // before the first sample there is no other source.
  s.CPU.Percent = newest_cpu ? *newest_cpu : cpuPercent();
  s.CPU.Cores = reader_->LogicalCores().value_or(0);
  if (auto ph = reader_->PhysicalCores(); ph && *ph > 0) s.CPU.Physical = *ph;
  s.CPU.Load = reader_->Load();
  if (auto m = reader_->Memory()) {
    s.Memory.Total = m->Total;
    s.Memory.Available = m->Available;
    s.Memory.Used = m->Available < m->Total ? m->Total - m->Available : 0;
    s.Memory.Percent = MemPercent(*m);
  }
  if (auto sw = reader_->Swap()) {
    s.Memory.SwapTotal = sw->Total;
    s.Memory.SwapUsed = sw->Used;
    s.Memory.SwapPercent = Percent(sw->Used, sw->Total);
  }
  // Disks takes mu_ through Paths, and the mutex is not recursive, so this must come after the
  // locked block.
  s.Disks = Disks();
  return s;
}

void Monitor::Reset() {
  std::lock_guard lock(mu_);
  recent_.clear();
  minutes_.clear();
  // A leftover bucket would mix samples from before the reset into the next minute point.
  bucket_.clear();
}

size_t Monitor::RecentSize() const {
  std::lock_guard lock(mu_);
  return recent_.size();
}
std::vector<Point> Monitor::Recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}
std::vector<Point> Monitor::Minutes() const {
  std::lock_guard lock(mu_);
  return {minutes_.begin(), minutes_.end()};
}
// Between calls of Record this is 0 to 11, as the twelfth sample empties the bucket.
size_t Monitor::BucketSize() const {
  std::lock_guard lock(mu_);
  return bucket_.size();
}

}  // namespace orim::sysmon
