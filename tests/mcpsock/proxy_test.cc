// The stdio bridge against a fake MCP server on a real local socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/mcp/mcp.h"
#include "fakes/waitbuf.h"
#include "mcpsock/mcpsock.h"
#include "store/store_fixture.h"

namespace orim::mcpsock {
namespace {

using store::testing::TempDir;

using fakes::WaitBuf;

// An ostream that writes into a WaitBuf, so a test can block until the bridge has written a given
// number of lines. It stands in for standard output and standard error. The str overload that
// takes a string ignores its argument and only clears the buffer.
struct WaitStream : std::ostream {
  WaitBuf buf;
  WaitStream() : std::ostream(&buf) {}
  std::string str() { return buf.str(); }
  void str(const std::string&) { buf.clear(); }
  bool WaitLines(size_t n) { return buf.WaitLines(n); }
};

// A final newline adds no entry: "a\nb\n" gives two lines and an empty string gives none. Blank
// lines in between stay as empty strings, so a stray one from the bridge would fail a comparison.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs Proxy on its own thread, fed by a pipe and connected to the fake server on a real socket. A
// test calls Start, then Send, then waits for an answer or a server event, then Finish. Output is
// complete only after Finish.
class ProxyTest : public ::testing::Test {
 public:
  // Listen supplies the socket path and its private run folder, which the bridge checks; the fake
  // server then serves at that path.
  void SetUp() override {
    auto l = Listen(tmp_.path(), nullptr, nullptr);
    ASSERT_TRUE(l) << l.error().What();
    listener_ = std::move(*l);
    fake_.ListenUnix(listener_->Path());
  }

  // Starts the bridge on a pipe.
  void Start(const std::string& path = "") {
    // in_[0] is the bridge's end and in_[1] is the test's. Both are replaced on each Start, so
    // Finish must have closed the earlier pair.
    ASSERT_EQ(::pipe(in_), 0);
    ProxyOptions o;
    o.Socket = listener_->Path();
    o.Path = path;
    o.Secret = "s3cret";
    o.Stdin = FDSource(in_[0]);
    o.Stdout = &out_;
    o.Stderr = &err_;
    // The options are captured by value because the thread outlives this function. The previous
    // thread must already be joined: assigning over a joinable std::thread terminates the program.
    thread_ = std::thread([this, o] { code_ = Proxy(base::Context(), o); });
  }
  // Adds the newline that ends a message. The loop is needed because a write to a pipe may take
  // only part of the data, and a long line blocks here until the bridge reads some of it.
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::write(in_[1], l.data() + off, l.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Closes standard input and waits for the bridge.
  int Finish() {
    ::close(in_[1]);
    // The read end is closed only after the join, since the bridge may still be using it. The join
    // also makes the thread's write to code_ visible here.
    thread_.join();
    ::close(in_[0]);
    return code_;
  }

  TempDir tmp_;
  std::unique_ptr<Listener> listener_;
  fakes::FakeMCP fake_;
  int in_[2] = {-1, -1};
  WaitStream out_, err_;
  std::thread thread_;
  int code_ = -1;
};

// Each line gets a fresh bridge, but all share one fake server. The expected output covers local
// rejections, HTTP failures turned into JSON-RPC errors, and answers passed through unchanged. A
// message without an id, or with a null one, reaches the server but produces no output.
TEST_F(ProxyTest, OneLineEach) {
  struct Case {
    std::string line;
    std::vector<std::string> out;
  } cases[] = {
      {"   ", {}},
      {"[1,2]", {R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"}},
      {"not json", {R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"}},
      {"7", {R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       {R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0", "id": 3, "method":"accepted"})",
       {R"({"error":{"code":-32603,"message":"orim-agent: HTTP 202"},"id":3,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":"t","method":"teapot"})",
       {R"({"error":{"code":-32603,"message":"orim-agent: HTTP 418: no tea"},"id":"t","jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":4,"method":"html"})",
       {R"({"error":{"code":-32603,"message":"orim-agent: the agent closed the call without an answer: unexpected content type \"text/html\""},"id":4,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":5,"method":"wrongid"})",
       {R"({"jsonrpc":"2.0","id":999,"result":{}})",
        R"({"error":{"code":-32603,"message":"orim-agent: the agent closed the call without an answer"},"id":5,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":6,"method":"sse"})",
       {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2}})",
        R"({"jsonrpc":"2.0","id":6,"result":{"done":true}})"}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {R"({"jsonrpc":"2.0","id":null,"method":"echo"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    out_.str("");
    err_.str("");
    Start();
    Send(c.line);
    // Wait for the answer before closing input (which aborts calls); a
    // forwarded notification is waited for at the server.
    if (!c.out.empty()) {
      // EXPECT rather than ASSERT, so that a missing answer still leads to Finish and the thread
      // is joined.
      EXPECT_TRUE(out_.WaitLines(c.out.size()));
    } else if (c.line.find("\"method\"") != std::string::npos) {
      // Each of these two methods appears in just one case, so an event from an earlier case can't
      // satisfy the wait.
      EXPECT_TRUE(fake_.WaitEvent(c.line.find("null") != std::string::npos ? "got:echo:" : "got:notifications/initialized:"));
    }
    EXPECT_EQ(Finish(), 0);
    // Compared after the bridge has ended, so any line beyond those waited for is caught as well.
    EXPECT_EQ(SplitLines(out_.str()), c.out);
  }
}

TEST_F(ProxyTest, ProtocolVersionFollowsInitialize) {
  Start();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(fake_.WaitEvent("got:initialize:1"));
  // The second request must wait for the initialize answer; sent sooner, it could leave before the
  // bridge has a version to attach.
  ASSERT_TRUE(out_.WaitLines(1));
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(out_.WaitLines(2));
  EXPECT_EQ(Finish(), 0);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].version, "");
  EXPECT_EQ(reqs[1].version, "2025-11-25");
  // The one configured secret arrives in both fields the fake records.
  EXPECT_EQ(reqs[0].secret, "s3cret");
  EXPECT_EQ(reqs[0].legacy_secret, "s3cret");
  // Start passed an empty path, which the bridge turns into "/mcp".
  EXPECT_EQ(reqs[0].path, "/mcp");
  auto lines = SplitLines(out_.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{"method":"tools/list","version":"2025-11-25"}})");
}

TEST_F(ProxyTest, CancelledAndUnfinishedCallsWriteNothing) {
  Start("/mcp/kelmo");
  Send(R"({"jsonrpc":"2.0","id":7,"method":"slow"})");
  // Wait until the server holds the call; otherwise the cancellation could arrive with nothing to
  // cancel.
  ASSERT_TRUE(fake_.WaitEvent("got:slow:7"));
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  ASSERT_TRUE(fake_.WaitEvent("gone:7"));
  // A call still running when input ends is aborted; the bridge exits 0.
  Send(R"({"jsonrpc":"2.0","id":"8","method":"slow"})");
  // The id appears as raw JSON, so a string id keeps its quotes in the event name.
  ASSERT_TRUE(fake_.WaitEvent("got:slow:\"8\""));
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  for (const auto& r : fake_.Requests()) {
    // The cancellation is handled in the bridge: it drops its call, seen as "gone:7", and doesn't
    // forward the notification.
    EXPECT_NE(r.method, "notifications/cancelled");
    EXPECT_EQ(r.path, "/mcp/kelmo");
  }
}

TEST_F(ProxyTest, OversizedLineIsDroppedAndTheNextWorks) {
  Start();
  // The line is far larger than a pipe holds, so Send blocks until the bridge drains it. A second
  // thread lets this one wait for the answer meanwhile. It's joined before Finish closes the write
  // end.
  std::thread writer([this] {
    Send(std::string(kMaxMessage + 2, ' ') + "x");
    Send(R"({"jsonrpc":"2.0","id":1,"method":"echo"})");
  });
  EXPECT_TRUE(out_.WaitLines(1));
  writer.join();
  EXPECT_EQ(Finish(), 0);
  // The dropped line is reported on standard error only; standard output carries just the answer
  // to the next request.
  EXPECT_EQ(err_.str(), "orim-agent mcp-proxy: a message over 67108864 bytes was dropped\n");
  EXPECT_EQ(SplitLines(out_.str()),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"method":"echo","version":""}})"});
}

TEST_F(ProxyTest, AFailingSocketCheckAnswersEveryRequest) {
  ::chmod(tmp_.File("run").c_str(), 0755);
  // Listening succeeded while the folder was private. Opened to others afterwards, it fails the
  // bridge's own check, yet the bridge still runs and answers with an error.
  Start();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"echo"})");
  ASSERT_TRUE(out_.WaitLines(1));
  EXPECT_EQ(Finish(), 0);
  auto lines = SplitLines(out_.str());
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the rest depends on the access finding.
  EXPECT_EQ(lines[0].rfind(R"({"error":{"code":-32603,"message":"orim-agent: the agent is not reachable: )" +
                               tmp_.File("run") + ": it also grants access to",
                           0),
            0u)
      << lines[0];
  EXPECT_TRUE(fake_.Requests().empty());
}

