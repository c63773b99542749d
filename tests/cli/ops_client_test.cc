// The operator-socket client and `chat clear` against a stand-in server on
// a unix socket in an owner-only folder.
#include "cli/ops_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "daemon/instance.h"
#include "httpd/server.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;

// The two helpers are separate on purpose: Instance writes the daemon.json that leads the client
// to a socket, and Serve puts a live server on socket_. A test can so have a record without a
// server, or a socket file nobody answers on.
class OpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    // This is also the place the client falls back to when daemon.json is incomplete, so the name
    // has to stay run/ops.sock.
    socket_ = dir_ + "/run/ops.sock";
  }
  void TearDown() override {
    // srv_ is null in a test that did not call Serve. The server stops before the folder with its
    // socket is removed.
    if (srv_) srv_->Shutdown(base::Clock::now());
    fs::remove_all(dir_);
  }
  // A server that answers each route with the reply the test gives.
  void Serve(std::function<void(httpd::Request&, httpd::ResponseWriter&)> h) {
    // The one route "/" receives every path, and the handler tells them apart by req.path. It is
    // captured by value and so outlives this call.
    httpd::Router r;
    ASSERT_TRUE(r.Handle("/", [h](httpd::Request& req, httpd::ResponseWriter& w) { h(req, w); }));
    srv_ = std::make_unique<httpd::Server>(std::move(r));
    ASSERT_TRUE(srv_->ListenUnix(socket_));
  }
  // Uses the test's own pid, so the record counts as complete. A second call replaces the first
  // record.
  void Instance(const std::string& ops) {
    ASSERT_TRUE(daemon::WriteInstance(dir_, ::getpid(), 8080, 8081, "abc", "v", 1, "", ops));
  }
  std::string dir_, socket_;
  std::unique_ptr<httpd::Server> srv_;
};

// opsSocket only reads the record and does not connect: it returns "/somewhere/ops.sock" although
// no such file exists.
TEST_F(OpsClientTest, FindingTheSocket) {
  auto none = opsSocket(dir_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "the agent is not running (no daemon.json in " + dir_ + ")");

  // A record with an empty socket path means that an agent runs but cannot be reached this way, so
  // the advice differs from that for a missing record.
  Instance("");
  auto no_ops = opsSocket(dir_);
  ASSERT_FALSE(no_ops);
  EXPECT_EQ(no_ops.error().What(),
            "the running agent has no operator socket (an older version, or it could not bind one: see its log); "
            "restart it, or use the UI");

  Instance("/somewhere/ops.sock");
  EXPECT_EQ(opsSocket(dir_).value_or(""), "/somewhere/ops.sock");

  // Incomplete (no pid): the usual place is tried.
  std::ofstream(dir_ + "/daemon.json") << R"({"pid":0,"api_port":80,"instance":"x","ops_socket":"/other"})";
  // The pid 0 spoils the whole record, so "/other" is ignored too.
  EXPECT_EQ(opsSocket(dir_).value_or(""), socket_);
}

// Three rules for a reply: a 200 must carry readable JSON, an error status with an error field
// becomes that text, and an error status without one becomes "HTTP" and the number.
TEST_F(OpsClientTest, JSONCalls) {
  Serve([](httpd::Request& req, httpd::ResponseWriter& w) {
    const std::string path = req.path;
    if (path == "/ok") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Reply(200, "{\"state\":\"idle\"}\n");
    } else if (path == "/empty") {
      (void)w.Reply(200, "");
    } else if (path == "/refused") {
      (void)w.Reply(409, "{\"error\":\"no sign-in is waiting for confirmation\"}\n");
    } else {
      (void)w.Reply(502, "bad gateway");
    }
  });
  auto ok = opsJSON(base::Context(), socket_, "POST", "/ok");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ((*ok)["state"].Str(), "idle");
  // An empty body is an error even with status 200, not an empty object. Only the start of the
  // message is compared, as the rest tells what was wrong with the text.
  auto empty = opsJSON(base::Context(), socket_, "POST", "/empty");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().What().starts_with("unreadable answer from the agent: ")) << empty.error().What();
  auto refused = opsJSON(base::Context(), socket_, "POST", "/refused");
  ASSERT_FALSE(refused);
  // The server's sentence arrives with no status or prefix, so a command can print it to the user
  // as it is.
  EXPECT_EQ(refused.error().What(), "no sign-in is waiting for confirmation");
  auto plain = opsJSON(base::Context(), socket_, "GET", "/plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().What(), "HTTP 502");
}

