// The MCP client over scripted servers: shell scripts on standard input
// and output, a loopback HTTP server that records what the client sent,
// and this module's own server over TCP.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/httpserver/server.h"
#include "fakes/proc/piped.h"
#include "fakes/waitfor.h"
#include "httpd/server.h"
#include "mcp/client.h"
#include "mcp/mcp.h"
#include "winproc/winproc.h"

namespace orim::mcp {
namespace {

// A write to a server that has exited fails with EPIPE, as in the programs.
const bool kIgnoredPipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The value itself is of no use. The initializer runs while the program starts, so the setting
  // holds for the whole process before a test writes to a pipe.
  return true;
}();

// The fallback text is not valid JSON, so a value that cannot be written never equals an expected
// document.
std::string J(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }

// A temporary file for a script's log.
struct TempFile {
  // The descriptor is closed at once because just the name is needed: the shell script opens the
  // file itself and appends to it.
  TempFile() {
    char tmpl[] = "/tmp/mcp-client-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path = tmpl;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::string Read() const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path;
};

// `sh -c script` with its standard streams on a StdioTransport; closing the
// transport ends the script's process group.
struct Script {
  // When the shell cannot be started, t stays null; the tests assert it before they use the
  // transport.
  explicit Script(const std::string& script) {
    winproc::Cmd cmd = winproc::Command("/bin/sh", {"-c", script});
    cmd.Env = {"PATH=/usr/bin:/bin"};
    fakes::Piped p = fakes::StartPiped(std::move(cmd));
    if (!p.job) return;
    job_ = p.job;
    // The closing function holds its own reference to the job, so the process can still be ended
    // whatever happens to job_.
    t = std::make_unique<StdioTransport>(p.in, p.out, [j = job_] { (void)j->Close(); });
  }
  std::shared_ptr<winproc::Job> job_;
  std::unique_ptr<StdioTransport> t;
};

constexpr std::string_view kInitAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"sh","version":"0"}}})";

// Each read in the script blocks until the client has sent a line, which fixes the order of the
// whole exchange. The lines a to f are initialize, the ping answer, the refusal of roots/list, the
// initialized notification, and the two tools/list requests.
TEST(StdioClient, HandshakePagesAndTheServersOwnRequests) {
  TempFile log;
  const std::string L = " >> " + log.path;
  // Before it answers initialize the server sends a notification, a blank
  // line, a ping and another request of its own; it answers a foreign id
  // before the real answer.
  Script s(fmt::format(
      "read a; echo \"$a\"{0}\n"
      "echo '{{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{{}}}}'\n"
      "echo ''\n"
      "echo '{{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}}'\n"
      "read b; echo \"$b\"{0}\n"
      "echo '{{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"roots/list\"}}'\n"
      "read c; echo \"$c\"{0}\n"
      "echo '{1}'\n"
      "read d; echo \"$d\"{0}\n"
      "read e; echo \"$e\"{0}\n"
      "echo '{{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{{}}}}'\n"
      "echo '{{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{{\"tools\":[{{\"name\":\"a\",\"description\":\"A.\",\"inputSchema\":{{\"type\":\"object\"}}}}],\"nextCursor\":\"c2\"}}}}'\n"
      "read f; echo \"$f\"{0}\n"
      "echo '{{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{{\"code\":-32602,\"message\":\"bad cursor\"}}}}'\n"
      "read g\n",
      L, kInitAnswer));
  ASSERT_TRUE(s.t);
  base::Context ctx;
  Client c(*s.t);
  auto init = c.Initialize(ctx);
  ASSERT_TRUE(init) << init.error().What();
  EXPECT_EQ(init->protocol_version, "2025-06-18");
  EXPECT_EQ(init->server_info.name, "sh");
  // The answer with id 99 arrives first and belongs to no request of this client. It must be
  // skipped, and the page taken from the answer with id 2.
  auto page = c.ListTools(ctx, "");
  ASSERT_TRUE(page) << page.error().What();
  ASSERT_EQ(page->tools.size(), 1u);
  EXPECT_EQ(page->tools[0].name, "a");
  EXPECT_EQ(page->tools[0].description, "A.");
  EXPECT_EQ(J(page->tools[0].input_schema), R"({"type":"object"})");
  EXPECT_EQ(page->next_cursor, "c2");
  auto bad = c.ListTools(ctx, "c2");
  ASSERT_FALSE(bad);
  // The kind says that the server answered with an error; the code is found in the RPCError
  // detail, not in the text.
  EXPECT_TRUE(Is(bad.error(), kErrRPC));
  EXPECT_EQ(bad.error().What(), "server error: bad cursor");
  ASSERT_NE(As<RPCError>(bad.error()), nullptr);
  EXPECT_EQ(As<RPCError>(bad.error())->code, -32602);
  c.Close();
  // The log is complete here, because the script writes each line before it sends the answer the
  // client waits for. Ids count up from 1 and the notification uses none, so the two list requests
  // have 2 and 3. An empty cursor is left out of params.
  EXPECT_EQ(log.Read(),
            std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                std::string(kLatestVersion) +
                R"(","capabilities":{},"clientInfo":{"name":"orim-agent","version":"1"}}})" "\n"
                R"({"jsonrpc":"2.0","id":"s1","result":{}})" "\n"
                R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})" "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})" "\n"
                R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"c2"}})" "\n");
  // A closed client sends nothing more.
  auto after = c.ListTools(ctx, "");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), kErrClosed));
}

