/*
 * Runs Probe against scripted stdio and HTTP peers, a dead port and a server that answers 500, and
 * compares the state it returns as text. Entries are written as JSON, parsed by O, probed with
 * Opts, and cut down by S so that the time of the check cannot upset a comparison. Tests that need
 * the peers begin with ORIM_NEED_PEERS. The last test calls ProbeState and TransportOf directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "connectors/probe.h"
#include "connectors/mcp_peers.h"
#include "fakes/httpserver/server.h"
#include "json/json.h"

namespace orim::connectors {
namespace {

using testing::HTTPPeer;

std::string J(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }
// The text must be a JSON object: neither the parse nor IfObj is checked before it is
// dereferenced.
json::Obj O(const std::string& text) { return *json::ParseJSON(text)->IfObj(); }

// The state without its time: {"status", "tools", "error"} as text.
std::string S(const json::Obj& st) { return J(st.Pick({"status", "tools", "error"})); }

ProbeOptions Opts() {
  ProbeOptions o;
  // The entries name node without a directory, so the probe needs this process's PATH to find it.
  o.Env["PATH"] = std::getenv("PATH");
  return o;
}

std::string NodeEntry(const std::string& mode = "") {
  json::Obj e{{"command", "node"}, {"args", json::List{testing::StdioScript()}}};
  // The mode travels in the entry's own env, so the peer sees it only if Probe passes env on. With
  // no mode the entry has no env key at all.
  if (!mode.empty()) e.Add("env", json::Obj{{"FAKE_MCP_MODE", mode}});
  return J(e);
}

TEST(Probe, StdioPeer) {
  ORIM_NEED_PEERS();
  base::Context ctx;
  EXPECT_EQ(S(Probe(ctx, "s", O(NodeEntry()), Opts())), R"({"status":"ok","tools":["echo","add"],"error":null})");
  EXPECT_EQ(S(Probe(ctx, "s", O(NodeEntry("paged")), Opts())),
            R"({"status":"ok","tools":["t1","t2","t3","t4","t5"],"error":null})");
  EXPECT_EQ(S(Probe(ctx, "s", O(NodeEntry("exit")), Opts())),
            R"({"status":"error","tools":[],"error":"Server exited before answering: first problem / second problem / third problem"})");
}

TEST(Probe, HTTPPeer) {
  ORIM_NEED_PEERS();
  base::Context ctx;
  HTTPPeer open;
  ASSERT_NE(open.Port(), 0);
  EXPECT_EQ(S(Probe(ctx, "h", O(R"({"url":")" + open.URL() + R"("})"), Opts())),
            R"({"status":"ok","tools":["search","fetch"],"error":null})");

  // A server with sessions refuses every request after initialize that
  // lacks the session's id or carries a protocol version it does not know.
  HTTPPeer sessions("", true);
  ASSERT_NE(sessions.Port(), 0);
  EXPECT_EQ(S(Probe(ctx, "h", O(R"({"url":")" + sessions.URL() + R"("})"), Opts())),
            R"({"status":"ok","tools":["search","fetch"],"error":null})");

  HTTPPeer locked("tok-123");
  ASSERT_NE(locked.Port(), 0);
  // The stored header is stale and its name is in capitals. The ok below, once Bearer returns
  // tok-123, shows that the fetched token is the one that counts.
  const std::string oauth = R"({"type":"http","auth":"oauth","url":")" + locked.URL() +
                            R"(","headers":{"AUTHORIZATION":"Bearer stale"}})";
  ProbeOptions o = Opts();
  // An empty token without an error means nobody has signed in yet, which is needs_signin and not
  // a failure.
  o.Bearer = [](const base::Context&, const std::string&) -> Result<std::string> { return std::string(); };
  EXPECT_EQ(S(Probe(ctx, "h", O(oauth), o)), R"({"status":"needs_signin","tools":[],"error":"Sign in first"})");
  o.Bearer = [](const base::Context&, const std::string&) -> Result<std::string> { return std::string("tok-123"); };
  EXPECT_EQ(S(Probe(ctx, "h", O(oauth), o)), R"({"status":"ok","tools":["search","fetch"],"error":null})");
  o.Bearer = [](const base::Context&, const std::string&) -> Result<std::string> { return std::string("wrong"); };
  // The x delimiter is needed because the text has a parenthesis followed by a quote after 401,
  // which would end a plain raw string.
  EXPECT_EQ(S(Probe(ctx, "h", O(oauth), o)), R"x({"status":"error","tools":[],"error":"Sign in again (HTTP 401)"})x");
  o.Bearer = [](const base::Context&, const std::string&) -> Result<std::string> { return Error("vault locked"); };
  EXPECT_EQ(S(Probe(ctx, "h", O(oauth), o)), R"({"status":"error","tools":[],"error":"Token error: vault locked"})");
  // The same 401 without oauth: there is no sign-in to repeat, so the message speaks of the token
  // instead.
  EXPECT_EQ(S(Probe(ctx, "h", O(R"({"url":")" + locked.URL() + R"("})"), Opts())),
            R"x({"status":"error","tools":[],"error":"Token rejected (HTTP 401)"})x");
}

TEST(Probe, FailuresWithoutAPeer) {
  base::Context ctx;
  fakes::DeadPort dead;
  fakes::HttpServer teapot([](const fakes::HttpRequest&) { return fakes::HttpReply{500, {}, "not mcp", false, false, "", 0}; });
  // An env value that is an object with "set" in place of text counts as a secret that can't be
  // read, hence needs_reentry.
  struct Case {
    std::string entry, want;
  } cases[] = {
      {R"({"command":"no-such-command-xyz"})",
       R"({"status":"error","tools":[],"error":"Command not found: no-such-command-xyz"})"},
      {R"({"type":"sse","url":"http://127.0.0.1:1/"})",
       R"({"status":"error","tools":[],"error":"SSE servers can't be tested yet"})"},
      {R"({"command":"x","env":{"A":{"set":true}}})",
       R"({"status":"needs_reentry","tools":[],"error":"A secret can't be decrypted; enter it again"})"},
      {R"({"url":"http://127.0.0.1:)" + std::to_string(dead.Port()) + R"(/mcp"})", "refused"},
      {R"({"url":")" + teapot.URL("/mcp") + R"("})",
       R"x({"status":"error","tools":[],"error":"Protocol error: initialize answered HTTP 500: not mcp (HTTP 500)"})x"},
  };
  for (const auto& c : cases) {
    std::string got = S(Probe(ctx, "x", O(c.entry), Opts()));
    // "refused" is a marker and not a state: only the start of the message is compared, as the
    // detail in parentheses is not pinned down.
    if (c.want == "refused") {
      EXPECT_NE(got.find("Connection refused or host unreachable ("), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.entry;
    }
  }
}

TEST(Probe, StateAndTransport) {
  json::Obj st = ProbeState("error", {}, std::string(600, 'e'));
  // 600 characters become 499 plus the ellipsis, 500 in all. The ellipsis takes three bytes in
  // UTF-8, so the limit counts characters and the string holds 502 bytes.
  EXPECT_EQ(st.Val("error").Str(), std::string(499, 'e') + "…");
  std::string at(st.Val("checked_at").Str());
  // 19 characters of date and time down to the second, then 6 of offset: no fractions, and UTC.
  EXPECT_EQ(at.size(), 25u);
  EXPECT_EQ(at.substr(19), "+00:00");
  // A type wins over a url. Without a type, a url that isn't empty means http and anything else
  // means stdio.
  struct Case {
    std::string entry, want;
  } cases[] = {{R"({"url":"https://x"})", "http"}, {R"({"type":"stdio","url":"https://x"})", "stdio"},
               {R"({"type":"sse"})", "sse"},      {R"({"url":""})", "stdio"},
               {R"({"type":"http"})", "http"},     {R"({"command":"x"})", "stdio"}};
  for (const auto& c : cases) EXPECT_EQ(TransportOf(O(c.entry)), c.want) << c.entry;
}

}  // namespace
}  // namespace orim::connectors