// There are three results to keep apart: a null value means no server, a non-null value a live
// one, and an error a server that is there but silent. login uses the store on the first and must
// not on the last.
TEST_F(OpsClientTest, ReachableLeftoverAndSilentServers) {
  // No daemon.json, and a daemon.json whose socket file is missing: no server.
  auto none = opsReachable(base::Context(), dir_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  // The record now names socket_, but nothing has created that file yet.
  Instance(socket_);
  none = opsReachable(base::Context(), dir_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // A socket file that nobody listens on (a stopped server's leftover).
  {
    // Bound but never listening: the file stays after close, and connecting to it is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto leftover = opsReachable(base::Context(), dir_);
  ASSERT_TRUE(leftover) << leftover.error().What();
  EXPECT_EQ(*leftover, nullptr);
  ::unlink(socket_.c_str());

  // A socket that accepts but never answers.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  // This works because the leftover file was unlinked just before; bind fails on a path that
  // exists.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog although accept is never called. The client
  // gets through, sends its request and waits until it gives up by itself.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto silent = opsReachable(base::Context(), dir_);
  ::close(fd);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().What(),
            "دیمون جواب نمی\u200cدهد؛ دوباره امتحان کن یا آن را متوقف کن (the running agent is not answering on its "
            "operator socket: try again, or stop it first)");
  ::unlink(socket_.c_str());

  // A live server: any answer counts, a 404 too.
  Serve([](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Reply(404, "404 page not found\n"); });
  // daemon.json still names socket_, where Serve has put a new socket.
  auto live = opsReachable(base::Context(), dir_);
  ASSERT_TRUE(live);
  EXPECT_NE(*live, nullptr);
}

// -1 is no expected exit code, so an outcome that was never filled in cannot pass for a success.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// The command runs inside the test process through cli::Run, so its streams and environment are
// the ones set up here. seen_body shows what the server received, and the task number in the
// output can only come from the reply.
TEST_F(OpsClientTest, ChatClear) {
  std::string seen_body;
  Serve([&](httpd::Request& req, httpd::ResponseWriter& w) {
    auto body = req.ReadBody(1 << 16);
    seen_body = body ? *body : "";
    w.Header().Set("Content-Type", "application/json");
    if (seen_body.find("nobody") != std::string::npos) {
      (void)w.Reply(404, "{\"error\":\"no sub-agent \\\"nobody\\\"\"}\n");
    } else if (seen_body.find("sara") != std::string::npos) {
      (void)w.Reply(200, R"({"task_id":7,"agent":"sara","status":"done","handoff":true})"
                   "\n");
    } else {
      (void)w.Reply(200, R"({"task_id":1,"agent":"","status":"done","handoff":false})"
                   "\n");
    }
  });
  Instance(socket_);
  Registry r;
  RegisterChat(r);
  auto run = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    Env env;
    env.Stdout = &out;
    env.Stderr = &err;
    // The data folder leads the command to the record written above, and the waiver lets the test
    // run as an ordinary user.
    env.LookupEnv = base::MapEnv({{"ORIM_AGENT_DATA_DIR", dir_}, {"ORIM_AGENT_ALLOW_NONROOT", "1"}});
    // Puts the command's name in front, so run({}) is a plain "chat clear".
    args.insert(args.begin(), {"chat", "clear"});
    Outcome o;
    o.code = cli::Run(base::Context(), env, args, r);
    o.out = out.str();
    o.err = err.str();
    return o;
  };
  auto main_chat = run({});
  EXPECT_EQ(main_chat.code, 0) << main_chat.err;
  EXPECT_EQ(main_chat.out, "Cleared the main chat (task 1): a fresh session starts with the next message.\n");
  // Flags that were not given are left out of the body, not sent as empty values.
  EXPECT_EQ(seen_body, "{}");

  auto sara = run({"--agent", "sara", "--handoff"});
  EXPECT_EQ(sara.code, 0) << sara.err;
  EXPECT_EQ(sara.out, "Cleared sub-agent sara's chat (task 7): a fresh session starts now from a summary of the old one.\n");
  EXPECT_EQ(seen_body, R"({"agent":"sara","handoff":true})");

  auto nobody = run({"--agent", "nobody"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.err, "orim-agent: no sub-agent \"nobody\"\n");

  // Usage errors never reach the server.
  seen_body = "untouched";
  // The three wrong uses are --agent together with --task, a negative task number and a stray
  // word.
  for (auto args : std::vector<std::vector<std::string>>{{"--agent", "a", "--task", "5"}, {"--task", "-1"}, {"stray"}}) {
    auto o = run(args);
    EXPECT_EQ(o.code, 2) << args[0];
    EXPECT_EQ(o.err, "usage: orim-agent chat clear [--agent SLUG | --task ID] [--handoff] [config flags]\n") << args[0];
  }
  // The handler overwrites this text on each request, so finding it unchanged shows that none
  // arrived.
  EXPECT_EQ(seen_body, "untouched");
}

}  // namespace
}  // namespace orim::cli
