// Outside readers of the exposition text: Debian's promtool (`promtool
// check metrics`, the Prometheus text format) and the OpenMetrics parser of
// Debian's python3-prometheus-client. Each answers "" when the text passes,
// the reader's complaint when it does not, and nullopt when the reader is
// not installed here (scripts/setup installs both).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orim::metrics::testing {

inline std::optional<std::string> RunReader(const std::string& text, const std::string& command) {
  char dir[] = "/tmp/orim-metrics-parse-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::string("mkdtemp failed");
  const std::string in = std::string(dir) + "/in.txt", out = std::string(dir) + "/out.txt";
  std::ofstream(in) << text;
  // A reader that hangs is ended after a minute.
  const int rc = std::system(("timeout 60 " + command + " < '" + in + "' > '" + out + "' 2>&1").c_str());
  std::stringstream said;
  said << std::ifstream(out).rdbuf();
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  if (rc == 0) return std::string();
  return "exit " + std::to_string(rc) + ": " + said.str();
}

inline std::optional<std::string> PromtoolCheck(const std::string& text) {
  if (::access("/usr/bin/promtool", X_OK) != 0) return std::nullopt;
  return RunReader(text, "/usr/bin/promtool check metrics");
}

inline std::optional<std::string> OpenMetricsCheck(const std::string& text) {
  if (::access("/usr/lib/python3/dist-packages/prometheus_client/openmetrics/parser.py", R_OK) != 0) return std::nullopt;
  return RunReader(text,
                   "/usr/bin/python3 -c 'import sys; from prometheus_client.openmetrics.parser import "
                   "text_string_to_metric_families as p; list(p(sys.stdin.read()))'");
}

}  // namespace orim::metrics::testing
