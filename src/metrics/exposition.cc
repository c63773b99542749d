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

// The label pairs of one cell, without the braces ("a=\"x\",b=\"y\"").
std::string LabelPairs(const std::vector<Label>& labels, size_t cell) {
  std::vector<size_t> at(labels.size());
  for (size_t i = labels.size(); i-- > 0;) {
    at[i] = cell % labels[i].values.size();
    cell /= labels[i].values.size();
  }
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].name;
    out += "=\"";
    Escaped(out, labels[i].values[at[i]], true);
    out += '"';
  }
  return out;
}

// One sample line: name, the label pairs (with one more pair when given)
// and the value.
void Sample(std::string& out, std::string_view name, std::string_view suffix, std::string_view pairs,
            std::string_view extra, std::string_view value) {
  out += name;
  out += suffix;
  if (!pairs.empty() || !extra.empty()) {
    out += '{';
    out += pairs;
    if (!pairs.empty() && !extra.empty()) out += ',';
    out += extra;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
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
  // The bounds' pairs, the same for every cell.
  std::vector<std::string> les;
  for (size_t b = 0; b <= buckets_.size() && kind_ == Kind::kHistogram; ++b) {
    les.push_back("le=\"" + (b < buckets_.size() ? Float(buckets_[b]) : std::string("+Inf")) + "\"");
  }
  for (size_t cell = 0; cell < cells_; ++cell) {
    if (kind_ != Kind::kHistogram) {
      Sample(out, name_, "", LabelPairs(labels_, cell), "", fmt::format_int(Value(cell)).str());
      continue;
    }
    std::vector<int64_t> counts(bounds_ns_.size() + 1);
    uint64_t total = 0;
    for (size_t b = 0; b < counts.size(); ++b) {
      counts[b] = slot(cell, b);
      total += static_cast<uint64_t>(counts[b]);
    }
    if (total == 0 && !labels_.empty()) continue;
    const int64_t sum_ns = slot(cell, bounds_ns_.size() + 1);
    const std::string pairs = LabelPairs(labels_, cell);
    uint64_t running = 0;
    for (size_t b = 0; b < counts.size(); ++b) {
      running += static_cast<uint64_t>(counts[b]);
      Sample(out, name_, "_bucket", pairs, les[b], fmt::format_int(running).c_str());
    }
    Sample(out, name_, "_sum", pairs, "", Float(static_cast<double>(sum_ns) / 1e9));
    Sample(out, name_, "_count", pairs, "", fmt::format_int(running).c_str());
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
