// login and logout as a black box: through a scripted operator socket,
// through a running serve, and on the store when no server runs, against
// the account-service fake.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/program.h"
#include "daemon/instance.h"
#include "fakes/httpserver/server.h"
#include "fakes/kelmo/kelmo.h"
#include "fakes/ops/ops.h"
#include "fakes/proc/proc.h"
#include "fakes/waitfor.h"
#include "json/json.h"
#include "kelmoauth/origins.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ProgramE2E;
using testing::ProgramOptions;
using testing::RunProgram;

// expires_in counts seconds, so the 600 here is the 10 minutes that the confirm test passes to
// Prompt.
const std::string kStart = R"({"authorize_url":"https://orim.example/authorize?x=1","mode":"paste","expires_in":600})";
const std::string kConfirm = R"({"state":"confirm","account":{"display":"Sara","plan":"pro"}})";

// Rebuilds the login prompt byte for byte, so a test can compare the whole output instead of
// searching for pieces. The place is what tells a sign-in through the server from one through the
// store. The url stands on its own line behind four spaces, the layout that Approve relies on to
// find it.
std::string Prompt(const std::string& place, const std::string& url, int minutes) {
  return "Signing in through " + place + ".\n\nOpen this link, sign in to your Orim account and approve Orim AI:\n\n    " +
         url +
         "\n\nOnly approve it if you started this sign-in yourself, just now, on your own device.\n"
         "Then paste the code Orim shows (it looks like code#state). The link works for " +
         std::to_string(minutes) + " minutes.\n\nCode: ";
}

// The program runs as a separate process and meets the fixture only through Env and Line. What a
// test puts in the data folder decides the path taken: a FakeOps there plays the server with
// scripted replies, StartServer runs a real serve, and with neither the command works on the store
// itself. FakeKelmo stands for the account service in the last two.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orim-login-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(tmpl, 0711);  // another user's run can look for its files in it
    // Only the path is set. The folder is not created here, so a test on the store begins without
    // a data folder.
    data_ = dir_ + "/data";
    fs::create_directories(dir_ + "/home");
    kelmo_ = std::make_unique<fakes::FakeKelmo>();
  }
  // The serve process goes first, because it was started with the fake service's address and keeps
  // its data in dir_. The folder goes last, when nothing in the fixture needs it any more.
  void TearDown() override {
    server_.reset();
    ops_.reset();
    kelmo_.reset();
    fs::remove_all(dir_);
  }

  std::vector<std::string> Env(const std::string& issuer = "") const {
    const std::string origin = issuer.empty() ? kelmo_->URL() : issuer;
    return {"PATH=/usr/local/bin:/usr/bin:/bin",
            "HOME=" + dir_ + "/home",
            "TMPDIR=/tmp",
            "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml",
            "ORIM_AGENT_KEY_FILE=" + data_ + "/secret.key",
            "ORIM_AGENT_SKIP_ENGINE=1",
            "ORIM_AGENT_SKIP_BUNDLE=1",
            "ORIM_AGENT_E2E=1",
            "ORIM_AGENT_KELMO_ISSUER=" + origin,
            "ORIM_AGENT_GATEWAY_URL=" + origin,
            "ORIM_AGENT_KELMO_MCP_RESOURCE=" + origin + "/mcp",
            "ORIM_AGENT_KELMO_DASHBOARD_URL=" + origin + "/keys/agent"};
  }
  // The false asks for pipes and not a terminal. A last value other than 0 makes it a run by
  // another user, as UsageAndTheRootRule does with 65534.
  ProgramOptions Opts(const std::string& issuer = "") const { return ProgramOptions{Env(issuer), false, 0}; }
  // The same data_ goes to FakeOps and to serve, and that is how the command and its server meet.
  std::vector<std::string> Line(const std::string& cmd) const { return {ProgramE2E(), cmd, "--data-dir", data_}; }

  // Port 0 lets the system choose free ports, so a run does not collide with whatever else is
  // listening. The wait matters as much as the start: a login launched before the server is up
  // could take the store instead of the socket.
  void StartServer() {
    server_ = std::make_unique<fakes::LineProc>(
        std::vector<std::string>{ProgramE2E(), "serve", "--data-dir", data_, "--api-port", "0", "--mcp-port", "0"},
        Env());
    ASSERT_TRUE(server_->WaitFor(" serving ")) << ::testing::PrintToString(server_->Lines());
  }

  // The authorize address the command printed, approved at the fake: the
  // code#state text the paste page shows.
  std::string Approve(Child& c) {
    // Call this once "Code: " has been seen. Before that the link may be missing from the output
    // or cut short.
    const std::string out = c.Out();
    // The pattern is a line end and four spaces, five characters, so the url starts at at + 5 and
    // runs to the next line end. With at = 100 and that line end at 140, substr takes 35
    // characters from 105. No earlier output line may be indented by four spaces, or it would be
    // taken for the link.
    const size_t at = out.find("\n    ");
    if (at == std::string::npos) return "";
    const std::string url = out.substr(at + 5, out.find('\n', at + 5) - at - 5);
    return kelmo_->PasteText(kelmo_->Approve(url));
  }

  // The scripted server's sign-in, answered as the test says.
  void ScriptSignIn(const std::string& start = kStart, const std::string& paste = kConfirm) {
    // A loop calls this again before each run. How the run ends decides between the last two
    // routes: an empty code leads to cancel, a pasted one to confirm. The confirm reply is "done"
    // for a no as well, so a difference in the final message comes from the user's answer and not
    // from the server.
    ops_->Script("POST /kelmo/signin/start", {200, start, nullptr});
    ops_->Script("POST /kelmo/signin/paste", {200, paste, nullptr});
    ops_->Always("POST /kelmo/signin/confirm", {200, R"({"state":"done"})", nullptr});
    ops_->Always("POST /kelmo/signin/cancel", {200, "{}", nullptr});
  }

  std::string dir_, data_;
  std::unique_ptr<fakes::FakeKelmo> kelmo_;
  // This and server_ stay null unless the test makes one, and TearDown resets them either way.
  std::unique_ptr<fakes::FakeOps> ops_;
  std::unique_ptr<fakes::LineProc> server_;
};

