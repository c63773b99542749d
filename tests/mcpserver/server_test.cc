/*
 * Sends hand-built requests to the MCP server and checks the exact statuses, bodies and JSON-RPC
 * messages that come back. The tests go from the outside in: the guard on host, origin and task,
 * then the HTTP and JSON-RPC frame, the methods, the texts of tool errors, and calls that wait for
 * the owner. Most run in-process; the last one uses curl against a TCP listener. A call to
 * ask_owner blocks until the scripted core is given an answer or the call is cancelled, so those
 * tests make the request on a second thread or answer from inside the response writer. Options are
 * changed before the first request, which builds the server.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "harness.h"

namespace orim::mcpserver::testing {
namespace {

using Server_ = Fixture;

TEST_F(Server_, GuardTable) {
  // Without this handler /mcp/kelmo is a 404, but only for a known task: a caller without a secret
  // gets 401 there as on the other paths.
  opts.Kelmo = nullptr;
  struct Case {
    std::string method, path, host, secret, legacy, site, origin;
    int status;
    std::string body;  // "" for any
  };
  const std::string s(kSecret);
  // The rows also fix the order of the checks. A wrong or absent host is refused even with a good
  // secret, and a cross-site POST is refused before the task is looked at. A cross-site GET passes
  // that check and gets the endpoint's own 405. The two task headers may be sent singly or
  // together, but together they must agree: s with s passes, s with "other" is 401.
  const std::vector<Case> cases = {
      {"POST", "/mcp", "evil.example", s, "", "", "", 403, "forbidden host"},
      {"POST", "/mcp", "localhost.evil.example:80", s, "", "", "", 403, "forbidden host"},
      {"POST", "/mcp", "", s, "", "", "", 403, "forbidden host"},
      {"POST", "/mcp", "127.0.0.1:7777", s, "", "cross-site", "", 403, "cross-origin request refused"},
      {"POST", "/mcp", "127.0.0.1:7777", s, "", "same-site", "", 403, "cross-origin request refused"},
      {"POST", "/mcp", "127.0.0.1:7777", s, "", "", "http://127.0.0.1:8888", 403, "cross-origin request refused"},
      {"POST", "/mcp", "127.0.0.1:7777", s, "", "", "not a url", 403, "cross-origin request refused"},
      {"GET", "/mcp", "127.0.0.1:7777", s, "", "cross-site", "", 405, ""},
      {"POST", "/mcp", "127.0.0.1:7777", "", "", "", "", 401, "unknown task"},
      {"POST", "/mcp", "127.0.0.1:7777", "nope", "", "", "", 401, "unknown task"},
      {"POST", "/mcp", "127.0.0.1:7777", s, "other", "", "", 401, "unknown task"},
      {"POST", "/decide", "127.0.0.1:7777", "", "", "", "", 401, "unknown task"},
      {"POST", "/mcp/kelmo", "127.0.0.1:7777", "", "", "", "", 401, "unknown task"},
      {"POST", "/mcp/kelmo", "127.0.0.1:7777", s, "", "", "", 404, "not found"},
      {"GET", "/decide", "localhost:1", s, "", "", "", 405, "POST only"},
      {"GET", "/decide", "[::1]:9", "", s, "", "", 405, "POST only"},
      {"GET", "/decide", "127.0.0.1", s, s, "", "", 405, "POST only"},
      {"POST", "/decide", "127.0.0.1:7777", s, "", "same-origin", "http://127.0.0.1:7777", 200, ""},
      {"POST", "/decide", "127.0.0.1:7777", s, "", "none", "", 200, ""},
      {"POST", "/decide", "127.0.0.1:7777", s, "", "", "http://127.0.0.1:7777", 200, ""},
      // A browser header sent twice ('|' between the copies) is cross-origin.
      {"POST", "/decide", "127.0.0.1:7777", s, "", "same-origin|same-origin", "", 403, "cross-origin request refused"},
      {"POST", "/decide", "127.0.0.1:7777", s, "", "", "http://127.0.0.1:7777|http://127.0.0.1:7777", 403,
       "cross-origin request refused"},
      // Not special paths: the MCP endpoint after the task check.
      {"GET", "/decide/", "127.0.0.1:7777", s, "", "", "", 405, ""},
      {"POST", "/TOKEN", "127.0.0.1:7777", "", "", "", "", 401, "unknown task"},
      // /token comes before the task check.
      {"POST", "/token", "127.0.0.1:7777", "", "", "", "", 405, "GET only"},
  };
  for (const Case& c : cases) {
    httpd::Headers h;
    // An empty column leaves its header off, so the row with host "" is a request with no Host at
    // all.
    if (!c.host.empty()) h.Set("Host", c.host);
    if (!c.secret.empty()) h.Set("X-Orim-Agent-Task", c.secret);
    if (!c.legacy.empty()) h.Set("X-Kelmo-Agent-Task", c.legacy);
    // Splits the column at '|' and adds each part as a header of its own. For "none|none", at goes
    // from 0 to 5, then to npos, which ends the loop after two copies. An empty column adds
    // nothing.
    auto add = [&h](std::string_view name, std::string_view values) {
      for (std::size_t at = 0; !values.empty() && at != std::string_view::npos;) {
        auto bar = values.find('|', at);
        h.Add(name, values.substr(at, bar == std::string_view::npos ? bar : bar - at));
        at = bar == std::string_view::npos ? bar : bar + 1;
      }
    };
    add("Sec-Fetch-Site", c.site);
    add("Origin", c.origin);
    h.Set("Content-Type", "application/json");
    auto r = Raw(c.method, c.path, h, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.host << " " << r.body;
    // Rows that name a body are answers in plain text, and these must also carry no-store. Rows
    // with "" are checked by status alone.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
    }
  }
}

TEST_F(Server_, ProtocolFrame) {
  auto h = MCPHeaders();
  // A ping runs no tool, so a 200 in the table below says only that the frame was accepted.
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name, header, value;
    int status;
  };
  // Each row changes one header of a request that is otherwise good, so the status is due to that
  // header. Accept has to cover both JSON and the event stream, by name or by wildcard.
  const std::vector<Case> cases = {
      {"content type", "Content-Type", "text/plain", 415},
      {"accept without sse", "Accept", "application/json", 400},
      {"accept without json", "Accept", "text/event-stream", 400},
      {"accept wildcard", "Accept", "*/*", 200},
      {"json with charset", "Content-Type", "application/json; charset=utf-8", 200},
      {"unknown version", "MCP-Protocol-Version", "2099-01-01", 400},
      {"known version", "MCP-Protocol-Version", "2024-11-05", 200},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that one row's header does not carry over into the next.
    auto hh = h;
    hh.Set(c.header, c.value);
    auto r = Raw("POST", "/mcp", hh, init);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  for (std::string m : {"GET", "DELETE"}) {
    auto r = Raw(m, "/mcp", h, "");
    EXPECT_EQ(r.status, 405) << m;
  }
  // Over 4 MiB: refused before any tool runs.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask_owner","arguments":{"question":")" +
                    std::string(4 << 20, 'a') + "\"}}}";
  // The question alone is 4 << 20 = 4194304 bytes, exactly 4 MiB, and the JSON around it takes the
  // body over the limit.
  auto r = Raw("POST", "/mcp", h, big);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(core->asked.empty());
  // Notifications and client answers: 202, empty.
  r = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  // It has an id but no method, so it is an answer to the server and not a request; nothing is
  // sent back.
  r = Post(R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(r.status, 202);
  r = Post("{nope");
  EXPECT_EQ(r.status, 400);
  // The parse error is told twice: as HTTP status 400 and as a JSON-RPC error in the body.
  EXPECT_EQ(Messages(r)[0].Val("error").Val("code").Int(), -32700);
}

