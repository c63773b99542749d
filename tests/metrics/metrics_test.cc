// The instruments and their two text forms, read back by outside parsers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "metrics/metrics.h"
#include "metrics/parsers.h"

namespace orim::metrics {
namespace {

using namespace std::chrono_literals;

std::string Text(const Family& f, Format fmt = Format::kText) {
  std::string out;
  f.Write(out, fmt);
  return out;
}

TEST(Family, CellsFollowTheLabelsAndClampToTheLastValue) {
  Family f(Kind::kCounter, "t_cells_total", "h", {{"a", {"x", "y"}}, {"b", {"1", "2", "other"}}}, false);
  EXPECT_EQ(f.Cells(), 6u);
  EXPECT_EQ(f.Cell({0, 0}), 0u);
  EXPECT_EQ(f.Cell({1, 2}), 5u);
  EXPECT_EQ(f.Cell({1, 9}), 5u);  // past the values: the last one
  EXPECT_EQ(f.IndexOf(1, "2"), 1u);
  EXPECT_EQ(f.IndexOf(1, "/api/tasks/12"), 3u);  // not a value: past the end, so "other"
  f.Add(f.Cell({0, f.IndexOf(1, "nope")}));
  EXPECT_EQ(Text(f),
            "# HELP t_cells_total h\n# TYPE t_cells_total counter\n"
            "t_cells_total{a=\"x\",b=\"1\"} 0\nt_cells_total{a=\"x\",b=\"2\"} 0\nt_cells_total{a=\"x\",b=\"other\"} 1\n"
            "t_cells_total{a=\"y\",b=\"1\"} 0\nt_cells_total{a=\"y\",b=\"2\"} 0\nt_cells_total{a=\"y\",b=\"other\"} 0\n");
}

TEST(Family, HistogramBucketsAreCumulativeAndABoundHoldsItsEqual) {
  Family f(Kind::kHistogram, "t_seconds", "h", {}, false, {0.001, 0.01});
  f.Observe(0, 1ms);     // on the bound: in it
  f.Observe(0, 1001us);  // above: the next
  f.Observe(0, 20ms);    // above every bound
  f.Observe(0, -5ms);    // a clock step back counts as 0
  EXPECT_EQ(f.Count(0), 4u);
  EXPECT_EQ(Text(f),
            "# HELP t_seconds h\n# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.001\"} 2\nt_seconds_bucket{le=\"0.01\"} 3\nt_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_seconds_sum 0.022001\nt_seconds_count 4\n");
}

TEST(Family, ALabelledHistogramListsOnlyCellsThatSawAnObservation) {
  Family f(Kind::kHistogram, "t_l_seconds", "h", {{"code", {"2xx", "5xx"}}}, false, {1});
  EXPECT_EQ(Text(f), "# HELP t_l_seconds h\n# TYPE t_l_seconds histogram\n");
  f.Observe(f.Cell({1}), 2s);
  EXPECT_EQ(Text(f),
            "# HELP t_l_seconds h\n# TYPE t_l_seconds histogram\n"
            "t_l_seconds_bucket{code=\"5xx\",le=\"1.0\"} 0\nt_l_seconds_bucket{code=\"5xx\",le=\"+Inf\"} 1\n"
            "t_l_seconds_sum{code=\"5xx\"} 2.0\nt_l_seconds_count{code=\"5xx\"} 1\n");
}

// The two forms differ in the TYPE lines of counters and info metrics.
TEST(Family, TypeLinesOfBothForms) {
  struct Case {
    Kind kind;
    const char* name;
    const char* text;
    const char* openmetrics;
  } cases[] = {
      {Kind::kCounter, "t_a_total", "# TYPE t_a_total counter", "# TYPE t_a counter"},
      {Kind::kGauge, "t_b", "# TYPE t_b gauge", "# TYPE t_b gauge"},
      {Kind::kInfo, "t_c_info", "# TYPE t_c_info gauge", "# TYPE t_c info"},
  };
  for (const Case& c : cases) {
    Family f(c.kind, c.name, "h", {}, false);
    EXPECT_NE(Text(f).find(std::string(c.text) + "\n"), std::string::npos) << c.name;
    EXPECT_NE(Text(f, Format::kOpenMetrics).find(std::string(c.openmetrics) + "\n"), std::string::npos) << c.name;
  }
  Family info(Kind::kInfo, "t_d_info", "h", {{"version", {"1.2.3"}}}, false);
  EXPECT_NE(Text(info).find("t_d_info{version=\"1.2.3\"} 1\n"), std::string::npos);
}

TEST(Family, HelpAndLabelValuesAreEscaped) {
  Family f(Kind::kGauge, "t_esc", "a \\ b\nc \"q\"", {{"v", {"x\"y\\z\nw"}}}, false);
  EXPECT_EQ(Text(f), "# HELP t_esc a \\\\ b\\nc \"q\"\n# TYPE t_esc gauge\nt_esc{v=\"x\\\"y\\\\z\\nw\"} 0\n");
}

TEST(Format, AcceptChoosesTheForm) {
  EXPECT_EQ(FormatFor(""), Format::kText);
  EXPECT_EQ(FormatFor("text/plain;version=0.0.4;q=0.5,*/*;q=0.1"), Format::kText);
  EXPECT_EQ(FormatFor("application/openmetrics-text;version=1.0.0,text/plain;q=0.5"), Format::kOpenMetrics);
  EXPECT_EQ(ContentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::kOpenMetrics), "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

TEST(StatusClass, EachHundredAndNoAnswer) {
  const std::pair<int, const char*> cases[] = {{101, "1xx"}, {200, "2xx"}, {304, "3xx"}, {401, "4xx"},
                                                {599, "5xx"}, {0, "error"}, {600, "error"}, {99, "error"}};
  for (const auto& [status, want] : cases) EXPECT_EQ(StatusClasses()[StatusClass(status)], want) << status;
}

// The process's own figures and every kind, as the outside readers take
// them.
TEST(WriteAll, BothFormsPassOutsideParsers) {
  static Family counter(Kind::kCounter, "t_all_total", "A counter.", {{"k", {"a", "b"}}});
  static Family hist(Kind::kHistogram, "t_all_seconds", "A histogram.", {{"k", {"a", "b"}}});
  static Family info(Kind::kInfo, "t_version_info", "An info.", {{"version", {"0.1"}}});
  counter.Add(counter.Cell({1}), 3);
  hist.Observe(hist.Cell({0}), 3ms);
  std::string text, om;
  WriteAll(text, Format::kText);
  WriteAll(om, Format::kOpenMetrics);
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos) << text;
  EXPECT_NE(text.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
  EXPECT_TRUE(om.ends_with("\n# EOF\n"));
  auto prom = testing::PromtoolCheck(text);
  if (!prom) GTEST_SKIP() << "promtool is not installed here (Debian package prometheus; scripts/setup installs it)";
  EXPECT_EQ(*prom, "") << text;
  auto parsed = testing::OpenMetricsCheck(om);
  if (!parsed) GTEST_SKIP() << "python3-prometheus-client is not installed here (scripts/setup installs it)";
  EXPECT_EQ(*parsed, "") << om;
}

}  // namespace
}  // namespace orim::metrics
