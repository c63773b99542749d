// GET /metrics over a real listener, after a run on the fake engine: who may
// read it, the text as outside parsers read it, the label values against
// the families' bounded sets, and the dashboard of docs/observability.md
// against the metrics a scrape names.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "api/routes_fixture.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "metrics/parsers.h"
#include "runner/runner_access.h"

namespace orim::api::testing {
namespace {

// The samples of a scrape: metric name -> the label sets seen.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
};

std::vector<Sample> Samples(const std::string& text) {
  std::vector<Sample> out;
  std::istringstream in(text);
  static const std::regex kLine(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+$)");
  static const std::regex kPair(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)\")");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    Sample s{m[1], {}};
    const std::string pairs = m[3];
    for (auto it = std::sregex_iterator(pairs.begin(), pairs.end(), kPair); it != std::sregex_iterator(); ++it) {
      s.labels[(*it)[1]] = (*it)[2];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A sample's family: its name less a histogram's suffix.
const metrics::Family* FamilyOf(const std::string& sample) {
  for (const metrics::Family* f : metrics::Registered()) {
    if (sample == f->Name()) return f;
    if (f->kind() != metrics::Kind::kHistogram) continue;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (sample == f->Name() + suffix) return f;
    }
  }
  return nullptr;
}

int64_t ValueOf(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + series.size() + 2));
}

class MetricsRoutesTest : public RoutesTest {};

TEST_F(MetricsRoutesTest, AScrapeAfterARunPassesOutsideParsersWithBoundedLabels) {
  Scenario(R"({"turn": [[{"init": "s1"}, {"text": "done here"}, {"result": {"result": "done here"}}]]})");
  const int64_t id = AddTask("task", "work");
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitStatus(id, "done"));
  ASSERT_TRUE(WaitIdle(*runner_));  // the run's end is counted once its process is gone
  Do("GET", "/health");
  Do("GET", "/api/tasks/999999");

  auto a = Do("GET", "/metrics");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = a.body;
  EXPECT_GE(ValueOf(text, "orim_runs_started_total"), 1) << text;
  EXPECT_GE(ValueOf(text, R"(orim_runs_ended_total{outcome="done"})"), 1) << text;
  EXPECT_GE(ValueOf(text, R"(orim_http_request_duration_seconds_count{group="HealthRoutes",code="2xx"})"), 1);
  EXPECT_GE(ValueOf(text, R"(orim_http_request_duration_seconds_count{group="TasksRoutes",code="4xx"})"), 1);
  EXPECT_GE(ValueOf(text, "orim_engine_start_seconds_count"), 1);
  EXPECT_GE(ValueOf(text, "orim_store_write_duration_seconds_count"), 1);
  EXPECT_GE(ValueOf(text, R"(orim_http_connections_open{listener="other"})"), 1);  // this scrape's own
  EXPECT_EQ(ValueOf(text, "orim_runs_running"), 0);
  EXPECT_NE(text.find("\norim_build_info{version=\""), std::string::npos);

  // Every label value is one of its family's; no id, path or text.
  std::set<std::string> names;
  for (const Sample& s : Samples(text)) {
    names.insert(s.name);
    const metrics::Family* f = FamilyOf(s.name);
    ASSERT_NE(f, nullptr) << "a sample of no family: " << s.name;
    for (const auto& [k, v] : s.labels) {
      if (k == "le" && f->kind() == metrics::Kind::kHistogram) continue;
      bool known = false;
      for (const metrics::Label& l : f->Labels()) known = known || (l.name == k && std::ranges::count(l.values, v) > 0);
      EXPECT_TRUE(known) << s.name << " " << k << "=" << v;
    }
  }
  EXPECT_EQ(text.find("999999"), std::string::npos);

  auto prom = metrics::testing::PromtoolCheck(text);
  if (!prom) GTEST_SKIP() << "promtool is not installed here (Debian package prometheus; scripts/setup installs it)";
  EXPECT_EQ(*prom, "") << text;
  auto om = Do("GET", "/metrics", "", {"Accept: application/openmetrics-text; version=1.0.0"});
  ASSERT_EQ(om.status, 200);
  EXPECT_EQ(om.Header("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.body.ends_with("# EOF\n"));
  auto parsed = metrics::testing::OpenMetricsCheck(om.body);
  if (!parsed) GTEST_SKIP() << "python3-prometheus-client is not installed here (scripts/setup installs it)";
  EXPECT_EQ(*parsed, "") << om.body;
}

// The owner on this computer, a session, or the token; never an anonymous
// remote client.
TEST_F(MetricsRoutesTest, WhoMayRead) {
  const std::string cookie = SignInCookie("correct horse battery");
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"metrics.token", "scrape-me-0123456789"}}));
  struct Case {
    const char* name;
    bool same_user;
    std::vector<std::string> headers;
    int want;
  } cases[] = {
      {"the owner on loopback", true, {}, 200},
      {"a remote client", false, {}, 401},
      {"a remote client with a wrong token", false, {"Authorization: Bearer scrape-me-012345678"}, 401},
      {"a remote client with the token", false, {"Authorization: Bearer scrape-me-0123456789"}, 200},
      {"a remote client with the token in lower case", false, {"authorization: bearer scrape-me-0123456789"}, 200},
      {"a remote client with a session", false, {cookie}, 200},
      {"a forwarded loopback request", true, {"X-Forwarded-For: 203.0.113.9"}, 401},
  };
  for (const Case& c : cases) {
    same_user_ = c.same_user;
    auto a = Do("GET", "/metrics", "", c.headers);
    EXPECT_EQ(a.status, c.want) << c.name << ": " << a.body;
    if (c.want == 401) {
      EXPECT_EQ(a.body, R"({"detail":"unauthorized"})") << c.name;
      EXPECT_EQ(a.Header("WWW-Authenticate"), "Bearer") << c.name;
    }
  }
  // No token set: a bearer of the empty text is nobody.
  ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"metrics.token", json::Value()}}));
  same_user_ = false;
  EXPECT_EQ(Do("GET", "/metrics", "", {"Authorization: Bearer "}).status, 401);
  EXPECT_EQ(Do("GET", "/metrics", "", {"Authorization: Bearer scrape-me-0123456789"}).status, 401);
}

