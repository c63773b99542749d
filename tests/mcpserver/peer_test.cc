// The MCP SDK's own client against the server, over TCP and over the local
// MCP socket. The SDK is the npm package installed beside the MCP fakes
// (tests/fakes/mcp/node_modules, or ORIM_MCP_SDK_DIR); without it or node the
// tests skip, and ORIM_REQUIRE_MCP_PEER=1 makes that a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>

#include "fakes/waitbuf.h"
#include "harness.h"
#include "mcpsock/mcpsock.h"

namespace orim::mcpserver::testing {
namespace {

std::string SDKDir() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv("ORIM_MCP_SDK_DIR"); d && *d) return d;
  return std::string(ORIM_SOURCE_DIR) + "/tests/fakes/mcp";
}

bool HavePeer(std::string& why) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    why = "node is not installed";
    return false;
  }
  if (!std::filesystem::exists(SDKDir() + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    why = "the MCP SDK is not installed in " + SDKDir() + "/node_modules";
    return false;
  }
  return true;
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test body itself.
#define PEER_OR_SKIP()                                                  \
  do {                                                                  \
    std::string why;                                                    \
    if (!HavePeer(why)) {                                               \
      const char* req = std::getenv("ORIM_REQUIRE_MCP_PEER");           \
      if (req && std::string(req) == "1") FAIL() << why;                \
      GTEST_SKIP() << why;                                              \
    }                                                                   \
  } while (0)

json::Value RunPeer(const std::string& mode, const std::string& where, const std::string& scenario) {
  // The timeout ends a client that hangs, so a lost answer fails the test instead of blocking it.
  // The paths are quoted for the shell; mode and scenario are not, so they must stay plain words.
  std::string cmd = "timeout 100 node " + std::string(ORIM_SOURCE_DIR) + "/tests/mcpserver/peer/client.cjs '" +
                    SDKDir() + "' " + mode + " '" + where + "' main-secret " + scenario;
  std::string out = Capture(cmd);
  auto v = json::ParseJSON(out);
  // Capture mixes stderr into the output, so a warning from node also makes it unparsable; the
  // whole text is then printed. The caller gets a null value, and the list checks in the tests
  // stop before indexing into it.
  EXPECT_TRUE(v) << out;
  return v ? *v : json::Value();
}

// Runs the fixture's server on its own thread behind a real listener. Start sets mode and where,
// which RunPeer and the bridge use to reach it, and the destructor takes everything down again.
struct Peer : Fixture {
  base::Context ctx;
  base::Canceller cancel;
  std::thread serving;
  std::string where, mode;
  std::unique_ptr<mcpsock::Listener> sock;
  std::string tmp;

  Peer() {
    auto [c, k] = base::Context().WithCancel();
    ctx = c;
    cancel = k;
    // Short, so that a waiting question soon sends progress. It is set here because the server
    // reads opts when Start builds it.
    opts.ProgressEvery = std::chrono::milliseconds(30);
  }
  ~Peer() override {
    // The order matters: the cancel makes ServeListener return, so the join can finish, and only
    // then may the socket that the handler's guard uses be closed and its folder removed. The
    // server itself belongs to the base class and outlives all of this.
    cancel.Cancel();
    if (serving.joinable()) serving.join();
    if (sock) (void)sock->Close();
    if (!tmp.empty()) std::filesystem::remove_all(tmp);
  }
  void Start(bool unix_socket) {
    // The bound callbacks hold this local by reference. That works because Start doesn't return
    // before the value has arrived.
    std::promise<httpd::Bound> bound;
    Listen l;
    if (unix_socket) {
      char tmpl[] = "/tmp/orim-mcppeer-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      tmp = tmpl;
      auto s = mcpsock::Listen(tmp, nullptr, nullptr);
      ASSERT_TRUE(s) << s.error().Message();
      sock = std::move(*s);
      l = Unix(sock->Path(), [this](httpd::Handler h) { return sock->Guard(std::move(h)); },
               [&](const httpd::Bound& b) { bound.set_value(b); });
      mode = "unix";
    } else {
      l = TCP("127.0.0.1", 0, [&](const httpd::Bound& b) { bound.set_value(b); });
      mode = "tcp";
    }
    // Builds the server on this thread before the other one starts, since the lazy creation takes
    // no lock. The thread then uses srv directly.
    S();
    serving = std::thread([this, l] { EXPECT_TRUE(srv->ServeListener(ctx, l)); });
    // Blocks until the listener is up, so a client started after Start can connect at once. For
    // TCP the port was asked for as 0, and the real one is known only from here.
    httpd::Bound b = bound.get_future().get();
    where = unix_socket ? b.address : fmt::format("http://127.0.0.1:{}/mcp", b.port);
  }
};

// The parameter is true for the local socket and false for TCP, so each test runs over both.
class PeerBoth : public Peer, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerBoth, ListAndAsk) {
  PEER_OR_SKIP();
  Start(GetParam());
  auto out = RunPeer(mode, where, "list");
  EXPECT_EQ(json::Marshal(out.Val("server")).value(), R"({"name":"agent","version":""})");
  EXPECT_TRUE(out.Val("instructions").Bool());
  EXPECT_TRUE(out.Val("session").IsNull());
  ASSERT_TRUE(out.Val("tools").IsList()) << json::Marshal(out).value();
  EXPECT_EQ(out.Val("tools").IfList()->size(), 19u);
  EXPECT_EQ((*out.Val("tools").IfList())[0].Str(), "ask_owner");
  EXPECT_EQ((*out.Val("tools").IfList())[18].Str(), "decide");
  EXPECT_TRUE(out.Val("nextCursor").IsNull());

