// Module metrics (src/metrics): the process's instruments and their text.
// A Family is one metric (a counter, a gauge, a histogram of durations or an
// info metric) with its help text and a fixed set of labels, each label with
// every value it may take given when the family is made; a sample is a cell
// of the family, found by the indexes of its label values, so counting is a
// relaxed atomic add and no label value is ever made from a request. Families
// made with `registered` on (the default) join the process's registry, and
// WriteAll writes them all in the Prometheus text format or as OpenMetrics
// (exposition.cc). The modules that count own their families (made on first
// use, never destroyed); process.cc reads the process's own figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orim::metrics {

enum class Kind { kCounter, kGauge, kHistogram, kInfo };

// A label's name and every value it may take (the last one often stands
// for the rest: "other").
struct Label {
  std::string name;
  std::vector<std::string> values;
};

// The text forms: Prometheus text 0.0.4, or OpenMetrics 1.0 (ends "# EOF").
enum class Format { kText, kOpenMetrics };

// The bounds, in seconds, of the duration histograms: 0.5 ms to 10 s.
const std::vector<double>& DurationBuckets();

class Family {
 public:
  // A counter's name ends "_total"; a histogram measures seconds and its
  // buckets default to DurationBuckets(); an info metric's name ends
  // "_info" and its one sample is 1.
  Family(Kind kind, std::string name, std::string help, std::vector<Label> labels = {},
         bool registered = true, std::vector<double> buckets = {});
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The cell of one value index per label, in the labels' order; an index
  // past a label's values is its last value.
  size_t Cell(std::initializer_list<size_t> at) const;
  // The index of a label's value (the label by position); past the end
  // when the value is not one of them.
  size_t IndexOf(size_t label, std::string_view value) const;

  // Counters and gauges.
  void Add(size_t cell, int64_t n = 1) { vals_[cell].fetch_add(n, std::memory_order_relaxed); }
  void Set(size_t cell, int64_t v) { vals_[cell].store(v, std::memory_order_relaxed); }
  int64_t Value(size_t cell) const { return vals_[cell].load(std::memory_order_relaxed); }
  // Histograms: one duration.
  void Observe(size_t cell, std::chrono::nanoseconds d);
  // The observations of a histogram cell.
  uint64_t Count(size_t cell) const;

  Kind kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<Label>& Labels() const { return labels_; }
  size_t Cells() const { return cells_; }

  // Appends the family's HELP, TYPE and sample lines. A labelled histogram
  // writes only the cells that saw an observation.
  void Write(std::string& out, Format f) const;

 private:
  size_t slots() const { return kind_ == Kind::kHistogram ? bounds_ns_.size() + 2 : 1; }
  size_t shards() const { return kind_ == Kind::kHistogram ? kShards : 1; }
  // One slot of a cell, summed over the shards.
  int64_t slot(size_t cell, size_t i) const;

  // A histogram is kept in this many copies, a thread counting into one
  // of them, so that the threads serving requests side by side do not
  // pass the same cache lines to and fro; a scrape sums them.
  static constexpr size_t kShards = 8;

  const Kind kind_;
  const std::string name_, help_;
  const std::vector<Label> labels_;
  const std::vector<double> buckets_;
  std::vector<int64_t> bounds_ns_;
  size_t cells_ = 1;
  // Counters and gauges: one value a cell. Histograms: per shard, per cell
  // the observations of each bucket (not cumulated), of none (above the
  // last bound), then the sum in nanoseconds.
  std::unique_ptr<std::atomic<int64_t>[]> vals_;
};

// A gauge cell held up by one while the holder lives (open connections,
// websocket clients, bridge lanes).
class Held {
 public:
  Held(Family& f, size_t cell) : f_(&f), cell_(cell) { f_->Add(cell_, 1); }
  ~Held() { f_->Add(cell_, -1); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Family* f_;
  size_t cell_;
};

// Observes the time from its making to its end into a histogram cell.
class Timer {
 public:
  Timer(Family& f, size_t cell) : f_(&f), cell_(cell), start_(std::chrono::steady_clock::now()) {}
  ~Timer() { f_->Observe(cell_, std::chrono::steady_clock::now() - start_); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Family* f_;
  size_t cell_;
  std::chrono::steady_clock::time_point start_;
};

// The status classes of an HTTP answer: "1xx" to "5xx", and "error" for no
// answer (a request that failed before one came).
const std::vector<std::string>& StatusClasses();
size_t StatusClass(int status);

// The registered families in registration order.
std::vector<const Family*> Registered();
// Every registered family, the process's own figures read afresh first.
void WriteAll(std::string& out, Format f);
// The format an Accept header asks for, and the Content-Type of each.
Format FormatFor(std::string_view accept);
std::string_view ContentType(Format f);

// Reads the process's memory, descriptors and threads into its gauges
// (process.cc); WriteAll calls it.
void ReadProcess();

}  // namespace orim::metrics