// Most scripts end with another read so that the server stays alive. The client then fails because
// of the line it received and not because the output was closed.
TEST(StdioClient, Failures) {
  struct Case {
    std::string name, script;
    const ErrorKind* kind;
    std::string text;  // the start of the error's text
  } cases[] = {
      {"exits at once", "exec 0<&-; exit 0", nullptr, ""},  // EOF or a closed pipe
      {"not JSON", "read l; echo 'hello there'; read l", &kErrProtocol, "invalid message from the server: hello there"},
      {"not an object", "read l; echo '[1,2]'; read l", &kErrProtocol, "invalid message from the server: [1,2]"},
      {"answer without a result", R"(read l; echo '{"jsonrpc":"2.0","id":1}'; read l)", &kErrProtocol,
       "initialize: an answer without a result"},
      {"no protocol version", R"(read l; echo '{"jsonrpc":"2.0","id":1,"result":{}}'; read l)", &kErrProtocol,
       "initialize: the answer has no protocolVersion"},
      {"a version it does not speak",
       R"(read l; echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"1999-01-01"}}'; read l)", &kErrProtocol,
       "initialize: the server's protocol version 1999-01-01 is not supported"},
      {"an error answer with no message",
       R"(read l; echo '{"jsonrpc":"2.0","id":1,"error":{"code":-1}}'; read l)", &kErrRPC,
       R"(server error: {"code":-1})"},
      {"output closed after the request", "read l; exec 1>&-; read l", &kErrEOF, "the server closed its output (EOF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(c.script);
    ASSERT_TRUE(s.t);
    Client cl(*s.t);
    auto r = cl.Initialize(base::Context());
    ASSERT_FALSE(r);
    // A server that exits at once can be noticed in two ways, depending on timing: the write fails
    // on the closed pipe, or the read meets the end of the output. Either kind is right.
    if (c.kind == nullptr) {
      EXPECT_TRUE(Is(r.error(), kErrEOF) || Is(r.error(), kErrClosed)) << r.error().What();
      continue;
    }
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().What();
    EXPECT_TRUE(r.error().What().starts_with(c.text)) << r.error().What();
  }
}

// The second read never gets a line, because the client is still waiting for its first answer. The
// deadline of 100 ms alone ends the call.
TEST(StdioClient, AHungServerEndsAtTheDeadline) {
  Script s("read l; read l");
  ASSERT_TRUE(s.t);
  Client c(*s.t);
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::milliseconds(100));
  auto r = c.Initialize(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().What();
}

// A streamable-HTTP server that logs every request and answers by mode.
class Scripted {
 public:
  enum class Mode { kSession, kRedirect, kNotFound, kHTML, kAccepted, kEndsEarly, kError, kList };
  explicit Scripted(Mode m, std::string redirect_to = "")
      : mode_(m), to_(std::move(redirect_to)), srv_([this](const fakes::HttpRequest& r) { return Handle(r); }) {}
  std::string URL() const { return srv_.URL("/mcp"); }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }

 private:
  fakes::HttpReply Handle(const fakes::HttpRequest& r) {
    auto msg = json::ParseJSON(r.body);
    // A body that is not a JSON object, such as the empty one of a DELETE, leaves both the method
    // and the id empty.
    const std::string method = msg && msg->IsObj() ? std::string(msg->Val("method").Str()) : "";
    const std::string id = msg && msg->IsObj() && msg->Get("id") ? J(msg->Val("id")) : "";
    {
      std::lock_guard<std::mutex> g(mu_);
      // Logging comes before any decision by mode, so refused requests are recorded too. A message
      // with an id but no method is the client's answer to a server request and is shown as
      // "answer" with that id.
      log_.push_back(fmt::format("{} {}{} accept={} type={} session={} version={} x={}", r.method, method,
                                 method.empty() && !id.empty() ? "answer " + id : "", r.Header("accept"),
                                 r.Header("content-type"), r.Header("mcp-session-id"),
                                 r.Header("mcp-protocol-version"), r.Header("x-extra")));
    }
    // A GET or DELETE is refused with 405, which a client must accept: the streams and the ending
    // of a session are optional for a server.
    if (r.method != "POST") return {405, {}, ""};
    if (mode_ == Mode::kRedirect) return {307, {{"Location", to_}}, ""};
    if (mode_ == Mode::kNotFound) return {404, {}, "  gone  "};
    if (mode_ == Mode::kHTML) return {200, {{"Content-Type", "text/html"}}, "<p>hi</p>"};
    // Notifications and answers expect no reply, so they get an empty 202. The modes tested above
    // this line fail before it, whatever the message is.
    if (method.empty() || method.starts_with("notifications/")) return {202, {}, ""};
    if (mode_ == Mode::kAccepted) return {202, {}, ""};
    if (mode_ == Mode::kEndsEarly) {
      // The stream is well formed but ends after a notification, so the request is left without
      // its answer.
      return {200, {{"Content-Type", "text/event-stream"}}, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n"};
    }
    if (mode_ == Mode::kError) {
      return {200, {{"Content-Type", "application/json"}},
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"nope"}})"};
    }
    // The session id is handed out here alone. The client has to take it from this answer and send
    // it with what follows.
    if (method == "initialize") {
      return {200,
              {{"Content-Type", "application/json; charset=utf-8"}, {"Mcp-Session-Id", "sess-9"}},
              std::string(R"({"jsonrpc":"2.0","id":)") + id +
                  R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"x","version":"1"}}})"};
    }
    // tools/list: an event stream with a notification, a comment, an event
    // of another type, a ping of the server, CR LF line ends, then the answer.
    if (mode_ == Mode::kList) {
      return {200, {{"Content-Type", "application/json"}},
              "[" R"({"jsonrpc":"2.0","method":"n"},)" R"({"jsonrpc":"2.0","id":)" + id +
                  R"(,"result":{"tools":[{"name":"b1"}]}})" "]"};
    }
    // The event of type "other" is a decoy: it has the right id but an empty tool list, so a
    // client that ignored the event type would return no tools. An event without a type counts as
    // a message. The real answer splits its JSON over two data lines, which the client must join
    // before parsing.
    std::string body =
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
        ": a comment\n\n"
        "event: other\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"tools\":[]}}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n\n"
        "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\r\ndata: \"result\":{\"tools\":"
        "[{\"name\":\"t1\"},{\"name\":\"t2\"}]}}\r\n\r\n";
    return {200, {{"Content-Type", "text/event-stream"}}, body};
  }
  Mode mode_;
  std::string to_;
  std::mutex mu_;
  std::vector<std::string> log_;
  // Declared last, so the server starts after the lock and the log exist and stops before they are
  // destroyed; its handler uses both.
  fakes::HttpServer srv_;
};