TEST_F(Server_, MethodsAndIds) {
  // The engine opens with server/discover: answered at once.
  auto r = Post(R"({"jsonrpc":"2.0","id":"a\u00e9","method":"server/discover","params":{}})");
  EXPECT_EQ(r.status, 200);
  // An unknown method is a JSON-RPC error under HTTP 200. The id comes back with its escape
  // decoded to é, which is the same string in JSON.
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"aé","error":{"code":-32601,"message":"method not found: server/discover"}})");
  r = Post(R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})");
  // The id keeps the digits it was sent with; passed through a double it would come back as 1.5.
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1.50,"result":{}})");
  EXPECT_FALSE(r.headers.Has("Mcp-Session-Id"));
  // initialize: a known version is echoed, another gets the latest.
  for (auto [asked, want] : std::vector<std::pair<std::string, std::string>>{
           {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2024-10-07", "2024-10-07"},
           {"2023-01-01", "2025-11-25"}, {"", "2025-11-25"}}) {
    r = Post(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":")" + asked + R"("}})");
    auto res = Messages(r)[0].Val("result");
    EXPECT_EQ(res.Val("protocolVersion").Str(), want);
    EXPECT_EQ(json::Marshal(res.Val("serverInfo")).value(), R"({"name":"agent","version":""})");
    EXPECT_EQ(json::Marshal(res.Val("capabilities")).value(), R"({"tools":{"listChanged":true}})");
    EXPECT_FALSE(res.Val("instructions").Str().empty());
    EXPECT_FALSE(r.headers.Has("Mcp-Session-Id"));
  }
  // tools/list without initialize: the 19 in catalogue order, one page.
  r = Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  auto res = Messages(r)[0].Val("result");
  ASSERT_EQ(res.Val("tools").IfList()->size(), 19u);
  EXPECT_EQ((*res.Val("tools").IfList())[0].Val("name").Str(), "ask_owner");
  EXPECT_EQ((*res.Val("tools").IfList())[18].Val("name").Str(), "decide");
  // Compared as marshalled text, so the schema on the wire must match the catalogue in key order
  // as well as in content.
  EXPECT_EQ(json::Marshal((*res.Val("tools").IfList())[0].Val("inputSchema")).value(),
            json::Marshal(Catalogue().main_chat[0].inputSchema).value());
  EXPECT_FALSE(res.Get("nextCursor"));
}

