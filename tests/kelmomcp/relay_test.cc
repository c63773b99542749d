#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstring>

#include <fmt/format.h>

#include "kelmomcp/relay_fixture.h"

namespace orim::kelmomcp::testing {
namespace {

// The wanted texts are spelled out here rather than taken from the relay, so a change of wording
// there fails these tests until it is made here too.
constexpr std::string_view kOffMsg = "Orim MCP is turned off on Orim AI's Connectors page.";
constexpr std::string_view kSignedOutMsg =
    "Orim MCP uses the owner's Orim account: ask the owner to sign in with their Orim account in Orim AI "
    "(Settings \u203a Orim account).";
constexpr std::string_view kRejectedMsg =
    "Orim MCP did not accept this agent's Orim account sign-in: ask the owner to sign in with their Orim account "
    "again (Settings \u203a Orim account). (If they just signed in, Orim MCP may not be available for the account "
    "yet.)";
constexpr std::string_view kUnavailableMsg = "Orim MCP is unreachable right now; try again later.";
constexpr std::string_view kMisconfiguredMsg = "Orim MCP is misconfigured on this Orim AI (kelmo_mcp_url).";

// The id goes in as raw JSON text, so the caller supplies any quotes itself: 7 for a number, "x"
// with its quotes for a string. The message is not escaped either, so it must hold no quote or
// backslash. Doubled braces are fmt's way to write one literal brace.
std::string Reply(std::string_view id, std::string_view message, std::string_view reason) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32001,"message":"{}","data":{{"reason":"{}"}}}}}})",
                     id, message, reason);
}