TEST(HTTPClient, SessionVersionAcceptAndClose) {
  Scripted s(Scripted::Mode::kSession);
  HTTPTransport t(HTTPOptions{.url = s.URL(), .headers = {{"X-Extra", "e1"}}, .http = std::nullopt});
  Client c(t);
  base::Context ctx;
  auto init = c.Initialize(ctx);
  ASSERT_TRUE(init) << init.error().What();
  EXPECT_EQ(t.SessionID(), "sess-9");
  auto page = c.ListTools(ctx, "");
  ASSERT_TRUE(page) << page.error().What();
  ASSERT_EQ(page->tools.size(), 2u);
  EXPECT_EQ(page->tools[1].name, "t2");
  c.Close();
  // The second Close must do nothing: the log below has a single DELETE.
  c.Close();
  const std::string both = "accept=application/json, text/event-stream type=application/json";
  const std::string kept = " session=sess-9 version=2025-06-18 x=e1";
  // The first request has neither a session nor a version, since both are learned from its answer.
  // From then on both go with each request, even the DELETE, and so does the extra header.
  EXPECT_EQ(s.Log(), (std::vector<std::string>{
                         "POST initialize " + both + " session= version= x=e1",
                         "POST notifications/initialized " + both + kept,
                         "POST tools/list " + both + kept,
                         "POST answer \"p1\" " + both + kept,
                         // No GET stream is ever opened; the session ends with a DELETE (405 here).
                         "DELETE  accept= type=" + kept,
                     }));
  // One status for each POST: initialize 200, the notification 202, the list 200 and the ping
  // answer 202. The 405 to the DELETE is not among them.
  EXPECT_EQ(t.Statuses(), (std::vector<int>{200, 202, 200, 202}));
}

