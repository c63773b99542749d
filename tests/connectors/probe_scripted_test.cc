// The probe against small scripted servers: shell commands on standard
// input and output, and a loopback HTTP server that checks the client's
// side of streamable HTTP.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "connectors/probe.h"
#include "fakes/httpserver/server.h"
#include "json/json.h"
#include "store/store_fixture.h"

namespace orim::connectors {
namespace {

std::string J(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }
// Leaves out checked_at, which changes with every run, so the rest can be compared as text.
std::string S(const json::Obj& st) { return J(st.Pick({"status", "tools", "error"})); }

ProbeOptions Opts() {
  ProbeOptions o;
  // The probe gets its environment from the options, so PATH must be passed on for sh to be found.
  o.Env["PATH"] = std::getenv("PATH");
  return o;
}

// A server entry that runs the script with sh -c, so each test can write its server in one line.
json::Obj Shell(const std::string& script) {
  return json::Obj{{"command", "sh"}, {"args", json::List{json::Value("-c"), json::Value(script)}}};
}

// Whether a process is gone (or only waits to be reaped).
bool Gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The name in parentheses may itself contain spaces and parentheses, so the last one is taken.
  // In "12 (sh) Z 1" it is at index 6, and the state letter follows two places on, at 8.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (at most 10 s) for a process to end.
bool Ends(int pid) {
  // A pidfd also works for processes that are not children of the test, which waitpid could not
  // wait for. It becomes readable when the process ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // No descriptor usually means that the process is already gone; /proc settles it.
  if (fd < 0) return Gone(pid);
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 10000);
  ::close(fd);
  return n == 1 || Gone(pid);
}

TEST(ProbeScripted, StdioFailures) {
  base::Context ctx;
  // Five lines of error output, then exit: the last three.
  EXPECT_EQ(S(Probe(ctx, "s", Shell("for i in 1 2 3 4 5; do echo l$i >&2; done; exit 1"), Opts())),
            R"({"status":"error","tools":[],"error":"Server exited before answering: l3 / l4 / l5"})");
  // Exit status 0 is an error too, because the server never answered. With no error output the
  // message has no colon and no tail.
  EXPECT_EQ(S(Probe(ctx, "s", Shell("exit 0"), Opts())),
            R"({"status":"error","tools":[],"error":"Server exited before answering"})");
  // A credential in the error output is masked.
  auto st = Probe(ctx, "s", Shell("echo 'fetch https://h/x?token=sekrit-123 failed' >&2; exit 1"), Opts());
  EXPECT_EQ(J(st.Val("status")), R"("error")");
  EXPECT_EQ(std::string(st.Val("error").Str()).find("sekrit-123"), std::string::npos) << S(st);
  // A protocol error that mentions "closed" is still a protocol error.
  st = Probe(ctx, "s",
             Shell(R"x(read l; echo '{"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"upstream closed (eof)"}}'; )x"
                   R"x(read l)x"),
             Opts());
  // The script reads one line first, so it answers the initialize request, and the id 1 matches
  // it. The second read keeps the server running, so its exit cannot be the reported cause.
  EXPECT_EQ(S(st), R"x({"status":"error","tools":[],"error":"Protocol error: server error: upstream closed (eof)"})x");
  // Not valid MCP.
  st = Probe(ctx, "s", Shell("read l; echo 'hello'; read l"), Opts());
  // Only the beginning is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(std::string(st.Val("error").Str()).starts_with("Protocol error: ")) << S(st);
  // A file named with "/" that can't be run.
  store::testing::TempDir dir;
  const std::string file = dir.File("server");
  // The file exists but is created without execute bits, which must be told apart from a command
  // that is not found.
  std::ofstream(file) << "#!/bin/sh\n";
  EXPECT_EQ(S(Probe(ctx, "s", json::Obj{{"command", file}}, Opts())),
            R"({"status":"error","tools":[],"error":"Command can't be run (permission denied): )" + file + R"("})");
}