TEST_F(RelayTest, TurnedOffAnswersTheRequestIDs) {
  on_ = false;
  struct Case {
    std::string name, method, body;
    int status;
    std::string ctype, want;
  } cases[] = {
      {"one request", "POST", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", 200, "application/json",
       Reply("7", kOffMsg, "off")},
      {"a batch with a notification", "POST",
       R"( [{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"notifications/x"},)"
       R"({"jsonrpc":"2.0","id":"b\u0041","method":"c"}])",
       200, "application/json", "[" + Reply("1", kOffMsg, "off") + "," + Reply(R"("bA")", kOffMsg, "off") + "]"},
      {"only notifications", "POST", R"([{"jsonrpc":"2.0","method":"n1"},{"jsonrpc":"2.0","method":"n2"}])", 503,
       "text/plain; charset=utf-8", std::string(kOffMsg)},
      {"a null id", "POST", R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", 503, "text/plain; charset=utf-8",
       std::string(kOffMsg)},
      {"no method", "POST", R"({"jsonrpc":"2.0","id":3,"result":{}})", 503, "text/plain; charset=utf-8",
       std::string(kOffMsg)},
      {"an empty method", "POST", R"({"jsonrpc":"2.0","id":3,"method":""})", 503, "text/plain; charset=utf-8",
       std::string(kOffMsg)},
      {"not JSON", "POST", R"({"jsonrpc":)", 503, "text/plain; charset=utf-8", std::string(kOffMsg)},
      {"a GET", "GET", "", 503, "text/plain; charset=utf-8", std::string(kOffMsg)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Send(Req(c.method, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Get("Content-Type"), c.ctype);
    EXPECT_EQ(a.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.body, c.want);
  }
  EXPECT_TRUE(up_.Requests().empty());
}

// With no key set, the table pins the order of the checks: a wrong method (405), an oversized body
// (413) and an unknown task (401) are still reported as such, which they could not be if the
// missing key were looked at first.
TEST_F(RelayTest, RefusalsBeforeForwarding) {
  keys_->Set("", false);
  struct Case {
    std::string name;
    outbound::Request req;
    int status;
    std::string want;
  };
  // Passing false as the last argument of Req leaves out the task secret, so the header set next
  // is the sole one. The older header name is accepted by itself: this request gets as far as the
  // signed-out refusal.
  auto only_legacy = Req("POST", "{}", false);
  outbound::HeaderSet(only_legacy.Header, "X-Kelmo-Agent-Task", std::string(kSecret));
  // Here the current header keeps its valid secret while the older one disagrees. One good value
  // is not enough; the two must not contradict each other, so the answer is 401.
  auto differing = Req("POST", "{}");
  outbound::HeaderSet(differing.Header, "X-Kelmo-Agent-Task", "other");
  auto unknown = Req("POST", "{}", false);
  outbound::HeaderSet(unknown.Header, "X-Orim-Agent-Task", "not-a-live-run");
  // The oversized body is 4 * 1024 * 1024 + 1 = 4194305 bytes, the smallest that must be refused.
  // Together with the request of exactly 4194304 bytes after the loop it fixes the limit to the
  // byte.
  std::vector<Case> cases = {
      {"GET signed out", Req("GET"), 503, std::string(kSignedOutMsg)},
      {"DELETE signed out", Req("DELETE"), 503, std::string(kSignedOutMsg)},
      {"POST signed out", Req("POST", R"({"jsonrpc":"2.0","id":"x","method":"m"})"), 200,
       Reply(R"("x")", kSignedOutMsg, "signed_out")},
      {"legacy header alone", only_legacy, 503, std::string(kSignedOutMsg)},
      {"PUT", Req("PUT", "{}"), 405, "method not allowed"},
      {"PATCH", Req("PATCH", "{}"), 405, "method not allowed"},
      {"over 4 MiB", Req("POST", std::string(4194305, ' ')), 413, "request too large"},
      {"no secret", Req("POST", "{}", false), 401, "unknown task"},
      {"unknown secret", unknown, 401, "unknown task"},
      {"two different secrets", differing, 401, "unknown task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Send(c.req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want);
    EXPECT_EQ(a.Get("Cache-Control"), "no-store");
    // Status 200 marks the JSON-RPC form here, so the other rows must carry the plain text type.
    if (c.status != 200) {
      EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    // HTTP requires a 405 to name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(a.Get("Allow"), "GET, POST, DELETE");
    }
  }
  // Exactly 4 MiB passes the size check (and is refused as signed out).
  auto a = Send(Req("POST", std::string(4194304, ' ')));
  // The body is nothing but spaces, so it holds no id to answer and the refusal comes as plain
  // text with 503 instead of a JSON-RPC error.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, kSignedOutMsg);
  // A blank key is no key.
  keys_->Set(" \t\n", true);
  // The key function reports a key as present here, but it is empty once trimmed, so it counts as
  // signed out rather than going upstream as an empty bearer token.
  EXPECT_EQ(Send(Req("GET")).body, kSignedOutMsg);
  // Without an Allow hook every request is refused.
  relay_->o.Allow = nullptr;
  // An unset hook must refuse, not admit: the request carries the valid secret and still gets 401.
  // The key is still blank at this point, so the 401 also shows that the task check comes first.
  EXPECT_EQ(Send(Req("GET")).status, 401);
  EXPECT_TRUE(up_.Requests().empty());
  // These refusals are ordinary states and leave no log line, unlike a misconfigured resource or
  // an upstream failure.
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RelayTest, MisconfiguredResource) {
  relay_->checkResource = CheckResource;  // the stand-in's URL is not the pinned one
  auto a = Send(Req("POST", R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Reply("2", kMisconfiguredMsg, "misconfigured"));
  auto g = Send(Req("GET"));
  EXPECT_EQ(g.status, 503);
  EXPECT_EQ(g.body, kMisconfiguredMsg);
  EXPECT_TRUE(up_.Requests().empty());
  auto logs = Logs();
  // Two requests give two lines, so the resource is checked again for each request. The doubled
  // prefix is expected: the relay puts "kelmo mcp: " before an error whose own text already starts
  // that way.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "kelmo mcp: kelmo mcp: the resource must be the pinned Orim MCP resource");
}

// Checks both directions of the header filter in one exchange. Both sides send headers that must
// pass and headers that must be dropped, so a relay that copied everything would fail here, and so
// would one that copied nothing.
TEST_F(RelayTest, ForwardsOnlyTheTransportHeaders) {
  up_.SetScript([](httpd::Request&, httpd::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Mcp-Session-Id", "session-2");
    w.Header().Set("Mcp-Protocol-Version", "2025-06-18");
    w.Header().Set("Set-Cookie", "up=1");
    w.Header().Set("X-Upstream", "1");
    (void)w.Reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  });
  // The stored key has blanks around it and a line end. It must be trimmed before it goes into the
  // Authorization header, where a line end would not be a legal value.
  keys_->Set(std::string("  ") + std::string(kToken) + "\n", true);
  auto r = Req("POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
  // The query belongs to the relay's own address. The target seen upstream is checked to be /mcp
  // with nothing after it.
  r.URL = RelayURL("?leak=1");
  outbound::HeaderSet(r.Header, "Accept", "application/json, text/event-stream");
  outbound::HeaderSet(r.Header, "Mcp-Session-Id", "session-1");
  outbound::HeaderSet(r.Header, "Mcp-Protocol-Version", "2025-06-18");
  outbound::HeaderSet(r.Header, "Last-Event-Id", "ev-9");
  outbound::HeaderSet(r.Header, "Cookie", "orim_agent_session=abc");
  outbound::HeaderSet(r.Header, "Authorization", "Bearer from-the-run");
  outbound::HeaderSet(r.Header, "User-Agent", "engine/1");
  outbound::HeaderSet(r.Header, "X-Other", "1");
  auto a = Send(r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  EXPECT_EQ(a.Get("Mcp-Session-Id"), "session-2");
  EXPECT_EQ(a.Get("Mcp-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(a.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.Get("Cache-Control"), "no-store");
  // An absent header reads as an empty string, so these two lines check that the upstream's cookie
  // and its unlisted header were dropped.
  EXPECT_EQ(a.Get("Set-Cookie"), "");
  EXPECT_EQ(a.Get("X-Upstream"), "");

  auto seen = up_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/mcp");
  EXPECT_EQ(s.body, R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
  EXPECT_EQ(s.headers.Get("Authorization"), "Bearer " + std::string(kToken));
  // The count matters as well as the value: the run sent an Authorization header of its own, and
  // it has to be replaced, not joined by a second one.
  EXPECT_EQ(s.headers.Values("Authorization").size(), 1u);
  // The run's own User-Agent, engine/1, is replaced by a fixed name.
  EXPECT_EQ(s.headers.Get("User-Agent"), "orim-agent");
  EXPECT_EQ(s.headers.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(s.headers.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(s.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.headers.Get("Mcp-Session-Id"), "session-1");
  EXPECT_EQ(s.headers.Get("Mcp-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(s.headers.Get("Last-Event-Id"), "ev-9");
  // The task secret admits a run to the relay and must not leave it; the same goes for the run's
  // cookie and for headers the relay does not know.
  for (auto name : {"X-Orim-Agent-Task", "X-Kelmo-Agent-Task", "Cookie", "X-Other"}) {
    EXPECT_FALSE(s.headers.Has(name)) << name;
  }
}

// Upstream answers fall into two groups. A 401, a 403 and the redirects are turned into the
// relay's own JSON-RPC error under HTTP 200, with a log line. The 500, 404 and 202 rows pass
// through with their status and body, and nothing is logged. The field remembered is what Status
// reports afterwards: a rejected sign-in is remembered, a plain 403 is not, because it says
// nothing certain about the account.
TEST_F(RelayTest, UpstreamStatuses) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int want_status;
    std::string want_body;
    std::string remembered;
    std::string log;
  } cases[] = {
      {"401", 401, {{"WWW-Authenticate", R"(Bearer error="invalid_token")"}}, "no", 200,
       Reply("5", kRejectedMsg, "signin_rejected"), "signin_rejected",
       "kelmo mcp: upstream answered 401 (the account sign-in was not accepted)"},
      {"403 insufficient scope", 403, {{"WWW-Authenticate", R"(Bearer error="insufficient_scope", scope="mcp")"}}, "",
       200, Reply("5", kRejectedMsg, "signin_rejected"), "signin_rejected",
       "kelmo mcp: upstream answered 403 insufficient_scope (sign in again)"},
      {"403", 403, {{"WWW-Authenticate", R"(Bearer error="invalid_request")"}}, "denied", 200,
       Reply("5", kUnavailableMsg, "unavailable"), "unknown", "kelmo mcp: upstream answered 403 (access denied)"},
      {"302", 302, {{"Location", "/elsewhere"}}, "", 200, Reply("5", kUnavailableMsg, "unavailable"), "unknown",
       "kelmo mcp: upstream answered a redirect (302), not followed"},
      {"307", 307, {{"Location", "/elsewhere"}}, "", 200, Reply("5", kUnavailableMsg, "unavailable"), "unknown",
       "kelmo mcp: upstream answered a redirect (307), not followed"},
      {"500 with JSON", 500, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-500"}},
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom"}})", 500,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom"}})", "unknown", ""},
      {"404 of an ended session", 404, {{"Content-Type", "text/plain"}}, "session not found", 404,
       "session not found", "unknown", ""},
      {"202", 202, {}, "", 202, "", "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new relay and an empty log, so the remembered result and the log
    // lines belong to this case alone. Make() does not empty the log by itself, hence the separate
    // clear.
    Make();
    {
      std::lock_guard lock(log_mu_);
      logs_.clear();
    }
    const size_t before = up_.Requests().size();
    up_.SetScript([&c](httpd::Request&, httpd::ResponseWriter& w) {
      for (const auto& [k, v] : c.headers) w.Header().Set(k, v);
      (void)w.Reply(c.status, c.body);
    });
    auto a = Send(Req("POST", R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})"));
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
    EXPECT_EQ(a.Get("Cache-Control"), "no-store");
    // The passed-through 500 keeps its content type and session id, which the client needs to read
    // the JSON error and go on with the session.
    if (c.want_status == 500) {
      EXPECT_EQ(a.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.Get("Mcp-Session-Id"), "s-500");
    }
    EXPECT_EQ(a.Get("Location"), "");
    // Redirects are not followed: the stand-in saw one request.
    EXPECT_EQ(up_.Requests().size(), before + 1);
    auto st = relay_->Status(base::Context());
    EXPECT_EQ(st.available, c.remembered);
    // The log is checked before the GET at the end of the loop, which reaches the upstream again.
    auto logs = Logs();
    if (c.log.empty()) {
      EXPECT_TRUE(logs.empty());
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], c.log);
    }
    // A GET refused after the same answer gets the plain form.
    if (c.want_status == 200) {
      auto g = Send(Req("GET"));
      EXPECT_EQ(g.Get("Content-Type"), "text/plain; charset=utf-8");
      // A GET has no request id to answer, so the same refusal comes as plain text. The status is
      // 502 because an upstream was asked, while refusals decided by the relay alone use 503.
      EXPECT_EQ(g.status, 502);
    }
  }
}

// The remembered availability is tied to the key it was learned with. It starts as unknown,
// becomes ok after a successful request, reads unknown under a different key, and is ok again when
// the first key returns, since asking for the status under another key does not erase it.
TEST_F(RelayTest, StatusFollowsTheKey) {
  auto st = relay_->Status(base::Context());
  EXPECT_TRUE(st.enabled);
  EXPECT_TRUE(st.signed_in);
  EXPECT_EQ(st.available, "unknown");
  EXPECT_EQ(Send(Req("POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})")).status, 200);
  EXPECT_EQ(relay_->Status(base::Context()).available, "ok");
  EXPECT_EQ(json::Marshal(relay_->Status(base::Context()).ToJSON()).value_or(""),
            R"({"enabled":true,"signed_in":true,"available":"ok"})");
  keys_->Set("another-token", true);
  EXPECT_EQ(relay_->Status(base::Context()).available, "unknown");
  keys_->Set(std::string(kToken) + " ", true);  // the same key once trimmed
  EXPECT_EQ(relay_->Status(base::Context()).available, "ok");
  // With the key gone and the switch off, the remembered ok must no longer show, although it was
  // reported just above.
  keys_->Set("", false);
  on_ = false;
  st = relay_->Status(base::Context());
  EXPECT_FALSE(st.enabled);
  EXPECT_FALSE(st.signed_in);
  EXPECT_EQ(st.available, "unknown");
  // Only the digest of the label, a zero byte and the token is kept.
  const std::string input = std::string("kelmo-mcp") + '\0' + std::string(kToken);
  unsigned char want[32];
  // The hashed input is the 9 characters of the label, one zero byte and the token. The zero byte
  // is appended as a char, because inside a literal it would end the string and drop out of the
  // digest.
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), want);
  auto got = detail::KeyDigest(kToken);
  EXPECT_EQ(std::memcmp(got.data(), want, 32), 0);
}

TEST_F(RelayTest, StreamsEventsAsTheyArrive) {
  up_.SetScript([this](httpd::Request& req, httpd::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    if (!w.WriteHeader(200)) return;
    if (!w.Write("event: message\ndata: {\"first\":true}\n\n")) return;
    // Hold blocks until Release is called or the request's context ends. The false result means
    // the latter, that is, the relay went away while the stream was open.
    if (!up_.Hold(req.Ctx())) return up_.Note("gone");
    (void)w.Write("event: message\ndata: {\"second\":true}\n\n");
  });
  // A raw client is used because Send hands back a finished answer with its whole body, which
  // cannot show when a part of it arrived.
  auto c = TestClient();
  auto resp = c.Do(base::Context(), Req("POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"));
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(outbound::HeaderGet(resp->Header, "Content-Type"), "text/event-stream");
  std::string got;
  char buf[4096];
  // A read may return any part of the event, so reading goes on until the blank line that ends it.
  // The assertion inside stops the test on an error or an early end instead of looping for ever.
  while (got.find("\n\n") == std::string::npos) {
    auto n = resp->Body.Read(buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  // The first event is here while the stand-in still holds the stream.
  EXPECT_EQ(got, "event: message\ndata: {\"first\":true}\n\n");
  // The release must come after the first event has been checked. Released earlier, the upstream
  // could finish at once, and a relay that collects the whole body before passing it on would pass
  // too.
  up_.Release();
  while (true) {
    auto n = resp->Body.Read(buf);
    ASSERT_TRUE(n);
    // A read of zero bytes is the regular end of the body; an error fails the assertion above.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "event: message\ndata: {\"first\":true}\n\nevent: message\ndata: {\"second\":true}\n\n");
}

TEST_F(RelayTest, ADisconnectedRunEndsTheUpstreamRequest) {
  up_.SetScript([this](httpd::Request& req, httpd::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    // An event-stream comment is sent first so that the client has bytes to read. Once it has read
    // them, the request is known to be open all the way to the upstream before the client leaves.
    if (!w.WriteHeader(200) || !w.Write(": open\n\n")) return;
    if (!up_.Hold(req.Ctx())) up_.Note("gone");
  });
  {
    auto c = TestClient();
    auto resp = c.Do(base::Context(), Req("GET"));
    ASSERT_TRUE(resp) << resp.error().What();
    char buf[64];
    auto n = resp->Body.Read(buf);
    ASSERT_TRUE(n && *n > 0);
    resp->Body.Close();
  }
  // The upstream learns of the disconnect on its own thread some time after the close, so the test
  // waits for the note instead of looking once.
  EXPECT_TRUE(up_.WaitEvent("gone"));
}

// The upstream offers 10 * 70000 = 700000 bytes against a cap of 100. The status has already gone
// out when the cap is reached, so the client sees a 200 with a body cut at exactly 100 bytes and
// no error answer.
TEST_F(RelayTest, PassesOnAtMostTheCap) {
  relay_->MaxRelayed = 100;
  up_.SetScript([](httpd::Request&, httpd::ResponseWriter& w) {
    if (!w.WriteHeader(200)) return;
    for (int i = 0; i < 10; ++i) {
      // A failed write ends the handler: once the cap is reached the relay need not read the rest.
      if (!w.Write(std::string(70000, 'x'))) return;
    }
  });
  auto a = Send(Req("GET"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(100, 'x'));
}

// The steps share one log that is checked at the end, so their order matters: five requests fail
// and four of them leave a line. Make() in the middle replaces the relay but keeps the lines
// logged so far.
TEST_F(RelayTest, TransportFailures) {
  // A port nobody listens on.
  {
    fakes::DeadPort port;
    relay_->o.Resource = "https://127.0.0.1:" + std::to_string(port.Port()) + "/mcp";
    relay_->checkResource = [](std::string_view) -> Result<void> { return Ok(); };
    auto a = Send(Req("POST", R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
    EXPECT_EQ(a.body, Reply("4", kUnavailableMsg, "unavailable"));
    auto g = Send(Req("DELETE"));
    EXPECT_EQ(g.status, 502);
    EXPECT_EQ(g.body, kUnavailableMsg);
  }

  // A resource that is no URL: nothing is sent, nothing logged.
  relay_->o.Resource = "https://[bad";
  EXPECT_EQ(Send(Req("GET")).body, kUnavailableMsg);

  // Answer headers that do not come in time.
  relay_->o.Resource = up_.URL();
  // The handler below never writes a header, so after 200 ms the client gives up. The note then
  // proves that the upstream request was ended too and not left hanging.
  client_->HeaderTimeout = std::chrono::milliseconds(200);
  up_.SetScript([this](httpd::Request& req, httpd::ResponseWriter&) {
    if (!up_.Hold(req.Ctx())) up_.Note("late gone");
  });
  auto t = Send(Req("GET"));
  EXPECT_EQ(t.status, 502);
  EXPECT_TRUE(up_.WaitEvent("late gone"));

  // A certificate the client does not trust.
  Make();
  relay_->o.Client = NewClient(nullptr);
  EXPECT_EQ(Send(Req("GET")).body, kUnavailableMsg);

  auto logs = Logs();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], "kelmo mcp: upstream POST failed: connection error");
  EXPECT_EQ(logs[1], "kelmo mcp: upstream DELETE failed: connection error");
  EXPECT_EQ(logs[2], "kelmo mcp: upstream GET failed: timeout");
  EXPECT_EQ(logs[3], "kelmo mcp: upstream GET failed: connection error");
}

// The proxy function is asked for every request, and its error fails the
// request. (Where the proxy leads is outbound's: loopback targets, like the
// stand-in, never go through a proxy.)
TEST_F(RelayTest, TheProxyIsChosenForEachRequest) {
  // The proxy function may run on another thread than the test body, so choice and asked are
  // touched under this lock.
  std::mutex mu;
  std::string choice;  // "": direct, "error": the function fails
  std::vector<std::string> asked;
  client_->Proxy = [&](const base::Context&, const boost::urls::url_view& target)
      -> Result<std::optional<boost::urls::url>> {
    std::lock_guard lock(mu);
    asked.emplace_back(target.buffer());
    if (choice == "error") return Errorf("proxy settings: broken");
    // An empty optional means a direct connection; it is a success, unlike the error above.
    return std::optional<boost::urls::url>();
  };
  auto set = [&](std::string c) {
    std::lock_guard lock(mu);
    choice = std::move(c);
  };
  EXPECT_EQ(Send(Req("GET")).status, 200);
  set("error");
  EXPECT_EQ(Send(Req("GET")).body, kUnavailableMsg);
  set("");
  EXPECT_EQ(Send(Req("GET")).status, 200);
  // Three requests were sent but two arrived: the one whose proxy lookup failed never left the
  // relay. The list below still holds three entries, so no earlier choice was reused.
  EXPECT_EQ(up_.Requests().size(), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, std::vector<std::string>(3, up_.URL()));
  }
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  // The log gives the class of the failure and not the proxy function's own text, "proxy settings:
  // broken".
  EXPECT_EQ(logs[0], "kelmo mcp: upstream GET failed: connection error");
}

// The reason follows the kind of the error, found through any Wrap around it, and not its text:
// "Operation timed out" gives timeout because it carries the deadline kind. An error with neither
// of the two kinds is a connection error.
TEST(TransportReason, Table) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error(kErrCanceled, "context canceled"), "cancelled"},
      {Wrap(Error(kErrCanceled, "context canceled"), "Post"), "cancelled"},
      {Error(kErrDeadlineExceeded, "context deadline exceeded"), "timeout"},
      {Wrap(Error(kErrDeadlineExceeded, "Operation timed out"), "Get"), "timeout"},
      {Errorf("Couldn't connect to server (connection refused)"), "connection error"},
      {Errorf("SSL certificate problem"), "connection error"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::TransportReason(c.err), c.want) << c.err.What();
}

TEST(RequestIDs, Table) {
  struct Case {
    std::string method, body;
    std::vector<std::string> want;
  } cases[] = {
      {"POST", R"({"id":7,"method":"m"})", {"7"}},
      {"POST", R"({"id":"x","method":"m"})", {R"("x")"}},
      {"POST", R"({"id":1.50,"method":"m"})", {"1.50"}},
      {"POST", R"([{"id":1,"method":"a"},{"method":"n"},{"id":2,"method":"b"},{"id":null,"method":"c"}])", {"1", "2"}},
      {"POST", R"([])", {}},
      {"POST", R"({"id":7})", {}},
      {"POST", R"({"id":7,"method":5})", {}},
      {"POST", "", {}},
      {"POST", "[1,2", {}},
      {"GET", R"({"id":7,"method":"m"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::RequestIDs(c.method, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace orim::kelmomcp::testing