// Each row has exactly one bad setting, so the order of the checks isn't tested. The bridge
// returns 2 without needing input, which is why a null Stdin is enough.
TEST(Proxy, BadSetUpExitsTwo) {
  struct Case {
    std::string socket, secret, path, err;
  } cases[] = {
      {"", "s", "", "orim-agent mcp-proxy: no socket (ORIM_AGENT_MCP_SOCKET is not set)\n"},
      {"/x.sock", "", "", "orim-agent mcp-proxy: no task secret (ORIM_AGENT_TASK_SECRET is not set)\n"},
      {"/x.sock", "s", "mcp", "orim-agent mcp-proxy: bad path \"mcp\"\n"},
      {"/x.sock", "s", "/a b", "orim-agent mcp-proxy: bad path \"/a b\"\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    ProxyOptions o{.Socket = c.socket, .Path = c.path, .Secret = c.secret, .Stdin = nullptr, .Stdout = &out,
                   .Stderr = &err};
    EXPECT_EQ(Proxy(base::Context(), o), 2);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

// An empty path is invalid here although ProxyOptions accepts one and uses the default. A trailing
// slash is allowed only for "/" itself; empty or dot segments, queries, fragments, percent
// escapes, spaces and backslashes are refused.
TEST(Proxy, ValidPath) {
  for (const char* ok : {"/mcp", "/", "/mcp/kelmo"}) EXPECT_TRUE(ValidPath(ok)) << ok;
  for (const char* bad : {"", "mcp", "/mcp/", "/a//b", "/a/../b", "/a/./b", "/mcp?x=1", "/mcp#f", "/m%41", "/a b",
                          "/a\\b", "//host/x"}) {
    EXPECT_FALSE(ValidPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace orim::mcpsock