TEST(HTTPClient, Failures) {
  Scripted target(Scripted::Mode::kSession);
  fakes::DeadPort dead;
  struct Case {
    std::string name;
    Scripted::Mode mode;
    const ErrorKind* kind;
    std::string text;
    int status;  // the detail, 0 for none
  } cases[] = {
      {"redirect", Scripted::Mode::kRedirect, &kErrProtocol, "initialize answered HTTP 307", 307},
      {"not found", Scripted::Mode::kNotFound, &kErrProtocol, "initialize answered HTTP 404: gone", 404},
      {"html", Scripted::Mode::kHTML, &kErrProtocol, R"(initialize answered with the content type "text/html")", 0},
      {"202 for a request", Scripted::Mode::kAccepted, &kErrEOF, "the server's answer ended before the response (EOF)", 0},
      {"stream ends early", Scripted::Mode::kEndsEarly, &kErrEOF, "the server's answer ended before the response (EOF)", 0},
      {"error answer", Scripted::Mode::kError, &kErrRPC, "server error: nope", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The redirect leads to a working server, so following it would make the handshake succeed and
    // show up in the target's log, which must stay empty.
    Scripted s(c.mode, target.URL());
    outbound::Options follow;
    follow.FollowRedirects = true;  // not followed all the same
    HTTPTransport t(HTTPOptions{.url = s.URL(), .headers = {}, .http = outbound::New(follow)});
    Client cl(t);
    auto r = cl.Initialize(base::Context());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().What();
    EXPECT_EQ(r.error().What(), c.text);
    // The HTTP status is attached to the error as an int detail when the status is the cause. A
    // wrong content type or an early end arrives with a good status and has no such detail.
    const int* st = As<int>(r.error());
    EXPECT_EQ(st ? *st : 0, c.status);
  }
  EXPECT_TRUE(target.Log().empty());
  // A batch answer in JSON.
  Scripted list(Scripted::Mode::kList);
  HTTPTransport lt(HTTPOptions{.url = list.URL(), .headers = {}, .http = std::nullopt});
  Client lc(lt);
  // In this mode initialize is still answered as usual; the batch, a notification followed by the
  // answer, comes for tools/list.
  ASSERT_TRUE(lc.Initialize(base::Context()));
  auto page = lc.ListTools(base::Context(), "");
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(page->tools.at(0).name, "b1");
  // Nobody listening.
  HTTPTransport dt(HTTPOptions{.url = fmt::format("http://127.0.0.1:{}/mcp", dead.Port()), .headers = {}, .http = std::nullopt});
  Client dc(dt);
  auto r = dc.Initialize(base::Context());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("connection refused"), std::string::npos) << r.error().What();
}