TEST(ProbeScripted, HungServerTimesOutAndLeavesNoProcess) {
  base::Context ctx;
  store::testing::TempDir dir;
  const std::string pidfile = dir.File("pid");
  ProbeOptions o = Opts();
  // Short enough for a quick test; the message gives it in seconds, as 0.3 s.
  o.StdioTimeout = std::chrono::milliseconds(300);
  // The server starts a helper of its own and never answers.
  auto st = Probe(ctx, "s", Shell("sleep 1000 & echo $! > " + pidfile + "; echo waiting >&2; wait"), o);
  // What the server wrote to its error output before the time-out is added at the end, here
  // "waiting".
  EXPECT_EQ(S(st), R"({"status":"error","tools":[],"error":"Timed out after 0.3 s (a first run may still be )"
                   R"(downloading packages; try again): waiting"})");
  int pid = 0;
  // The id is that of the background sleep, not of the shell. Its end shows that the whole process
  // group was killed and not just the server.
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  // The kill has been sent when the probe returns; the process ends a
  // moment later.
  EXPECT_TRUE(Ends(pid)) << pid;
  // Cleans up when the check above has failed, so that no sleep outlives the test.
  if (!Gone(pid)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(RE2::FullMatch(std::string(st.Val("checked_at").Str()), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"));
}

// A streamable-HTTP MCP server that records what the client sent.
class Scripted {
 public:
  // With sse the answers come as an event stream, otherwise as plain JSON. With endless each
  // tools/list answer names a further page.
  explicit Scripted(bool sse = false, bool endless = false)
      : srv_([this, sse, endless](const fakes::HttpRequest& r) { return Handle(r, sse, endless); }) {}
  std::string URL() const { return srv_.URL("/mcp"); }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }

 private:
  fakes::HttpReply Handle(const fakes::HttpRequest& r, bool sse, bool endless) {
    auto msg = json::ParseJSON(r.body);
    // A request without a JSON body, such as the closing DELETE, has an empty method and leaves
    // two spaces in its log line.
    std::string method = msg && msg->IsObj() ? std::string(msg->Val("method").Str()) : "";
    {
      // The handler may run on a server thread while the test reads the log.
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(fmt::format("{} {} accept={} session={} version={} auth={}", r.method, method,
                                 r.Header("accept"), r.Header("mcp-session-id"), r.Header("mcp-protocol-version"),
                                 r.Header("authorization")));
    }
    // Refuses to end the session; the probe must still report success.
    if (r.method == "DELETE") return {405, {}, ""};
    if (r.method != "POST") return {405, {}, ""};
    // A notification has no id and gets no JSON-RPC answer, just an empty 202.
    if (method == "notifications/initialized") return {202, {}, ""};
    json::Value id = msg->Val("id");
    json::Value result;
    if (method == "initialize") {
      result = json::Obj{{"protocolVersion", "2025-06-18"},
                         {"capabilities", json::Obj{{"tools", json::Obj{}}}},
                         {"serverInfo", json::Obj{{"name", "s"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      const std::string cursor(msg->Val("params").Val("cursor").Str());
      // The cursor is the number of the page before. No cursor gives page 1, cursor "1" gives page
      // 2, cursor "2" gives page 3, which names no next page and ends the list.
      const int page = cursor.empty() ? 1 : std::stoi(cursor) + 1;
      json::Obj list{{"tools", json::List{json::Obj{{"name", fmt::format("p{}", page)}}}}};
      if (endless || page < 3) list.Add("nextCursor", std::to_string(page));
      result = list;
    }
    std::string body = J(json::Obj{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    std::vector<std::pair<std::string, std::string>> h{{"Mcp-Session-Id", "sess-1"}};
    if (sse) {
      h.emplace_back("Content-Type", "text/event-stream");
      // An unrelated notification comes before the answer in the same stream, so a client that
      // takes the first event for its answer fails.
      body = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\nevent: message\ndata: " +
             body + "\n\n";
    } else {
      h.emplace_back("Content-Type", "application/json");
    }
    return {200, h, body};
  }
  std::mutex mu_;
  std::vector<std::string> log_;
  // Declared last, so it is destroyed first: the mutex and log still exist while a late request is
  // being handled.
  fakes::HttpServer srv_;
};

TEST(ProbeScripted, StreamableHTTPClient) {
  base::Context ctx;
  for (bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "event stream" : "json");
    Scripted s(sse);
    ProbeOptions o = Opts();
    o.Bearer = [](const base::Context&, const std::string&) -> Result<std::string> { return std::string("tok"); };
    auto st = Probe(ctx, "h",
                    json::Obj{{"url", s.URL()}, {"auth", "oauth"}, {"headers", json::Obj{{"authorization", "old"}}}}, o);
    // All three pages were collected in order.
    EXPECT_EQ(S(st), R"({"status":"ok","tools":["p1","p2","p3"],"error":null})");
    auto log = s.Log();
    // One initialize, one notification, three tools/list and the closing DELETE.
    ASSERT_EQ(log.size(), 6u);
    const std::string accept = "accept=application/json, text/event-stream";
    // The session and version are empty here because the client learns both from this request's
    // answer; later requests must carry them. The entry's own authorization header, "old", has
    // given way to the bearer token.
    EXPECT_EQ(log[0], "POST initialize " + accept + " session= version= auth=Bearer tok");
    EXPECT_EQ(log[1], "POST notifications/initialized " + accept + " session=sess-1 version=2025-06-18 auth=Bearer tok");
    EXPECT_EQ(log[2], "POST tools/list " + accept + " session=sess-1 version=2025-06-18 auth=Bearer tok");
    EXPECT_TRUE(log[5].starts_with("DELETE  ")) << log[5];
    EXPECT_NE(log[5].find("session=sess-1"), std::string::npos);
  }
  // A server that always has another page is asked 100 times.
  Scripted endless(false, true);
  auto st = Probe(ctx, "h", json::Obj{{"url", endless.URL()}}, Opts());
  EXPECT_EQ(st.Val("status").Str(), "ok");
  // One tool per page, so 100 requests give 100 tools. Reaching the limit ends the listing but is
  // not an error.
  EXPECT_EQ(st.Val("tools").IfList()->size(), 100u);
  auto log = endless.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("POST tools/list"); }),
            100);
  // No token: nothing is sent.
  Scripted quiet;
  ProbeOptions o = Opts();
  o.Bearer = [](const base::Context&, const std::string&) -> Result<std::string> { return std::string(); };
  // An empty token from the source means that nobody is signed in, which has its own status and is
  // not an error.
  EXPECT_EQ(S(Probe(ctx, "h", json::Obj{{"url", quiet.URL()}, {"auth", "oauth"}}, o)),
            R"({"status":"needs_signin","tools":[],"error":"Sign in first"})");
  EXPECT_TRUE(quiet.Log().empty());
}

TEST(ProbeScripted, RemoteFailureTable) {
  base::Context ctx;
  fakes::HttpServer forbidden([](const fakes::HttpRequest&) { return fakes::HttpReply{403, {}, "no"}; });
  // The redirect must not be followed: the 302 itself is reported, and nothing is sent to the
  // address it names.
  fakes::HttpServer moved([](const fakes::HttpRequest&) {
    return fakes::HttpReply{302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, ""};
  });
  fakes::HttpServer big([](const fakes::HttpRequest&) {
    fakes::HttpReply r{200, {{"Content-Type", "application/json"}}, ""};
    // 64 MiB, far above the limit of 1024 bytes set below, so the client has to stop reading
    // early.
    r.stream_bytes = 64 << 20;
    return r;
  });
  outbound::Options capped;
  capped.MaxResponse = 1024;
  struct Case {
    std::string url;
    bool oauth;
    std::string want;
  };
  // The same 403 is worded by the kind of login: a fixed token was rejected, an OAuth user should
  // sign in again.
  const std::vector<Case> cases = {
      {forbidden.URL("/mcp"), false, "Token rejected (HTTP 403)"},
      {forbidden.URL("/mcp"), true, "Sign in again (HTTP 403)"},
      {moved.URL("/mcp"), false, "Protocol error: initialize answered HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ProbeOptions o = Opts();
    o.Bearer = [](const base::Context&, const std::string&) -> Result<std::string> { return std::string("t"); };
    json::Obj e{{"url", c.url}};
    if (c.oauth) e.Add("auth", "oauth");
    auto st = Probe(ctx, "h", e, o);
    EXPECT_TRUE(std::string(st.Val("error").Str()).starts_with(c.want)) << S(st);
  }
  ProbeOptions o = Opts();
  o.HTTP = outbound::New(capped);
  auto st = Probe(ctx, "h", json::Obj{{"url", big.URL("/mcp")}}, o);
  EXPECT_NE(std::string(st.Val("error").Str()).find("too large"), std::string::npos) << S(st);
  // A token source that does not answer in time.
  o = Opts();
  // The limit covers the wait for the token as well, not just the HTTP requests.
  o.RemoteTimeout = std::chrono::milliseconds(100);
  auto gate = std::make_shared<std::promise<void>>();
  auto done = gate->get_future().share();
  // The callback has its own copy of the future because it may still be waiting when Probe has
  // returned.
  o.Bearer = [done](const base::Context&, const std::string&) -> Result<std::string> {
    done.wait();
    return std::string("late");
  };
  st = Probe(ctx, "h", json::Obj{{"url", forbidden.URL("/mcp")}, {"auth", "oauth"}}, o);
  // Lets the waiting token source finish, whatever the check below finds.
  gate->set_value();
  EXPECT_EQ(S(st), R"({"status":"error","tools":[],"error":"Timed out after 0.1 s"})");
}

// A helper that leaves the server's process group keeps its error output
// open: the probe still returns, with what the server wrote.
TEST(ProbeScripted, AnEscapedHelperDoesNotHoldTheProbe) {
  store::testing::TempDir dir;
  // The fifo sets the order: the server's read waits until the helper has written its id, so the
  // id is saved and the helper has left the group before the server exits.
  const std::string fifo = dir.File("ready"), pidfile = dir.File("pid");
  // The helper says its id through the fifo once it has left the group.
  auto st = Probe(base::Context(), "s",
                  Shell(fmt::format("mkfifo {0}; (setsid sh -c 'echo $$ > {0}; exec sleep 1000' > /dev/null < /dev/null &); "
                                    "read pid < {0}; echo $pid > {1}; echo bye >&2; exit 1",
                                    fifo, pidfile)),
                  Opts());
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  // Needed before the kill below: an id of 0 would mean the test's own process group.
  ASSERT_GT(pid, 0);
  // The helper has to be alive at this point, or its open error output would not have been put to
  // the test. exec keeps the id, so the sleep has the number the shell wrote.
  EXPECT_FALSE(Gone(pid)) << "the helper should still run";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(S(st), R"({"status":"error","tools":[],"error":"Server exited before answering: bye"})");
}

// The rows of the failure table the tests above leave out.
TEST(ProbeScripted, MoreFailureRows) {
  base::Context ctx;
  // Found on the path, but its interpreter is missing: the start fails as
  // for a file that does not exist.
  store::testing::TempDir dir;
  const std::string script = dir.File("lost-interpreter");
  // The kernel reports a missing interpreter as a missing file, although the script itself exists.
  std::ofstream(script) << "#!/no/such/interpreter\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ProbeOptions o = Opts();
  // The test's folder goes in front and the usual path stays behind it.
  o.Env["PATH"] = dir.File("") + ":" + o.Env["PATH"];
  EXPECT_EQ(S(Probe(ctx, "s", json::Obj{{"command", "lost-interpreter"}}, o)),
            R"({"status":"error","tools":[],"error":"Command not found: lost-interpreter"})");

  // A remote server that never answers: the remote time-out.
  auto gate = std::make_shared<std::promise<void>>();
  auto released = gate->get_future().share();
  // The reply is sent only after the release, when the probe has already given up, so its 503 must
  // not appear in the result.
  fakes::HttpServer hung([released](const fakes::HttpRequest&) {
    released.wait();
    return fakes::HttpReply{503, {}, ""};
  });
  o = Opts();
  o.RemoteTimeout = std::chrono::milliseconds(200);
  auto st = Probe(ctx, "h", json::Obj{{"url", hung.URL("/mcp")}}, o);
  // Must come before the server goes out of scope, as its handler is still waiting.
  gate->set_value();
  EXPECT_EQ(S(st), R"({"status":"error","tools":[],"error":"Timed out after 0.2 s"})");

  // A 200 answer that is not MCP: a protocol error without a status.
  fakes::HttpServer plain([](const fakes::HttpRequest&) {
    return fakes::HttpReply{200, {{"Content-Type", "application/json"}}, "[]"};
  });
  // The body is valid JSON but an empty array holds no response, so the client reaches the end
  // still waiting for one.
  EXPECT_EQ(S(Probe(ctx, "h", json::Obj{{"url", plain.URL("/mcp")}}, Opts())),
            R"x({"status":"error","tools":[],"error":"Protocol error: the server's answer ended before the response (EOF)"})x");
  fakes::HttpServer html([](const fakes::HttpRequest&) {
    return fakes::HttpReply{200, {{"Content-Type", "text/html"}}, "<p>"};
  });
  // The content type alone decides here, and it is quoted in the message; the status was a normal
  // 200.
  EXPECT_EQ(S(Probe(ctx, "h", json::Obj{{"url", html.URL("/mcp")}}, Opts())),
            R"({"status":"error","tools":[],"error":"Protocol error: initialize answered with the content type \"text/html\""})");
}

}  // namespace
}  // namespace orim::connectors