// Seconds become whole minutes, rounded down but never below 1: 600 gives 10, 90 gives 1, and both
// 30 and 0 would give 0 and are raised to 1.
TEST_F(LoginTest, MinutesOfTheLinkFromExpiresIn) {
  ops_ = std::make_unique<fakes::FakeOps>(data_);
  struct Case {
    int expires;
    int minutes;
  } cases[] = {{600, 10}, {90, 1}, {30, 1}, {0, 1}};
  for (const Case& c : cases) {
    ScriptSignIn(R"({"authorize_url":"https://orim.example/a","mode":"paste","expires_in":)" +
                 std::to_string(c.expires) + "}");
    // The single line end is an empty code. The run stops at the prompt, so the output has to be
    // the prompt and nothing after it.
    auto r = RunProgram(Line("login"), Opts(), "\n");
    EXPECT_EQ(r.code, 1) << c.expires;
    EXPECT_EQ(r.out, Prompt("the running agent", "https://orim.example/a", c.minutes)) << c.expires;
    EXPECT_EQ(r.err, "orim-agent: no code pasted: run orim-agent login again\n") << c.expires;
  }
  // Every empty code cancelled the server's flow.
  EXPECT_EQ(ops_->Count("POST /kelmo/signin/cancel"), 4);
  EXPECT_EQ(ops_->Count("POST /kelmo/signin/paste"), 0);
}

