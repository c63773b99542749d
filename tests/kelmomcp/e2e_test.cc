// A run's MCP client on the SDK, through the relay, to a stateful SDK
// server standing in for the hosted service.
#include "json/json.h"
#include "kelmomcp/node_peer.h"
#include "kelmomcp/relay_fixture.h"

namespace orim::kelmomcp::testing {
namespace {

#define NEED_PEERS()                                 \
  do {                                               \
    if (auto why = PeersMissing(); !why.empty()) {   \
      if (std::getenv("CI")) FAIL() << why;          \
      GTEST_SKIP() << why;                           \
    }                                                \
  } while (0)

class EndToEnd : public RelayTest {
 protected:
  void Start() {
    cert_ = fakes::TestCert::Make();
    hosted_ = std::make_unique<NodeChild>("hosted_server.mjs", std::vector<std::string>{cert_.cert, cert_.key});
    std::string port = hosted_->WaitLine("PORT ");
    ASSERT_FALSE(port.empty());
    url_ = "https://127.0.0.1:" + port.substr(5) + "/mcp";
    base_ = "https://127.0.0.1:" + port.substr(5);
    Make(url_, cert_.cert);
  }
  void TearDown() override {
    hosted_.reset();
    cert_.Remove();
    RelayTest::TearDown();
  }
  void ReleaseHold() {
    outbound::Options o;
    o.TLS = outbound::TLSConfig{.CAFile = cert_.cert, .CAPem = ""};
    auto c = outbound::New(o);
    outbound::Request r;
    r.Method = "POST";
    r.URL = base_ + "/release";
    auto resp = c.Do(base::Context(), r);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->StatusCode, 200);
  }
  // The requests the hosted stand-in received on its MCP path.
  std::vector<json::Value> Received() {
    std::vector<json::Value> out;
    for (const auto& l : hosted_->Lines()) {
      if (l.rfind("HEADERS ", 0) != 0) continue;
      auto v = json::ParseJSON(std::string_view(l).substr(8));
      EXPECT_TRUE(v) << l;
      if (v && v->Val("url").Str() != "/release") out.push_back(*v);
    }
    return out;
  }

  fakes::TestCert cert_;
  std::unique_ptr<NodeChild> hosted_;
  std::string url_, base_;
};

TEST_F(EndToEnd, SessionAndStreamingThroughTheRelay) {
  NEED_PEERS();
  Start();
  NodeChild run("relay_client.mjs", {RelayURL("?secret=no"), std::string(kSecret)});
  std::string progress = run.WaitLine("PROGRESS ");
  EXPECT_EQ(progress, "PROGRESS 1/2");
  // The tool call's first event is here while the service still holds the
  // call's stream.
  for (const auto& l : run.Lines()) EXPECT_EQ(l.rfind("RESULT", 0), std::string::npos) << l;
  ReleaseHold();
  EXPECT_EQ(run.WaitLine("RESULT "), "RESULT released");
  EXPECT_EQ(run.WaitLine("CLOSED"), "CLOSED");
  const std::string session = run.WaitLine("SESSION ").substr(8);
  ASSERT_GT(session.size(), 10u);
  EXPECT_EQ(run.WaitLine("TOOLS "), "TOOLS hold");

  // The stand-in prints a request before it answers it, but its output is
  // read on a thread of ours: the client's CLOSED does not mean that thread
  // has taken the DELETE's line yet.
  ASSERT_FALSE(hosted_->WaitLine(R"(HEADERS {"method":"DELETE")").empty());
  auto got = Received();
  ASSERT_GE(got.size(), 4u);  // initialize, initialized, tools/list, tools/call, DELETE (and the GET stream)
  bool saw_delete = false;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& r = got[i];
    const json::Value& h = r.Val("headers");
    SCOPED_TRACE(json::Marshal(r).value_or(""));
    EXPECT_EQ(r.Val("url").Str(), "/mcp");
    EXPECT_EQ(h.Val("authorization").Str(), "Bearer " + std::string(kToken));
    EXPECT_EQ(h.Val("user-agent").Str(), "orim-agent");
    EXPECT_EQ(h.Val("accept-encoding").Str(), "identity");
    EXPECT_EQ(h.Get("x-orim-agent-task"), nullptr);
    EXPECT_EQ(h.Get("x-kelmo-agent-task"), nullptr);
    EXPECT_EQ(h.Get("cookie"), nullptr);
    if (i == 0) {
      EXPECT_EQ(h.Get("mcp-session-id"), nullptr);
    } else {
      // The session id and protocol version went back to the client and
      // came forward again.
      EXPECT_EQ(h.Val("mcp-session-id").Str(), session);
      EXPECT_FALSE(h.Val("mcp-protocol-version").Str().empty());
    }
    saw_delete = saw_delete || r.Val("method").Str() == "DELETE";
  }
  EXPECT_TRUE(saw_delete);
  EXPECT_EQ(relay_->Status(base::Context()).available, "ok");
}

TEST_F(EndToEnd, AClientThatLeavesEndsTheUpstreamCall) {
  NEED_PEERS();
  Start();
  {
    NodeChild run("relay_client.mjs", {RelayURL(), std::string(kSecret), "drop"});
    EXPECT_EQ(run.WaitLine("PROGRESS "), "PROGRESS 1/2");
    run.WaitLine("never");  // until it has exited
  }
  EXPECT_EQ(hosted_->WaitLine("GONE POST"), "GONE POST");
}

}  // namespace
}  // namespace orim::kelmomcp::testing