TEST_F(Server_, DispatchTexts) {
  auto [t, e] = Tool("ask_owner", "{}");
  EXPECT_TRUE(e);
  // The agent sees argument errors in full, with the field and the problem, so it can correct its
  // call. The text follows the layout of Python's pydantic, including the indent, and is compared
  // exactly.
  EXPECT_EQ(t,
            "Error executing tool ask_owner: 1 validation error for ask_ownerArguments\nquestion\n  Field required "
            "[type=missing, input_value={}, input_type=dict]");
  std::tie(t, e) = Tool("nope", "{}");
  EXPECT_TRUE(e);
  EXPECT_EQ(t, "Unknown tool: nope");
  // An error from the core is kept from the agent: the tool's answer names only the tool, while
  // the cause goes to the log, where the loop below looks for it.
  core->tasks_error = Error("store: disk I/O error");
  std::tie(t, e) = Tool("list_tasks", "{}");
  EXPECT_TRUE(e);
  EXPECT_EQ(t, "Error executing tool list_tasks");
  bool logged = false;
  for (auto& l : Logs()) logged |= l == "tool \"list_tasks\" raised an unexpected error: store: disk I/O error";
  EXPECT_TRUE(logged);
  // A run that ended between the guard and the call.
  core->AddRun("gone", MainChat(55));
  {
    std::lock_guard g(core->mu);
    // Only the task is removed, while the run's secret stays registered. The request therefore
    // passes the guard and fails inside the tool, giving a tool error and not the guard's "unknown
    // task".
    core->tasks.erase(55);
  }
  std::tie(t, e) = Tool("create_task", R"({"prompt":"p"})", "gone");
  EXPECT_EQ(t, "Error executing tool create_task");
}

TEST_F(Server_, AskOwnerProgressAndOwnCallId) {
  opts.ProgressEvery = std::chrono::milliseconds(10);
  // The handler is called directly with a writer of the test's own, so that the test can act while
  // the answer is still being streamed.
  httpd::Request req;
  req.method = "POST";
  req.target = req.path = "/mcp";
  req.headers = MCPHeaders();
  // A call id sent by the client must not reach the core: the id recorded below is "1", not 999.
  req.headers.Set("X-Orim-Agent-Call", "999");
  req.SetBody(std::string(
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"ask_owner","arguments":{"question":"Go?"},"_meta":{"progressToken":"p1"}}})"));
  // The owner answers once three progress notifications have arrived; a
  // slow machine may send more before the answer is taken up.
  std::string stream;
  int events = 0;
  httpd::MemoryWriter w([&](std::string_view chunk) -> Result<void> {
    stream.append(chunk);
    // Equality and not >=, so that later chunks don't answer a second time.
    if (++events == 3) core->Answer("  yes, go\n");
    return Ok();
  });
  S().Handler()(req, w);
  httpd::InProcessResponse r = w.Take();
  // The chunks went to the callback, so the collected text is put back as the body. Messages needs
  // it together with the content type that Take returns.
  r.body = stream;
  auto msgs = Messages(r);
  // At least three notifications and the result.
  ASSERT_GE(msgs.size(), 4u) << r.body;
  // Stops before the last message, which is the result. Progress counts up from 1, so four
  // messages carry progress 1, 2 and 3 at i = 0, 1 and 2.
  for (size_t i = 0; i + 1 < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].Val("method").Str(), "notifications/progress");
    EXPECT_EQ(msgs[i].Val("params").Val("message").Str(), "waiting for Sara");
    EXPECT_EQ(msgs[i].Val("params").Val("progress").Int(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(msgs[i].Val("params").Val("progressToken").Str(), "p1");
  }
  EXPECT_EQ(msgs.back().Val("id").Int(), 9);
  // The owner's words are passed on untouched, with the spaces and the newline around them.
  EXPECT_EQ((*msgs.back().Val("result").Val("content").IfList())[0].Val("text").Str(), "  yes, go\n");
  EXPECT_FALSE(msgs.back().Val("result").Val("isError").Bool());
  // The name appears in each notification but is looked up once for the whole call.
  EXPECT_EQ(core->owner_lookups, 1);
  ASSERT_EQ(core->ask_call_ids.size(), 1u);
  EXPECT_EQ(core->ask_call_ids[0], "1");
  EXPECT_EQ(S().OpenLinks(), 0u);
}