// Only y and yes count as consent, in upper or lower case and with blanks around them. Everything
// else is a no, including an empty answer, a longer word such as "yess" and a blank inside the
// word as in "y es".
TEST_F(LoginTest, ConfirmWordsThroughTheRunningAgent) {
  ops_ = std::make_unique<fakes::FakeOps>(data_);
  struct Case {
    std::string word;
    bool yes;
  } cases[] = {{"y", true},  {"Y", true},  {"yes", true},  {"YES", true}, {" yes ", true}, {"\tYeS", true},
               {"n", false}, {"", false},  {"no", false},  {"yess", false}, {"sure", false}, {"y es", false}};
  for (const Case& c : cases) {
    ScriptSignIn();
    // All cases share one FakeOps and its log keeps growing, so the entries from this index on
    // belong to the coming run.
    const size_t before = ops_->Log().size();
    auto r = RunProgram(Line("login"), Opts(), "code#state\n" + c.word + "\n");
    // The input comes from a pipe and is not echoed, so the program's own line end follows "Code:
    // " directly.
    const std::string asked = Prompt("the running agent", "https://orim.example/authorize?x=1", 10) +
                              "\nConnected as Sara (plan pro). Is this you? [y/N] ";
    if (c.yes) {
      EXPECT_EQ(r.code, 0) << c.word;
      EXPECT_EQ(r.out, asked + "Signed in. The agent uses this account from its next task.\n") << c.word;
    } else {
      EXPECT_EQ(r.code, 1) << c.word;
      EXPECT_EQ(r.out, asked + "Not connected; the sign-in was revoked.\n") << c.word;
    }
    EXPECT_EQ(r.err, "") << c.word;
    auto log = ops_->Log();
    std::vector<std::string> routes;
    for (size_t i = before; i < log.size(); ++i) routes.push_back(log[i].route);
    // GET / is the probe that finds out whether the agent answers. A no goes to confirm too, and
    // only the body checked below tells it from a yes.
    const std::vector<std::string> want = {"GET /", "POST /kelmo/signin/start", "POST /kelmo/signin/paste",
                                           "POST /kelmo/signin/confirm"};
    EXPECT_EQ(routes, want) << c.word;  // a finished flow is not cancelled
    // Without this, size() - 2 on a shorter log would wrap round to a huge index.
    ASSERT_GE(log.size(), 2u);
    // The typed line is passed on with its line end, not trimmed.
    EXPECT_EQ(log[log.size() - 2].body, R"({"code":"code#state\n"})") << c.word;
    // A no is sent as an object without accept, not as accept set to false.
    EXPECT_EQ(log.back().body, c.yes ? R"({"accept":true})" : "{}") << c.word;
  }
}

// Each case in the table gets a good start and goes wrong at the paste, so a flow exists and must
// be cancelled once. The last part refuses the start itself, where there is no flow to cancel.
TEST_F(LoginTest, FlowEndingsAndServerErrors) {
  ops_ = std::make_unique<fakes::FakeOps>(data_);
  // With status 200 the state picks the message; "idle" is none of the expected endings, so it is
  // reported as a failure, with <nil> for the missing error field. With another status the error
  // field is printed as it stands, and a body that is not JSON leaves just the status, as in "HTTP
  // 502".
  struct Case {
    std::string name;
    int paste_status;
    std::string paste;
    std::string err;
  } cases[] = {
      {"denied", 200, R"({"state":"denied"})", "orim-agent: the sign-in was denied on Orim\n"},
      {"expired", 200, R"({"state":"expired"})",
       "orim-agent: the code expired or was already used: run orim-agent login again\n"},
      {"failed", 200, R"({"state":"failed","error":"token exchange failed"})",
       "orim-agent: the sign-in failed: token exchange failed\n"},
      {"failed without error", 200, R"({"state":"idle"})", "orim-agent: the sign-in failed: <nil>\n"},
      {"refused paste", 400, R"({"error":"paste the code shown on the Orim page (it looks like code#state) or the whole address"})",
       "orim-agent: paste the code shown on the Orim page (it looks like code#state) or the whole address\n"},
      {"plain 502", 502, "bad gateway", "orim-agent: HTTP 502\n"},
  };
  for (const Case& c : cases) {
    ops_->Script("POST /kelmo/signin/start", {200, kStart, nullptr});
    ops_->Script("POST /kelmo/signin/paste", {c.paste_status, c.paste, nullptr});
    ops_->Always("POST /kelmo/signin/cancel", {200, "{}", nullptr});
    // The count runs on over the cases, so the check is on the difference: 0 to 1 in the first
    // case, 5 to 6 in the sixth.
    const int cancels = ops_->Count("POST /kelmo/signin/cancel");
    auto r = RunProgram(Line("login"), Opts(), "abc#def\n");
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(ops_->Count("POST /kelmo/signin/cancel"), cancels + 1) << c.name;
  }
  // A start the server refuses: its message, and nothing to cancel.
  ops_->Script("POST /kelmo/signin/start", {409, R"({"error":"Orim AI is not set up for sign-in"})", nullptr});
  const int cancels = ops_->Count("POST /kelmo/signin/cancel");
  // No input is needed, because the refusal comes before the prompt. That is also why standard
  // output stays empty.
  auto r = RunProgram(Line("login"), Opts(), "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orim-agent: Orim AI is not set up for sign-in\n");
  EXPECT_EQ(ops_->Count("POST /kelmo/signin/cancel"), cancels);
}

// A user who gives up with Ctrl-C must not leave a sign-in waiting on the server. The test asks
// for a non-zero exit and does not fix the number.
TEST_F(LoginTest, InterruptAtTheCodePromptStillCancels) {
  ops_ = std::make_unique<fakes::FakeOps>(data_);
  ScriptSignIn();
  Child c(Line("login"), Opts());
  // The prompt proves that start was answered. A signal sent earlier could arrive before there is
  // a flow to cancel.
  ASSERT_TRUE(c.WaitOut("\n\nCode: ")) << c.Out() << c.Err();
  c.Signal(SIGINT);
  EXPECT_NE(c.Wait(), 0);
  // The process has ended by now, so the cancel request was made before it exited.
  EXPECT_EQ(ops_->Count("POST /kelmo/signin/cancel"), 1) << c.Err();
  EXPECT_EQ(ops_->Count("POST /kelmo/signin/paste"), 0);
}

// No login comes first, the scripted reply alone decides. A 409 is a success with exit 0, since
// being signed out is what the user wanted. revoked:false is one too, because the sign-in is gone
// on this side, but the text sends the user to the account site. Only the 500 ends with exit 1 and
// its message on standard error.
TEST_F(LoginTest, LogoutThroughTheSocket) {
  ops_ = std::make_unique<fakes::FakeOps>(data_);
  struct Case {
    int status;
    std::string body;
    int code;
    std::string out, err;
  } cases[] = {
      {409, R"({"error":"this agent is not signed in with Orim"})", 0, "This agent is not signed in with Orim.\n", ""},
      {200, R"({"revoked":true})", 0, "Signed out; the sign-in was revoked on Orim.\n", ""},
      {200, R"({"revoked":false})", 0,
       "Signed out here. Orim could not be reached to revoke this device: remove it from your Orim account on " +
           std::string(kelmoauth::kAccountSite) + ".\n",
       ""},
      {500, R"({"error":"database is locked"})", 1, "", "orim-agent: database is locked\n"},
  };
  for (const Case& c : cases) {
    ops_->Script("POST /kelmo/signout", {c.status, c.body, nullptr});
    auto r = RunProgram(Line("logout"), Opts());
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
  }
}

// A server that accepts but does not answer may still be using the store, so login must stop with
// an error and not open the store beside it. A refused connection is treated differently, see
// StaleSocketTakesTheStore.
TEST_F(LoginTest, SilentSocketIsAnErrorWithoutFallback) {
  ops_ = std::make_unique<fakes::FakeOps>(data_);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The hook holds back the reply until the program has finished. The 404 itself is not the
  // problem, as it would count as an answer if it came in time. The 60 seconds limit the hook's
  // wait should the release not come.
  ops_->Always("GET /", {404, "{}", [&] {
                           std::unique_lock lock(mu);
                           fakes::AwaitOrEnd(cv, lock, [&] { return release; }, "the test's release",
                                             std::chrono::seconds(60));
                         }});
  auto r = RunProgram(Line("login"), Opts());
  {
    // The flag changes under the mutex, so the hook cannot test it, find it false and then miss
    // the notify before it sleeps.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The fake may still take the program's connection from its backlog after
  // the program gave up; its hook uses this test's locals, so it stops here.
  ops_.reset();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Only the part in brackets is searched for, because the message has other text before it.
  EXPECT_NE(r.err.find("(the running agent is not answering on its operator socket: try again, or stop it first)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(data_ + "/orim-agent.db"));  // the store was not opened
}

TEST_F(LoginTest, StaleSocketTakesTheStore) {
  // A socket file nobody listens on, named by a leftover daemon.json.
  fs::create_directories(data_ + "/run");
  fs::permissions(data_ + "/run", fs::perms::owner_all);
  const std::string sock = data_ + "/run/ops.sock";
  // bind creates the socket file and close does not delete it. As listen is never called, a
  // connect to it is refused at once, unlike the silent server above.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  // The pid is 1 and not 0, because a record with pid 0 counts as incomplete and its socket path
  // would be ignored.
  ASSERT_TRUE(daemon::WriteInstance(data_, 1, 1, 2, "gone", "0", 1, "", sock));
  auto r = RunProgram(Line("logout"), Opts());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "This agent is not signed in with Orim.\n");
  Child c(Line("login"), Opts());
  ASSERT_TRUE(c.WaitOut("Code: ")) << c.Err();
  EXPECT_TRUE(c.Out().starts_with("Signing in through this machine's store (the agent is not running).\n")) << c.Out();
  // An empty code ends the run with exit 1, so nothing has to be approved at the service.
  c.Write("\n");
  EXPECT_EQ(c.Wait(), 1);
}

// The runs share one data folder and build on each other: not signed in, a sign-in refused by the
// user, one accepted, then logout. Their order matters, because the count of revocations is
// carried along from 1 to 2.
TEST_F(LoginTest, OnTheStoreWhenNoServerRuns) {
  auto out = RunProgram(Line("logout"), Opts());
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "This agent is not signed in with Orim.\n");

  // Refused at "Is this you?": the new sign-in is revoked at the service.
  {
    // Child and not RunProgram, because the code depends on the link this process prints and so
    // cannot be given as input beforehand.
    Child c(Line("login"), Opts());
    ASSERT_TRUE(c.WaitOut("Code: ")) << c.Err();
    const std::string place = "this machine's store (the agent is not running)";
    const std::string paste = Approve(c);
    ASSERT_FALSE(paste.empty()) << c.Out();
    c.Write(paste + "\n");
    ASSERT_TRUE(c.WaitOut("Is this you? [y/N] ")) << c.Out() << c.Err();
    EXPECT_NE(c.Out().find("\nConnected as "), std::string::npos);
    c.Write("nope\n");
    // The end of the output is checked only after this wait, when nothing more can be added to it.
    EXPECT_EQ(c.Wait(), 1) << c.Err();
    EXPECT_TRUE(c.Out().starts_with("Signing in through " + place + ".\n")) << c.Out();
    EXPECT_TRUE(c.Out().ends_with("Not connected; the sign-in was revoked.\n")) << c.Out();
    EXPECT_EQ(kelmo_->Revoked().size(), 1u);  // the process waited for the revocation
  }
  // Accepted: signed in, and logout revokes it at the service.
  {
    // A new process with a link of its own. The refusal before it must not stand in the way of
    // another sign-in.
    Child c(Line("login"), Opts());
    ASSERT_TRUE(c.WaitOut("Code: ")) << c.Err();
    c.Write(Approve(c) + "\n");
    ASSERT_TRUE(c.WaitOut("Is this you? [y/N] ")) << c.Out() << c.Err();
    c.Write("Yes\n");
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    EXPECT_TRUE(c.Out().ends_with("Signed in. The agent uses this account from its next task.\n")) << c.Out();
  }
  // No earlier process is left, so the sign-in that this run revokes has to come from the store.
  auto gone = RunProgram(Line("logout"), Opts());
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "Signed out; the sign-in was revoked on Orim.\n");
  // One is from the refused sign-in, the other from this logout.
  EXPECT_EQ(kelmo_->Revoked().size(), 2u);
}

// The sign-in is made with the fake service up, and only the logout is pointed at a port where it
// cannot be reached. Forgetting the account locally must not depend on the service, so the exit
// code is still 0.
TEST_F(LoginTest, LogoutForgetsWhenTheServiceIsUnreachable) {
  {
    Child c(Line("login"), Opts());
    ASSERT_TRUE(c.WaitOut("Code: ")) << c.Err();
    c.Write(Approve(c) + "\n");
    ASSERT_TRUE(c.WaitOut("Is this you? [y/N] ")) << c.Out() << c.Err();
    c.Write("y\n");
    // This has to stop the test on failure: without a sign-in the next logout would have nothing
    // to forget.
    ASSERT_EQ(c.Wait(), 0) << c.Err();
  }
  fakes::DeadPort dead;
  const std::string gone = "http://127.0.0.1:" + std::to_string(dead.Port());
  auto r = RunProgram(Line("logout"), Opts(gone));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Signed out here. Orim could not be reached to revoke this device: remove it from your Orim account on " +
                std::string(kelmoauth::kAccountSite) + ".\n");
  // Back to the live service, so this answer can only mean that the sign-in is gone from the
  // store.
  auto again = RunProgram(Line("logout"), Opts());
  EXPECT_EQ(again.out, "This agent is not signed in with Orim.\n");  // forgotten here
}

// The same course as on the store, with a real serve between the command and the fake service. The
// server got the service's address from StartServer.
TEST_F(LoginTest, ThroughARunningServe) {
  StartServer();
  {
    Child c(Line("login"), Opts());
    ASSERT_TRUE(c.WaitOut("Code: ")) << c.Err();
    // The place in the first line proves that the socket was used. The rest of the dialogue reads
    // the same on the store.
    EXPECT_TRUE(c.Out().starts_with("Signing in through the running agent.\n")) << c.Out();
    c.Write(Approve(c) + "\n");
    ASSERT_TRUE(c.WaitOut("Is this you? [y/N] ")) << c.Out() << c.Err();
    EXPECT_NE(c.Out().find("\nConnected as "), std::string::npos) << c.Out();
    c.Write(" YES \n");
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    EXPECT_TRUE(c.Out().ends_with("Signed in. The agent uses this account from its next task.\n")) << c.Out();
  }
  auto out = RunProgram(Line("logout"), Opts());
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "Signed out; the sign-in was revoked on Orim.\n");
  // Not signed in any more: the server answers 409.
  auto again = RunProgram(Line("logout"), Opts());
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "This agent is not signed in with Orim.\n");
}

