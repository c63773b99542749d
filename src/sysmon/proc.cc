// The metrics reader of Linux: /proc for processors, load, memory, swap and
// the boot time; statvfs for the volume of a folder.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "base/strings.h"
#include "sysmon/sysmon.h"

namespace orim::sysmon {

namespace {

// Apart from the last CPU counters, nothing read is kept between calls: the /proc files are opened
// and parsed anew each time. last_ is the only data that changes after construction, and mu_
// guards it.
class ProcFS : public Reader {
 public:
  explicit ProcFS(std::string dir) : dir_(std::move(dir)) {}

  std::optional<double> CPUPercent() override {
    auto now = cpuTimes();
    if (!now) return std::nullopt;
    std::pair<uint64_t, uint64_t> before;
    {
      std::lock_guard lock(mu_);
      before = last_;
      last_ = *now;
    }
    const auto [total, idle] = *now;
    // Before the first call last_ is zero, so that call gives the share over all the counters hold
    // so far. A total that has not grown gives none, which also keeps the unsigned subtraction
    // from wrapping and the division from dividing by zero.
    if (total <= before.first) return std::nullopt;
    const double dt = static_cast<double>(total - before.first);
    // The idle count can fall between readings, since iowait may decrease, and that then counts as
    // no idle time. From (1000, 800) to (1200, 950), dt is 200 and didle 150, so busy is 25.
    const uint64_t didle = idle >= before.second ? idle - before.second : 0;
    double busy = (dt - static_cast<double>(didle)) * 100.0 / dt;
    if (busy < 0) busy = 0;
    if (busy > 100) busy = 100;
    return busy;
  }

  std::optional<int> LogicalCores() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return static_cast<int>(n);
  }

  std::optional<int> PhysicalCores() override {
    std::ifstream f(dir_ + "/cpuinfo");
    if (!f) return std::nullopt;
    // Sibling threads of one core repeat the same pair and collapse in the set, while the physical
    // id keeps equal core ids of two sockets apart. Two sockets with 4 cores and 8 threads each
    // list 16 blocks but leave 8 pairs.
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, phys, core;
    auto flush = [&] {
      // A block without a core id adds nothing, so a file that has none ends in no reading and not
      // in a count of 0.
      if (!core.empty()) cores.emplace(phys, core);
      phys.clear();
      core.clear();
    };
    while (std::getline(f, line)) {
      if (base::TrimSpace(line).empty()) {
        flush();
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key(base::TrimSpace(std::string_view(line).substr(0, colon)));
      std::string val(base::TrimSpace(std::string_view(line).substr(colon + 1)));
      if (key == "physical id") phys = val;
      if (key == "core id") core = val;
    }
    flush();
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
  }

  std::optional<std::array<double, 3>> Load() override {
    std::ifstream f(dir_ + "/loadavg");
    std::array<std::string, 3> t;
    if (!(f >> t[0] >> t[1] >> t[2])) return std::nullopt;
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) {
      auto v = base::ParseFloat(t[i]);
      if (!v) return std::nullopt;
      out[i] = *v;
    }
    return out;
  }

  std::optional<MemReading> Memory() override {
    auto m = meminfo();
    if (!m.count("MemTotal")) return std::nullopt;
    MemReading r;
    r.Total = m["MemTotal"];
    if (m.count("MemAvailable")) {
      r.Available = m["MemAvailable"];
    } else {
      // Kernels without MemAvailable get this estimate; a figure that is absent counts as 0,
      // inserted in the local map.
      r.Available = m["MemFree"] + m["Buffers"] + m["Cached"];
    }
    return r;
  }

  std::optional<SwapReading> Swap() override {
    auto m = meminfo();
    if (!m.count("SwapTotal") || !m.count("SwapFree")) return std::nullopt;
    SwapReading r;
    r.Total = m["SwapTotal"];
    r.Used = m["SwapFree"] <= r.Total ? r.Total - m["SwapFree"] : 0;
    return r;
  }

  std::optional<DiskReading> Disk(const std::string& path) override {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    const uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    DiskReading d;
    d.Total = static_cast<uint64_t>(s.f_blocks) * unit;
    // Free is what an unprivileged writer may still use; used counts every
    // block taken, so used + free leaves out the root reserve.
    d.Free = static_cast<uint64_t>(s.f_bavail) * unit;
    // f_bfree includes the reserve and f_bavail does not: with 1000 blocks, 100 free and 50
    // available, Used is 900 units and Free 50.
    d.Used = s.f_blocks >= s.f_bfree ? static_cast<uint64_t>(s.f_blocks - s.f_bfree) * unit : 0;
    return d;
  }

  std::optional<double> BootTime() override {
    std::ifstream f(dir_ + "/stat");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("btime ", 0) == 0) {
        auto v = base::ParseInt(base::TrimSpace(std::string_view(line).substr(6)));
        if (!v) return std::nullopt;
        return static_cast<double>(*v);
      }
    }
    return std::nullopt;
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

 private:
  // (all jiffies, idle + iowait) of the "cpu" line.
  std::optional<std::pair<uint64_t, uint64_t>> cpuTimes() const {
    std::ifstream f(dir_ + "/stat");
    std::string line;
    // The blank in the prefix tells the line of all processors together from cpu0 and its like.
    if (!std::getline(f, line) || line.rfind("cpu ", 0) != 0) return std::nullopt;
    std::istringstream in(line.substr(4));
    std::vector<uint64_t> v;
    uint64_t x = 0;
    while (in >> x) v.push_back(x);
    if (v.size() < 4) return std::nullopt;
    // guest and guest_nice are already counted in user and nice.
    const size_t fields = std::min<size_t>(v.size(), 8);
    uint64_t total = 0;
    for (size_t i = 0; i < fields; ++i) total += v[i];
    const uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
    return std::make_pair(total, idle);
  }

  // The meminfo figures in bytes.
  std::map<std::string, uint64_t> meminfo() const {
    std::map<std::string, uint64_t> out;
    std::ifstream f(dir_ + "/meminfo");
    std::string line;
    while (std::getline(f, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream in(line.substr(colon + 1));
      uint64_t n = 0;
      std::string unit;
      if (!(in >> n)) continue;
      in >> unit;
      // Some lines are plain counts without a unit and stay as they are; 16384 kB becomes
      // 16777216.
      out[line.substr(0, colon)] = unit == "kB" ? n * 1024 : n;
    }
    return out;
  }

  std::string dir_;
  std::mutex mu_;
  std::pair<uint64_t, uint64_t> last_{0, 0};
};

}  // namespace

// Each reader has its own last_, so the CPU intervals of two readers do not affect each other.
std::shared_ptr<Reader> SystemReader() { return std::make_shared<ProcFS>("/proc"); }
std::shared_ptr<Reader> ProcReader(std::string proc_dir) { return std::make_shared<ProcFS>(std::move(proc_dir)); }

}  // namespace orim::sysmon
