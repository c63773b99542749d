/*
 * Drives the /token endpoint through in-process requests and pins its status codes, bodies,
 * headers and log lines. The fixture gives the server a scripted token source and a hand-moved
 * clock: a test sets the source's answer, sends a request with Get, then reads the recorded calls
 * and the logs. The source's fields are shared with the thread that runs a fetch, hence its mutex.
 * Canonical and SameURL are tested directly at the end.
 */
#include <gtest/gtest.h>

#include "fakes/clocks.h"
#include "fakes/waitfor.h"
#include "harness.h"

namespace orim::mcpserver::testing {
namespace {

class FakeSource : public TokenSource {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> calls;
  std::string token = "tok-SECRET-1";
  std::optional<Error> err;
  // hold parks a call until a test clears it and notifies cv. finished is set after that wait and
  // stays set.
  bool hold = false, finished = false;
  Result<std::string> AccessToken(const base::Context&, const std::string& name, bool force) override {
    std::unique_lock lk(mu);
    calls.emplace_back(name, force);
    fakes::AwaitOrEnd(cv, lk, [&] { return !hold; }, "the test to let the token go", std::chrono::seconds(60));
    finished = true;
    cv.notify_all();
    // An error wins over the token. An empty token still returns as a success, which the endpoint
    // has to treat as no token.
    if (err) return Fail(*err);
    return token;
  }
};

struct Token : Fixture {
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  fakes::ManualClocks clocks{Time(std::chrono::seconds(1'000'000))};
  Token() {
    opts.OAuth = src;
    opts.Clocks = &clocks;
    core->AddRun("other", MainChat(8));
    // noflag has no enabled key and still gets a token in the Connectors test, so a missing flag
    // counts as on.
    core->servers = json::ParseJSON(R"({"gh":{"auth":"oauth","enabled":true,"url":"https://LOCALHOST:8080/Mcp"},
        "plain":{"url":"https://x"},"off":{"auth":"oauth","enabled":false,"url":"https://y"},
        "noflag":{"auth":"oauth","url":"https://z/"}})")
                        .value();
    core->oauth_urls["gh"] = "https://localhost:8080/Mcp";
  }
  // The query must already be percent-encoded. An empty secret leaves the header out instead of
  // sending it empty.
  httpd::InProcessResponse Get(const std::string& query, std::string_view secret = kSecret) {
    httpd::Headers h;
    h.Set("Host", "127.0.0.1:1");
    if (!secret.empty()) h.Set("X-Kelmo-Agent-Task", secret);
    return Raw("GET", "/token?" + query, h);
  }
};

TEST_F(Token, LLM) {
  core->llm = [](const base::Context&) -> Result<std::string> { return std::string("llm-tok"); };
  auto r = Get("kind=llm");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"token":"llm-tok"})");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Get("kind=llm", "").status, 401);
  EXPECT_EQ(Get("kind=llm", "").body, "unknown task");
  core->llm = [](const base::Context&) -> Result<std::string> {
    return Fail(Error("sign-in refused: refresh_token=abcdefghijklmnop"));
  };
  r = Get("kind=llm");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "no token");
  core->runner = false;
  EXPECT_EQ(Get("kind=llm").status, 503);
  for (auto& l : Logs()) EXPECT_EQ(l.find("abcdefghijklmnop"), std::string::npos) << l;
  httpd::Headers h;
  h.Set("Host", "127.0.0.1");
  // This request has no task header, yet the answer is about the method, so the method is checked
  // before the secret.
  EXPECT_EQ(Raw("POST", "/token?kind=llm", h).body, "GET only");
}