TEST(HTTPClient, OwnServerOverTCP) {
  Options o;
  o.name = "own";
  o.version = "2";
  o.tools = {{"echo", "Echoes.", json::Obj{{"type", "object"}}}};
  o.call_tool = [](ToolCall& call) {
    (void)call.Notify("notifications/progress", json::Obj{{"progressToken", 1}, {"progress", 1}});
    return TextResult(J(call.Arguments()), false);
  };
  // The handler keeps a reference to this object. It is declared before the HTTP server and so
  // outlives it.
  Server mcp(o);
  httpd::Router router;
  ASSERT_TRUE(router.Handle("/mcp", [&mcp](httpd::Request& q, httpd::ResponseWriter& w) { mcp.Serve(q, w); }));
  httpd::Server srv(std::move(router));
  // Port 0 lets the system choose a free port, which is read back from the result.
  auto bound = srv.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error().What();
  HTTPTransport t(HTTPOptions{.url = fmt::format("http://127.0.0.1:{}/mcp", bound->port), .headers = {}, .http = std::nullopt});
  Client c(t);
  base::Context ctx;
  auto init = c.Initialize(ctx);
  ASSERT_TRUE(init) << init.error().What();
  EXPECT_EQ(init->protocol_version, kLatestVersion);
  EXPECT_EQ(init->server_info.name, "own");
  auto page = c.ListTools(ctx, "");
  ASSERT_TRUE(page) << page.error().What();
  ASSERT_EQ(page->tools.size(), 1u);
  EXPECT_EQ(J(page->tools[0].input_schema), R"({"type":"object"})");
  // A tool call comes as an event stream: the progress first, then the result.
  auto res = c.Call(ctx, "tools/call", json::Obj{{"name", "echo"}, {"arguments", json::Obj{{"a", 1}}}});
  ASSERT_TRUE(res) << res.error().What();
  // The tool returns its arguments as text, so the JSON appears inside a string with its quotes
  // escaped.
  EXPECT_EQ(J(*res), R"({"content":[{"type":"text","text":"{\"a\":1}"}],"isError":false})");
  auto missing = c.Call(ctx, "resources/list", json::Obj{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(As<RPCError>(missing.error())->code, kMethodNotFound);
  c.Close();  // no session: nothing sent
  // In order: initialize, the initialized notification (202), the list, the tool call and the
  // unknown method. The last is 200 as well, because a JSON-RPC error is carried in the body.
  EXPECT_EQ(t.Statuses(), (std::vector<int>{200, 202, 200, 200, 200}));
  EXPECT_TRUE(srv.Shutdown(base::Clock::now() + fakes::Scaled(std::chrono::seconds(5))));
}

}  // namespace
}  // namespace orim::mcp