  // RunPeer blocks until the client has its answer, and that answer has to come from this thread,
  // so the client runs on another.
  auto asking = std::async(std::launch::async, [&] { return RunPeer(mode, where, "ask"); });
  ASSERT_TRUE(core->WaitAsks(1));
  // The name is looked up for the progress message. Answering as soon as the question is asked
  // could end the call before any progress was sent, and the checks below need at least one.
  ASSERT_TRUE(core->WaitOwnerLookup());
  core->Answer("yes: go *on*");
  out = asking.get();
  ASSERT_TRUE(out.Val("progress").IsList()) << json::Marshal(out).value();
  ASSERT_GE(out.Val("progress").IfList()->size(), 1u);
  EXPECT_EQ((*out.Val("progress").IfList())[0].Val("message").Str(), "waiting for Sara");
  EXPECT_EQ((*out.Val("progress").IfList())[0].Val("progress").Int(), 1);
  EXPECT_EQ((*out.Val("result").Val("content").IfList())[0].Val("text").Str(), "yes: go *on*");
}

TEST_P(PeerBoth, CloseCancelsTheQuestion) {
  PEER_OR_SKIP();
  Start(GetParam());
  auto out = RunPeer(mode, where, "close");
  EXPECT_TRUE(out.Val("closed").Bool()) << json::Marshal(out).value();
  // The client has already exited, but the server notices the lost connection on its own thread,
  // so the flag is waited for under the core's lock. The predicate is tested first, so a cancel
  // that came earlier is not missed.
  std::unique_lock lk(core->mu);
  EXPECT_TRUE(core->cv.wait_for(lk, std::chrono::seconds(10), [&] { return core->ask_cancelled; }));
}


// The run's own road: the engine's lines through the mcp-proxy bridge on the
// local socket.
TEST_F(Peer, ThroughTheStdioBridge) {
  // The bridge is part of this program, so the test needs neither node nor the SDK and has no
  // skip.
  Start(true);
  store::Task t;
  t.ID = 3;
  t.Title = "é";
  t.Status = "queued";
  core->listed = {t};
  // Five lines go in and four answers come out: notifications/initialized has no id and gets none.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e","version":"1"}}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_tasks","arguments":{},"_meta":{"progressToken":4}}})" "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The whole input is written before anything reads the pipe. It is a few hundred bytes, which
  // fits the pipe's buffer; a much larger one would block here.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  fakes::WaitBuf sink;  // the bridge writes from its threads
  std::ostream out(&sink);
  std::ostringstream err;
  mcpsock::ProxyOptions o;
  o.Socket = where;
  o.Secret = std::string(kSecret);
  o.Stdin = mcpsock::FDSource(fds[0]);
  o.Stdout = &out;
  o.Stderr = &err;
  int code = -1;
  std::thread bridge([&] { code = mcpsock::Proxy(base::Context(), o); });
  // Stdin stays open until every answer is out (its end stops the bridge).
  EXPECT_TRUE(sink.WaitLines(4));
  ::close(fds[1]);
  // The bridge thread writes code and err, so they are read only after the join.
  bridge.join();
  ::close(fds[0]);
  EXPECT_EQ(code, 0) << err.str();
  // Answers are looked up by id, so their order on the output does not matter. A line without an
  // integer id, such as a progress notification, is parsed but not kept.
  std::map<int64_t, json::Value> byId;
  std::istringstream lines(sink.str());
  for (std::string l; std::getline(lines, l);) {
    auto v = json::ParseJSON(l);
    ASSERT_TRUE(v) << l;
    if (auto id = v->Val("id").Int()) byId[*id] = *v;
  }
  ASSERT_EQ(byId.size(), 4u) << sink.str() << err.str();
  // The unknown first method is answered with an error, and the lines after it are still served.
  EXPECT_EQ(byId[1].Val("error").Val("code").Int(), -32601);
  EXPECT_EQ(byId[2].Val("result").Val("protocolVersion").Str(), "2025-11-25");
  EXPECT_EQ(byId[3].Val("result").Val("tools").IfList()->size(), 19u);
  EXPECT_EQ((*byId[4].Val("result").Val("content").IfList())[0].Val("text").Str(),
            R"([{"id": 3, "title": "é", "status": "queued", "batch": 0}])");
}

// The last part of each test's name is taken from the parameter, as in
// Transports/PeerBoth.ListAndAsk/Socket.
INSTANTIATE_TEST_SUITE_P(Transports, PeerBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "TCP"; });

}  // namespace
}  // namespace orim::mcpserver::testing
