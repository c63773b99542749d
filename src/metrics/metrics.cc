#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace orim::metrics {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<const Family*> families;
};

// Never destroyed: families made as function statics register into it and
// may be written by threads that outlive the statics' destruction order.
Registry& Process() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

const std::vector<double>& DurationBuckets() {
  static const std::vector<double> k{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return k;
}

Family::Family(Kind kind, std::string name, std::string help, std::vector<Label> labels, bool registered,
               std::vector<double> buckets)
    : kind_(kind),
      name_(std::move(name)),
      help_(std::move(help)),
      labels_(std::move(labels)),
      buckets_(kind == Kind::kHistogram && buckets.empty() ? DurationBuckets() : std::move(buckets)) {
  for (const Label& l : labels_) {
    if (l.values.empty()) throw std::logic_error("metrics: label " + l.name + " of " + name_ + " has no values");
    cells_ *= l.values.size();
  }
  for (double b : buckets_) bounds_ns_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  const size_t n = shards() * cells_ * slots();
  vals_ = std::make_unique<std::atomic<int64_t>[]>(n);
  for (size_t i = 0; i < n; ++i) vals_[i].store(0, std::memory_order_relaxed);
  if (kind_ == Kind::kInfo) vals_[0].store(1, std::memory_order_relaxed);
  if (registered) {
    Registry& r = Process();
    std::lock_guard lock(r.mu);
    r.families.push_back(this);
  }
}

size_t Family::Cell(std::initializer_list<size_t> at) const {
  size_t cell = 0;
  auto it = at.begin();
  for (const Label& l : labels_) {
    const size_t i = it != at.end() ? *it++ : 0;
    cell = cell * l.values.size() + std::min(i, l.values.size() - 1);
  }
  return cell;
}

size_t Family::IndexOf(size_t label, std::string_view value) const {
  const std::vector<std::string>& v = labels_.at(label).values;
  return static_cast<size_t>(std::find(v.begin(), v.end(), value) - v.begin());
}

void Family::Observe(size_t cell, std::chrono::nanoseconds d) {
  // Threads take the shards in turn, on their first observation.
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  std::atomic<int64_t>* c = &vals_[(shard * cells_ + cell) * slots()];
  size_t b = 0;
  while (b < bounds_ns_.size() && ns > bounds_ns_[b]) ++b;
  c[b].fetch_add(1, std::memory_order_relaxed);
  c[bounds_ns_.size() + 1].fetch_add(ns, std::memory_order_relaxed);
}

int64_t Family::slot(size_t cell, size_t i) const {
  int64_t v = 0;
  for (size_t s = 0; s < shards(); ++s) v += vals_[(s * cells_ + cell) * slots() + i].load(std::memory_order_relaxed);
  return v;
}

uint64_t Family::Count(size_t cell) const {
  if (kind_ != Kind::kHistogram) return static_cast<uint64_t>(Value(cell));
  uint64_t n = 0;
  for (size_t b = 0; b <= bounds_ns_.size(); ++b) n += static_cast<uint64_t>(slot(cell, b));
  return n;
}

const std::vector<std::string>& StatusClasses() {
  static const std::vector<std::string> k{"1xx", "2xx", "3xx", "4xx", "5xx", "error"};
  return k;
}

size_t StatusClass(int status) {
  if (status < 100 || status > 599) return 5;
  return static_cast<size_t>(status / 100 - 1);
}

std::vector<const Family*> Registered() {
  Registry& r = Process();
  std::lock_guard lock(r.mu);
  return r.families;
}

void WriteAll(std::string& out, Format f) {
  ReadProcess();
  for (const Family* fam : Registered()) fam->Write(out, f);
  if (f == Format::kOpenMetrics) out += "# EOF\n";
}

}  // namespace orim::metrics
