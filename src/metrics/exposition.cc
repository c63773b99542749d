// The text a scrape reads: the Prometheus text format (0.0.4), or
// OpenMetrics 1.0 when the scraper asks for it. The two differ in a
// counter's and an info metric's TYPE line (OpenMetrics names the family
// without its "_total" or "_info" suffix, the text format has no info type
// and calls it a gauge), in the canonical form of "le" bounds, and in the
// closing "# EOF".
#include <fmt/format.h>

#include <cmath>

#include "metrics/metrics.h"

namespace orim::metrics {
namespace {

std::string_view TypeName(Kind k, Format f) {
  switch (k) {
    case Kind::kCounter: return "counter";
    case Kind::kGauge: return "gauge";
    case Kind::kHistogram: return "histogram";
    case Kind::kInfo: return f == Format::kOpenMetrics ? "info" : "gauge";
  }
  return "untyped";
}

// HELP text: backslash and line feed escaped (both formats); label values
// also escape the double quote.
void Escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// A float as both formats read it; whole numbers keep a ".0" (OpenMetrics'
// canonical bound).
std::string Float(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The label pairs of one cell, with an extra pair (the bound) when given.
std::string LabelText(const std::vector<Label>& labels, size_t cell, std::string_view extra_name = {},
                      std::string_view extra_value = {}) {
  std::vector<size_t> at(labels.size());
  for (size_t i = labels.size(); i-- > 0;) {
    at[i] = cell % labels[i].values.size();
    cell /= labels[i].values.size();
  }
  std::string out;
  auto pair = [&](std::string_view n, std::string_view v) {
    out += out.empty() ? "{" : ",";
    out += n;
    out += "=\"";
    Escaped(out, v, true);
    out += '"';
  };
  for (size_t i = 0; i < labels.size(); ++i) pair(labels[i].name, labels[i].values[at[i]]);
  if (!extra_name.empty()) pair(extra_name, extra_value);
  if (!out.empty()) out += '}';
  return out;
}

}  // namespace

void Family::Write(std::string& out, Format f) const {
  std::string_view family = name_;
  if (f == Format::kOpenMetrics) {
    if (kind_ == Kind::kCounter && family.ends_with("_total")) family.remove_suffix(6);
    if (kind_ == Kind::kInfo && family.ends_with("_info")) family.remove_suffix(5);
  }
  out += "# HELP ";
  out += family;
  out += ' ';
  Escaped(out, help_, false);
  out += "\n# TYPE ";
  out += family;
  out += ' ';
  out += TypeName(kind_, f);
  out += '\n';
  for (size_t cell = 0; cell < cells_; ++cell) {
    if (kind_ != Kind::kHistogram) {
      fmt::format_to(std::back_inserter(out), "{}{} {}\n", name_, LabelText(labels_, cell), Value(cell));
      continue;
    }
    const std::atomic<int64_t>* c = &vals_[cell * slots()];
    std::vector<int64_t> counts(bounds_ns_.size() + 1);
    uint64_t total = 0;
    for (size_t b = 0; b < counts.size(); ++b) {
      counts[b] = c[b].load(std::memory_order_relaxed);
      total += static_cast<uint64_t>(counts[b]);
    }
    if (total == 0 && !labels_.empty()) continue;
    const int64_t sum_ns = c[bounds_ns_.size() + 1].load(std::memory_order_relaxed);
    uint64_t running = 0;
    for (size_t b = 0; b < counts.size(); ++b) {
      running += static_cast<uint64_t>(counts[b]);
      const std::string le = b < buckets_.size() ? Float(buckets_[b]) : "+Inf";
      fmt::format_to(std::back_inserter(out), "{}_bucket{} {}\n", name_, LabelText(labels_, cell, "le", le),
                     running);
    }
    const std::string labels = LabelText(labels_, cell);
    fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n", name_, labels, Float(static_cast<double>(sum_ns) / 1e9));
    fmt::format_to(std::back_inserter(out), "{}_count{} {}\n", name_, labels, running);
  }
}

Format FormatFor(std::string_view accept) {
  return accept.find("application/openmetrics-text") != std::string_view::npos ? Format::kOpenMetrics
                                                                                : Format::kText;
}

std::string_view ContentType(Format f) {
  return f == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                   : "text/plain; version=0.0.4; charset=utf-8";
}

}  // namespace orim::metrics