TEST_F(Token, Connectors) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::string bearer = R"({"headers":{"Authorization":"Bearer tok-SECRET-1"}})";
  const std::string none = R"({"headers":{}})";
  // Fragment and letter case of scheme and host don't matter; path case and a trailing slash do. A
  // wrong or absent url still answers 200, with no headers, while a connector that is disabled,
  // lacks oauth or isn't known gives 404.
  const std::vector<Case> cases = {
      {"server=gh&url=https%3A%2F%2Flocalhost%3A8080%2FMcp%23top", 200, bearer},
      {"server=gh&url=HTTPS%3A%2F%2FLOCALHOST%3A8080%2FMcp", 200, bearer},
      {"server=gh&url=https%3A%2F%2Flocalhost%3A8080%2FMcp%2F", 200, none},
      {"server=gh&url=https%3A%2F%2Flocalhost%3A8080%2Fmcp", 200, none},
      {"server=gh", 200, none},
      {"server=gh&url=", 200, none},
      {"server=noflag&url=https%3A%2F%2Fz%2F", 200, bearer},
      {"server=off&url=https%3A%2F%2Fy", 404, "unknown connector"},
      {"server=plain&url=https%3A%2F%2Fx", 404, "unknown connector"},
      {"server=nope&url=https%3A%2F%2Fx", 404, "unknown connector"},
      {"url=https%3A%2F%2Fx", 404, "unknown connector"},
      {"kind=other", 404, "unknown connector"},
  };
  for (const Case& c : cases) {
    clocks.Advance(std::chrono::minutes(1));
    auto r = Get(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  bool refused = false;
  for (auto& l : Logs()) {
    refused |= l == "token for connector gh (task 1): asked without a url, refused";
    EXPECT_EQ(l.find("tok-SECRET"), std::string::npos) << l;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(Get("server=gh&url=https%3A%2F%2Flocalhost%3A8080%2FMcp", "").status, 401);
}

// Requests go out at 0, 10 and 41 seconds: the second follows by 10 and forces a refresh, the
// third follows by 31 and does not. The other task also asks at 41 and isn't forced, so the
// interval is tracked per task.
TEST_F(Token, ForcedRefresh) {
  const std::string url = "server=gh&url=https%3A%2F%2Flocalhost%3A8080%2FMcp";
  Get(url);
  clocks.Advance(std::chrono::seconds(10));
  Get(url);
  clocks.Advance(std::chrono::seconds(31));
  Get(url);
  Get(url, "other");
  ASSERT_EQ(src->calls.size(), 4u);
  EXPECT_FALSE(src->calls[0].second);
  EXPECT_TRUE(src->calls[1].second);
  EXPECT_FALSE(src->calls[2].second);
  EXPECT_FALSE(src->calls[3].second);
  bool forced = false;
  for (auto& l : Logs()) forced |= l == "token for connector gh issued to task 1 (forced refresh)";
  EXPECT_TRUE(forced);
}

TEST_F(Token, SlowAndFailingSources) {
  const std::string url = "server=gh&url=https%3A%2F%2Flocalhost%3A8080%2FMcp";
  opts.TokenTimeout = std::chrono::milliseconds(50);
  src->hold = true;
  auto r = Get(url);
  EXPECT_EQ(r.body, R"({"headers":{}})");
  {
    // The source still runs to its end.
    std::unique_lock lk(src->mu);
    src->hold = false;
    src->cv.notify_all();
    // The call sets finished under mu and keeps the lock until it returns. Once this wait has the
    // lock back, that call no longer reads err or token, so the lines below can change them.
    EXPECT_TRUE(src->cv.wait_for(lk, std::chrono::seconds(10), [&] { return src->finished; }));
  }
  src->err = Error("refresh failed: token=leaky-text");
  r = Get(url);
  EXPECT_EQ(r.body, R"({"headers":{}})");
  src->err.reset();
  src->token = "";
  EXPECT_EQ(Get(url).body, R"({"headers":{}})");
  opts.OAuth = nullptr;
  srv.reset();
  EXPECT_EQ(Get(url).body, R"({"headers":{}})");
  auto logs = Logs();
  std::vector<std::string> want = {"token for connector gh (task 1): timed out",
                                   "token for connector gh (task 1) failed: error",
                                   "token for connector gh (task 1): none (sign in needed)"};
  for (auto& w : want) EXPECT_NE(std::find(logs.begin(), logs.end(), w), logs.end()) << w;
  for (auto& l : logs) EXPECT_EQ(l.find("leaky"), std::string::npos) << l;
}

// A fetch outlives the request that gave up on it, not the server: the
// server's end stops it and waits for it.
TEST_F(Token, TheServerEndsTheFetchesItLeftRunning) {
  // Sleeps on the context, so within the test's lifetime it returns only if that context is ended.
  struct Blocking : TokenSource {
    std::atomic<bool> saw_end{false};
    Result<std::string> AccessToken(const base::Context& ctx, const std::string&, bool) override {
      (void)base::Sleep(ctx, std::chrono::hours(1));
      saw_end = ctx.Done();
      return std::string();
    }
  };
  auto blocking = std::make_shared<Blocking>();
  opts.OAuth = blocking;
  opts.TokenTimeout = std::chrono::milliseconds(1);
  EXPECT_EQ(Get("server=gh&url=https%3A%2F%2Flocalhost%3A8080%2FMcp").body, R"({"headers":{}})");
  // saw_end is read straight after this, so the reset must not return before the fetch has.
  srv.reset();
  EXPECT_TRUE(blocking->saw_end.load());
}

TEST(Canonical, Forms) {
  EXPECT_TRUE(SameURL("HTTPS://LOCALHOST:8080/Mcp#top", "https://localhost:8080/Mcp"));
  EXPECT_FALSE(SameURL("https://localhost/mcp", "https://localhost:443/mcp"));
  EXPECT_FALSE(SameURL("https://h/mcp", "https://h/mcp/"));
  // The whole authority is lowered, user name included; path and query keep their case and the
  // fragment is dropped.
  EXPECT_EQ(Canonical("HTTP://User@Host:1/P?Q=A#f"), "http://user@host:1/P?Q=A");
  EXPECT_EQ(Canonical("1http://X"), "1http://X");
  EXPECT_EQ(Canonical("//Host/Path"), "//host/Path");
  EXPECT_EQ(Canonical("mailto:Me"), "mailto:Me");
}

}  // namespace
}  // namespace orim::mcpserver::testing
