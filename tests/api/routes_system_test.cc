// The machine load, usage and update routes: the query checks, the
// development-only usage report and how updater failures are answered.
#include <algorithm>
#include <cstdlib>

#include "api/routes_fixture.h"
#include "buildinfo/buildinfo.h"

namespace orim::api::testing {
namespace {

// An error kind without an HTTP status of its own, used by the stub's check below.
inline constexpr ErrorKind kErrFeed{"update feed"};

using SystemRoutesTest = RoutesTest;

// Without a range the answer is for 1h, and 24h is the only other value accepted. The refusal is
// checked field by field, including the text that lists the choices.
TEST_F(SystemRoutesTest, SnapshotRangeDefaultsAndIsChecked) {
  auto a = Do("GET", "/api/system");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a).Val("range").Str(), "1h");
  EXPECT_EQ(JSON(Do("GET", "/api/system?range=24h")).Val("range").Str(), "24h");

  a = Do("GET", "/api/system?range=7d");
  ASSERT_EQ(a.status, 422) << a.body;
  // The item is copied out in the same statement, while the temporary parsed answer it comes from
  // still exists.
  const json::Value item = JSON(a).Val("detail").IfList()->at(0);
  EXPECT_EQ(item.Val("type").Str(), "literal_error");
  EXPECT_EQ(item.Val("msg").Str(), "Input should be '1h' or '24h'");
  EXPECT_EQ(item.Val("input").Str(), "7d");
  EXPECT_EQ(*json::Marshal(item.Val("loc")), R"(["query","range"])");
  EXPECT_EQ(*json::Marshal(item.Val("ctx")), R"({"expected":"'1h' or '24h'"})");
}

TEST_F(SystemRoutesTest, UsageDaysBoundsInADevelopmentBuild) {
  ::setenv("ORIM_AGENT_DEV", "1", 1);
  // The variable is set before this call so that the new server is built with the usage route.
  Serve(cfg_, true);
  struct Case {
    const char* days;
    int status;
  };
  // Days run up to 366 and 0 is too low. %2B7 is an encoded +7, since a bare plus in a query is
  // commonly read as a space; a signed number and 7.0 both pass as whole numbers.
  for (const Case& c : {Case{"0", 422}, Case{"367", 422}, Case{"366", 200}, Case{"%2B7", 200}, Case{"7.0", 200},
                        Case{"x", 422}}) {
    auto a = Do("GET", std::string("/api/usage?days=") + c.days);
    EXPECT_EQ(a.status, c.status) << c.days << " " << a.body;
  }
  auto a = Do("GET", "/api/usage");
  ASSERT_EQ(a.status, 200) << a.body;
  // Leaving days out means 30.
  EXPECT_EQ(JSON(a).Val("days").Int(), 30);
  a = Do("GET", "/api/usage?days=0");
  EXPECT_EQ(*json::Marshal(JSON(a).Val("detail").IfList()->at(0).Val("loc")), R"(["query","days"])");
  ::unsetenv("ORIM_AGENT_DEV");
}

TEST_F(SystemRoutesTest, UsageIsNoRouteOutsideADevelopmentBuild) {
  ::unsetenv("ORIM_AGENT_DEV");
  // A development build can report this mode even with the variable unset, and then the route is
  // there and the checks below do not apply.
  if (buildinfo::DevMode()) GTEST_SKIP() << "this build is a development build";
  Serve(cfg_, true);
  // Looks at the route table as well as the answer, since a registered handler could also reply
  // 404.
  for (const Route& rt : api_->Routes()) EXPECT_NE(rt.Pattern, "GET /api/usage");
  EXPECT_EQ(Do("GET", "/api/usage").status, 404);
}

// Covers three outcomes: apply fails with a status of its own, check fails with a plain error, and
// status succeeds.
class StubUpdater : public UpdateAPI {
 public:
  Result<json::Value> UpdateApply(const base::Context&) override { return Fail(errDetail(409, "tasks are running")); }
  Result<json::Value> UpdateCheck(const base::Context&) override {
    // Carries no status, so the route has to choose one: the test expects 502 with the message as
    // detail, while the 409 from apply passes through unchanged.
    return Fail(orim::Error(kErrFeed, "the release feed is down"));
  }
  Result<json::Value> UpdateStatus(const base::Context&) override { return json::Value(json::Obj{{"state", "idle"}}); }
};

TEST_F(SystemRoutesTest, UpdateRoutesAnswerWithOrWithoutAnUpdater) {
  // Written exactly like route patterns, so the same strings serve for the table lookup and, split
  // at the first space, as method and path for a request.
  const char* const routes[] = {"GET /api/update", "POST /api/update/check", "POST /api/update/apply"};
  auto expectNone = [&](const char* when) {
    for (const char* m : routes) {
      const std::string s(m);
      auto a = Do(s.substr(0, s.find(' ')), s.substr(s.find(' ') + 1));
      EXPECT_EQ(a.status, 404) << when << " " << m;
      EXPECT_EQ(a.body, R"({"detail":"automatic updates are not part of this agent"})") << when << " " << m;
    }
  };
  // A server built without an updater (the desktop's headless mode) still
  // has the routes: they say there is none.
  ASSERT_EQ(api_->Update, nullptr);
  for (const char* m : routes) {
    // Held in a local so that begin and end belong to the same list.
    const auto all = api_->Routes();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Route& rt) { return rt.Pattern == m; })) << m;
  }
  expectNone("never had one");

  // Set on the running server without another Serve call, so the handlers must look at Update on
  // each request and not remember what was there at the start.
  api_->Update = std::make_shared<StubUpdater>();
  auto a = Do("GET", "/api/update");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"state":"idle"})");
  a = Do("POST", "/api/update/check");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"detail":"the release feed is down"})");
  a = Do("POST", "/api/update/apply");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"detail":"tasks are running"})");

  // An updater let go of later: the routes answer that there is none.
  api_->Update.reset();
  expectNone("let go");
}

}  // namespace
}  // namespace orim::api::testing