// Wrong arguments end with exit 2, a refused user with exit 1.
TEST_F(LoginTest, UsageAndTheRootRule) {
  auto extra = RunProgram({ProgramE2E(), "login", "now"}, Opts());
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "usage: orim-agent login [config flags]\n");
  auto flag = RunProgram({ProgramE2E(), "logout", "--nope"}, Opts());
  // For an unknown flag only the exit code is fixed, not the message.
  EXPECT_EQ(flag.code, 2);
  for (const std::string cmd : {"login", "logout"}) {
    auto r = RunProgram(Line(cmd), ProgramOptions{Env(), false, 65534});
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_EQ(r.err, "orim-agent: " + cmd +
                         " must run as root (it reaches the agent's operator socket or its encryption key)\n");
    auto waived = Env();
    waived.push_back("ORIM_AGENT_ALLOW_NONROOT=1");
    // The data folder does not exist, so this run may well fail for another reason. The exit code
    // is therefore left alone, and the test only asks that the root rule is not what stopped it.
    auto w = RunProgram({ProgramE2E(), cmd, "--data-dir", "/nonexistent/x"}, ProgramOptions{waived, false, 65534});
    EXPECT_EQ(w.err.find("must run as root"), std::string::npos) << w.err;
  }
}

}  // namespace
}  // namespace orim::cli