TEST_F(Server_, NoProgressTokenNoNotifications) {
  opts.ProgressEvery = std::chrono::milliseconds(5);
  // Post blocks until the question is answered, so it runs on its own thread. That thread also
  // builds the server; this one doesn't touch it meanwhile.
  auto fut = std::async(std::launch::async, [&] {
    return Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask_owner","arguments":{"question":"q"}}})");
  });
  // A tick has passed once the owner's name was looked up.
  ASSERT_TRUE(core->WaitOwnerLookup());
  core->Answer("a");
  auto msgs = Messages(fut.get());
  // The result alone: ticks have passed, but without a token there is nothing to tie a
  // notification to.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ((*msgs[0].Val("result").Val("content").IfList())[0].Val("text").Str(), "a");
}

TEST_F(Server_, DroppedRequestCancelsTheWait) {
  auto [ctx, cancel] = base::Context().WithCancel();
  // The init-capture gives the lambda its own copy of ctx, a structured binding, which a plain [&]
  // could not capture before C++20.
  auto fut = std::async(std::launch::async, [&, ctx = ctx] {
    return Raw("POST", "/mcp", MCPHeaders(),
               R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"ask_owner","arguments":{"question":"q"}}})",
               ctx);
  });
  // The cancel must hit a question that is already waiting. Sent earlier, it could stop the
  // request before the tool ran, and the core would have no wait to cancel.
  ASSERT_TRUE(core->WaitAsks(1));
  cancel.Cancel();
  // Returns only once the handler is done, so the flag and the log are complete when they are read
  // below.
  fut.get();
  EXPECT_TRUE(core->ask_cancelled);
  bool logged = false;
  // rfind from position 0 is a prefix test; the reason after the colon is left open.
  for (auto& l : Logs()) logged |= l.rfind("tool \"ask_owner\" cancelled: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// Over a real listener: the guard with curl, and the server's end.
std::string Curl(const std::string& args) {
  // The status follows the body after a bar, as in "unknown task|401". The noproxy option keeps a
  // proxy set in the environment from taking the local requests. The arguments go through the
  // shell, so headers with spaces need quotes.
  return Capture("curl -s -o - -w '|%{http_code}' --noproxy '*' " + args);
}

TEST_F(Server_, OverTCP) {
  auto [ctx, cancel] = base::Context().WithCancel();
  std::promise<uint16_t> port;
  // ServeListener holds this thread until the context is cancelled, and a stop of that kind must
  // count as success.
  std::thread t([&, ctx = ctx] {
    auto r = S().ServeListener(ctx, TCP("127.0.0.1", 0, [&](const httpd::Bound& b) { port.set_value(b.port); }));
    EXPECT_TRUE(r) << r.error().Message();
  });
  // Waits until the listener is bound, which is also when the port chosen by the system is known.
  const std::string base = fmt::format("http://127.0.0.1:{}", port.get_future().get());
  EXPECT_EQ(Curl("-X POST -H 'Host: example.com' -H 'X-Orim-Agent-Task: main-secret' " + base + "/mcp"),
            "forbidden host|403");
  EXPECT_EQ(Curl("-X POST -H 'Sec-Fetch-Site: cross-site' -H 'X-Orim-Agent-Task: main-secret' " + base + "/mcp"),
            "cross-origin request refused|403");
  EXPECT_EQ(Curl("-X POST " + base + "/mcp"), "unknown task|401");
  // With -D - the response headers are printed along with the body, so this searches the output
  // instead of comparing all of it.
  EXPECT_NE(Curl("-D - -X POST " + base + "/mcp").find("Cache-Control: no-store"), std::string::npos);
  // A call waiting for the owner ends with the server.
  auto waiting = std::async(std::launch::async, [&] {
    return Curl("-X POST -H 'X-Orim-Agent-Task: main-secret' -H 'Content-Type: application/json' -H 'Accept: "
                "application/json, text/event-stream' --data '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/"
                "call\",\"params\":{\"name\":\"ask_owner\",\"arguments\":{\"question\":\"q\"}}}' " +
                base + "/mcp");
  });
  // Makes sure the call is waiting inside the core before the server is stopped.
  ASSERT_TRUE(core->WaitAsks(1));
  cancel.Cancel();
  // The join shows that an unanswered question does not hold up the server's end. What curl prints
  // for the cut-off call is not checked, only that it returns and that the core saw the cancel.
  t.join();
  waiting.get();
  EXPECT_TRUE(core->ask_cancelled);
}

}  // namespace
}  // namespace orim::mcpserver::testing
