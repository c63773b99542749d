/*
 * Builds API servers without a store and sends them requests in process, with no socket. The tests
 * register small handlers of their own and look at the status, body and route list, which shows
 * how access levels, duplicate patterns and path matching are decided. A fake core is then
 * installed to follow how the engine, registry and account manager are connected and when the
 * health answer is made anew. The last test starts a domain whose jobs are replaced by counters
 * and checks what runs in each mode.
 */
#include "api/own_server.h"
#include "api/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

#include "api/errors.h"
#include "httpd/server.h"
#include "kelmoauth/manager.h"

namespace orim::api {
namespace {

// Sends one request through the server's handler. A Host given by the caller is kept, so a test
// can choose its own.
httpd::InProcessResponse Get(const Server& s, std::string method, std::string target,
                             httpd::Headers headers = {}) {
  httpd::InProcessRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  if (!req.headers.Has("Host")) req.headers.Set("Host", "127.0.0.1");  // the host guard needs one
  return httpd::ServeInProcess(s.Handler(), std::move(req));
}

// Makes a handler that answers with its text and then the captured path values, as in "task
// task_id=12". The body thus tells which route was chosen and what it matched. The text is
// captured by value because the handler outlives this call.
httpd::Handler Says(std::string text) {
  return [text](httpd::Request& r, httpd::ResponseWriter& w) {
    std::string v;
    for (const auto& [k, val] : r.path_values) v += " " + k + "=" + val;
    (void)w.Reply(200, text + v);
  };
}

TEST(Access, String) {
  EXPECT_EQ(String(Access::kPublic), "public");
  EXPECT_EQ(String(Access::kSetup), "setup");
  EXPECT_EQ(String(Access::kSession), "session");
  EXPECT_EQ(String(Access::kSessionReauth), "session+reauth");
  EXPECT_EQ(String(Access::kMCPTask), "mcp-task");
  // A value without a name is printed as its number, so a bad level can still be recognised in a
  // message.
  EXPECT_EQ(String(static_cast<Access>(7)), "Access(7)");
}

// Without a store there are no sessions to check against, so everything that is not public has to
// be refused. Setup routes count as not public here.
TEST(Server, StorelessServerDeniesNonPublic) {
  config::Config cfg;
  auto s = testing::ForStore(cfg, nullptr);
  // The route groups mount their routes; the catch-all comes last.
  ASSERT_FALSE(s->Routes().empty());
  EXPECT_EQ(s->Routes().front(), (Route{"GET /health", Access::kPublic}));
  EXPECT_EQ(s->Routes().back(), (Route{"/", Access::kPublic}));
  // Counts just the groups that have a make function. The number has to be updated when such a
  // group is added or removed.
  const auto& groups = Server::RouteGroups();
  EXPECT_EQ(std::count_if(groups.begin(), groups.end(), [](const Server::RouteGroup& g) { return g.make != nullptr; }),
            32);
  EXPECT_EQ(s->Registry, nullptr);
  EXPECT_EQ(s->Kelmo, nullptr);  // no registry: no account manager

  s->Register("GET /ping", Access::kPublic, Says("ping"));
  s->Register("POST /api/setup/owner", Access::kSetup, Says("setup"));
  EXPECT_EQ(Get(*s, "GET", "/ping").body, "ping");
  auto setup = Get(*s, "POST", "/api/setup/owner");
  EXPECT_EQ(setup.status, 401);
  EXPECT_EQ(setup.body, R"({"detail":"unauthorized"})");
  // A websocket handshake is refused with 403 where a plain request to the same route gets 401.
  // The headers are deliberately awkward: Upgrade comes second in the Connection list and
  // "WebSocket" has capitals, so the match must work on list items and ignore case.
  httpd::Headers up;
  up.Set("Connection", "keep-alive, Upgrade");
  up.Set("Upgrade", "WebSocket");
  auto ws = Get(*s, "GET", "/ws", up);
  EXPECT_EQ(ws.status, 403);
  EXPECT_EQ(ws.body, R"({"detail":"unauthorized"})");
  EXPECT_EQ(ws.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Get(*s, "GET", "/ws").status, 401);
}

// The third argument replaces the access check with one that returns the handler untouched, so
// this test is about registering alone.
TEST(Server, RegisterRefusals) {
  config::Config cfg;
  auto s = testing::ForStore(cfg, nullptr, [](Access, httpd::Handler h) { return h; });
  // The server has mounted its own routes by now. Remembering their number lets the test look at
  // just those it added.
  const size_t built = s->Routes().size();
  s->Register("GET /x", Access::kSession, Says("x"));
  s->Register("POST /x", Access::kSession, Says("x"));  // another method: another route
  // Returns the text of the exception, or an empty string if registering succeeded. Another
  // exception type is not caught and fails the test.
  auto message = [&](std::string_view pattern, Access a) -> std::string {
    try {
      s->Register(pattern, a, Says(""));
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message("GET /x", Access::kSession), R"(api: route "GET /x" registered twice)");
  EXPECT_EQ(message("GET /y", static_cast<Access>(0)), R"(api: route "GET /y" has no access level)");
  EXPECT_EQ(message("GET /y", static_cast<Access>(6)), R"(api: route "GET /y" has no access level)");
  // The pattern holds a quote and a backslash, and the message shows both escaped, so the end of
  // the pattern stays clear.
  EXPECT_EQ(message("GET /q\"\\", static_cast<Access>(6)), R"(api: route "GET /q\"\\" has no access level)");
  // A refused route is not stored; the level check came before anything.
  const std::vector<Route> all = s->Routes();
  EXPECT_EQ(std::vector<Route>(all.begin() + static_cast<std::ptrdiff_t>(built), all.end()),
            (std::vector<Route>{{"GET /x", Access::kSession}, {"POST /x", Access::kSession}}));
  // "GET /y" was refused twice above. That it registers now shows that a refusal does not reserve
  // the pattern.
  s->Register("GET /y", Access::kPublic, Says("y"));
  EXPECT_EQ(s->Routes().back(), (Route{"GET /y", Access::kPublic}));
}

TEST(Server, MostSpecificWinsAndSlashCatchesTheRest) {
  config::Config cfg;
  // A UI folder that names nothing: no UI, whatever this build embeds.
  cfg.UIDir = "/nonexistent/orim-ui";
  auto s = testing::ForStore(cfg, nullptr, [](Access, httpd::Handler h) { return h; });
  // "/" is the static part's (no UI here: 404 Not Found).
  s->Register("GET /api/jobs/{task_id}", Access::kSession, Says("task"));
  // Registered after the pattern with {task_id}, which also matches "stats". The literal route
  // must win because it is more specific, not because of its place in the order.
  s->Register("GET /api/jobs/stats", Access::kSession, Says("stats"));
  s->Register("GET /api/jobs/{task_id}/files", Access::kSession, Says("files"));
  s->Register("GET /api/", Access::kSession, Says("api subtree"));
  struct Case {
    // "/api/other/deep" falls to the subtree route, as no longer pattern fits. Paths outside /api/
    // reach the catch-all, which gives the same 404 body for a GET and a POST.
    const char *method, *target, *want;
  } cases[] = {
      {"GET", "/api/jobs/12", "task task_id=12"},
      {"GET", "/api/jobs/stats", "stats"},
      {"GET", "/api/jobs/12/files", "files task_id=12"},
      {"GET", "/api/other/deep", "api subtree"},
      {"GET", "/index.html", R"({"detail":"Not Found"})"},
      {"GET", "/", R"({"detail":"Not Found"})"},
      {"POST", "/assets/app.js", R"({"detail":"Not Found"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(*s, c.method, c.target).body, c.want) << c.target;
}

// A core whose calls the tests can see.
class FakeCore : public Core, public Engine {
 public:
  // Tests set these fields directly. A null reg stands for a core without a registry, runner says
  // whether there is something to hook into, and account and changed record the calls the server
  // made.
  registry::Registry* reg = nullptr;
  bool runner = true;
  kelmoauth::Manager* account = nullptr;
  int changed = 0;
  registry::Registry* Reg() override { return reg; }
  Engine* AsEngine() override { return this; }
  bool HasRunner() override { return runner; }
  void UseAccount(kelmoauth::Manager* m) override { account = m; }
  void SigninChanged() override { ++changed; }
  Result<void> ApplySettings(const base::Context&, const json::Obj&, const json::Obj&) override { return Ok(); }
  Result<json::Value> ClaudeCheck(const base::Context&) override { return json::Value(); }
  Result<json::Value> Doctor(const base::Context&, bool) override { return json::Value(json::List{}); }
  // Returned by value on each call, so a test can alter the figures between two requests.
  HealthInfo health;
  HealthInfo Health() override { return health; }
  Result<json::Obj> Status(const base::Context&) override { return json::Obj{}; }
};

// A core installed after the server was built brings its engine and
// registry, and the account manager is pointed at that registry and hooked
// into the core's runner; a second core without a registry or runner keeps
// the registry and is not hooked.
TEST(Server, ACoreInstalledLaterHooksTheAccountManagerIn) {
  config::Config cfg;
  auto s = testing::ForStore(cfg, nullptr);
  registry::Registry reg;
  auto core1 = std::make_shared<FakeCore>();
  core1->reg = &reg;
  s.UseCore(core1);
  EXPECT_EQ(s->Engine, core1.get());
  EXPECT_EQ(s->Registry, &reg);
  ASSERT_NE(s->Kelmo, nullptr);
  EXPECT_EQ(s->Kelmo->Reg, &reg);
  EXPECT_EQ(core1->account, s->Kelmo);
  // Calls the hook by hand, as a change of account would. The count on the core proves that the
  // manager was connected to this core's SigninChanged.
  s->Kelmo->OnChange();
  EXPECT_EQ(core1->changed, 1);

  // Has neither registry nor runner. The engine is replaced regardless, but the registry already
  // in use must survive instead of being overwritten with null.
  auto core2 = std::make_shared<FakeCore>();
  core2->runner = false;
  s.UseCore(core2);
  EXPECT_EQ(s->Engine, core2.get());
  EXPECT_EQ(core2->account, nullptr);  // no runner to hook into
  EXPECT_EQ(s->Kelmo->Reg, &reg);      // the second core has no registry of its own
  EXPECT_EQ(s->Registry, &reg);
}

// /health keeps its answer, and makes it anew as soon as anything it shows
// changes: the engine's figures, the bridges' list (a new pointer), the
// instance, and whether the caller is direct.
TEST(Server, HealthAnswersAnewWhenWhatItShowsChanges) {
  config::Config cfg;
  auto s = testing::ForStore(cfg, nullptr);
  registry::Registry reg;
  auto core = std::make_shared<FakeCore>();
  core->reg = &reg;
  s.UseCore(core);
  s->Instance = std::string(32, 'a');
  auto list = [](std::vector<std::string> names) {
    json::List l;
    for (auto& n : names) l.emplace_back(json::Obj{{"name", n}, {"token_fingerprint", "ff"}});
    return std::make_shared<const json::Value>(std::move(l));
  };
  std::shared_ptr<const json::Value> bridges = list({"telegram"});
  // The lambda captures the variable by reference, so assigning a new list to bridges later
  // changes what the server is given, pointer included.
  s->HealthBridges = [&] { return bridges; };
  auto health = [&](bool direct) {
    httpd::InProcessRequest r;
    r.target = "/health";
    r.headers.Set("Host", "127.0.0.1:8790");
    if (!direct) r.headers.Set("X-Forwarded-For", "10.1.2.3");
    r.peer.kind = httpd::Peer::Kind::kTCP;
    r.peer.address = "127.0.0.1";
    auto a = httpd::ServeInProcess(s->Handler(), std::move(r));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");  // a kept answer is still never stored
    auto v = json::ParseJSON(a.body);
    return v ? *v : json::Value();
  };
  auto names = [](const json::Value& v) {
    std::vector<std::string> out;
    if (const json::List* l = v.Val("bridges").IfList()) {
      for (const auto& b : *l) out.emplace_back(b.Val("name").Str());
    }
    return out;
  };
  EXPECT_EQ(names(health(true)), (std::vector<std::string>{"telegram"}));
  // Asked twice with nothing changed, so the second reply may be the kept one and must say the
  // same.
  EXPECT_EQ(names(health(true)), (std::vector<std::string>{"telegram"}));
  bridges = list({"telegram", "bale"});
  EXPECT_EQ(names(health(true)), (std::vector<std::string>{"telegram", "bale"}));
  // A forwarded caller sees no bridges and a null version. The direct request after it gets the
  // version again, so an answer kept for one kind of caller is not handed to the other.
  json::Value far = health(false);
  EXPECT_TRUE(names(far).empty());
  EXPECT_TRUE(far.Val("version").IsNull());
  EXPECT_FALSE(health(true).Val("version").IsNull());
  // Changed in place, without telling the server, so it has to compare the figures on each
  // request.
  core->health.running = 3;
  core->health.paused_until = 1700000000.5;
  json::Value busy = health(true);
  EXPECT_EQ(busy.Val("running").Int(), 3);
  EXPECT_EQ(busy.Val("paused_until").Double(), 1700000000.5);
  s->Instance = std::string(32, 'b');
  EXPECT_EQ(health(true).Val("instance").Str(), std::string(32, 'b'));
}

// Blocks until the context is cancelled. The predicate is always false, so a stray wake-up does
// not end the wait and the stop token alone does. If the stop was requested earlier, it returns at
// once.
void WaitStop(const base::Context& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, ctx.StopToken(), [] { return false; });
}

// Runs the same domain with SafeMode off and on. Off, the rule loop, the due loop and the scaffold
// each run once; on, none of them does, and there is no background work to wait for.
TEST(Domain, StartAndSafeMode) {
  for (bool safe : {false, true}) {
    Domain d;
    d.Cfg.SafeMode = safe;
    std::vector<std::string> logged;
    std::mutex mu;
    std::atomic<int> rules{0}, due{0}, scaffold{0}, waited{0};
    // Expects two arrivals, one from each loop. Without it, the cancel below could come before a
    // loop has started.
    std::latch running(2);
    d.WikiLog = [&](std::string_view l) {
      std::lock_guard lock(mu);
      logged.emplace_back(l);
    };
    // Fails on purpose: the error must end up in the log and must not keep the loops from
    // starting.
    d.CleanLegacyRules = [](const base::Context&) -> Result<bool> { return Fail(orim::Error("locked")); };
    d.RunRules = [&](const base::Context& ctx) {
      ++rules;
      running.count_down();
      WaitStop(ctx);
    };
    d.RunDue = [&](const base::Context& ctx) {
      ++due;
      running.count_down();
      WaitStop(ctx);
    };
    d.ScaffoldAll = [&](const base::Context&) { ++scaffold; };
    // Runs the job at once on the calling thread, so the scaffold is counted without another
    // thread to wait for.
    d.Background = [&](std::function<void(const base::Context&)> job) { job(base::Context()); };
    d.WaitBackground = [&] { ++waited; };
    auto [ctx, cancel] = base::Context().WithCancel();
    auto stop = d.Start(ctx);
    // In safe mode nobody counts the latch down, so waiting there would hang forever.
    if (!safe) running.wait();
    // Cancelling comes before stop: both loops sit in WaitStop and return only once the context is
    // cancelled.
    cancel.Cancel();
    stop();
    EXPECT_EQ(rules, safe ? 0 : 1);
    EXPECT_EQ(due, safe ? 0 : 1);
    EXPECT_EQ(scaffold, safe ? 0 : 1);
    EXPECT_EQ(waited, safe ? 0 : 1);
    if (!safe) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], "rules: cannot remove the retired nightly-reflect rule: locked");
    }
  }
  Domain d;
  int got = 0;
  d.UseGroupSender(nullptr);  // no adapter: nothing happens
  // The hook is set after the first call, so the count of 1 comes from the second call alone.
  d.SetGroupSender = [&](GroupSender) { ++got; };
  d.UseGroupSender([](const base::Context&, const json::Value&, std::string_view, std::string_view)
                       -> Result<json::Obj> { return json::Obj{}; });
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace orim::api