// Through the remote-access listener's chain (never same-user local trust)
// an anonymous loopback peer is a remote client.
TEST_F(MetricsRoutesTest, TheRemoteListenerNeverTrustsTheLoopbackPeer) {
  httpd::Router router;
  ASSERT_TRUE(router.Handle("/", api_->RemoteHandler("")));
  httpd::Server remote(std::move(router), {});
  auto b = remote.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(b) << b.error().What();
  same_user_ = true;
  EXPECT_EQ(Curl(b->port, "GET", "/metrics").status, 401);
  EXPECT_EQ(Do("GET", "/metrics").status, 200);
  remote.Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

// Every metric the dashboard's queries name is one a scrape has.
TEST_F(MetricsRoutesTest, TheDashboardNamesOnlyMetricsAScrapeHas) {
  std::ifstream f(std::string(ORIM_SOURCE_DIR) + "/docs/observability.md");
  std::stringstream doc;
  doc << f.rdbuf();
  const std::string md = doc.str();
  const size_t open = md.find("```json\n");
  ASSERT_NE(open, std::string::npos);
  const size_t close = md.find("\n```", open + 8);
  auto dash = json::ParseJSON(md.substr(open + 8, close - open - 8));
  ASSERT_TRUE(dash) << dash.error().What();

  const std::string text = Do("GET", "/metrics").body;
  std::set<std::string> have;
  for (const metrics::Family* fam : metrics::Registered()) {
    if (text.find("# TYPE " + fam->Name() + " ") == std::string::npos) continue;
    have.insert(fam->Name());
    if (fam->kind() == metrics::Kind::kHistogram) {
      for (const char* s : {"_bucket", "_sum", "_count"}) have.insert(fam->Name() + s);
    }
  }
  static const std::regex kMetric(R"(\b(orim_[a-z0-9_]+|process_[a-z0-9_]+)\b)");
  size_t named = 0;
  for (const json::Value& panel : *(*dash)["panels"].IfList()) {
    for (const json::Value& target : *panel["targets"].IfList()) {
      const std::string expr(target["expr"].Str());
      for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kMetric); it != std::sregex_iterator(); ++it) {
        ++named;
        EXPECT_TRUE(have.contains((*it)[1])) << panel["title"].Str() << ": " << (*it)[1];
      }
    }
  }
  EXPECT_GE(named, 20u);
}

}  // namespace
}  // namespace orim::api::testing
