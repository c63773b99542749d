// The built orim-agent's serve command, black-box: temporary folders, ports
// 0, no engine install; the server is stopped with SIGTERM.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/instance.h"
#include "fakes/proc/proc.h"
#include "json/json.h"
#include "mcpsock/mcpsock.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

// Runs the built agent executable as a child process and judges it from outside, by its log lines,
// its exit code, the files in its data folder and its answers to requests. ServeTest gives each
// test a temporary folder and an environment that points into it, and Proc starts the executable
// with both. A test of a working server waits for the " serving " line before it reads the
// instance file, since the ports are set to 0 and the real numbers are known only from there. It
// then makes its checks, sends SIGTERM and expects exit code 0. Tests of a failed start send no
// signal and wait for the process to end by itself.
std::string Binary() { return std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent"; }

// One orim-agent process with its standard error collected line by line.
class Proc : public fakes::LineProc {
 public:
  Proc(std::vector<std::string> args, const std::vector<std::string>& env)
      : LineProc(WithBinary(std::move(args)), env) {}

 private:
  // Static because it runs while the base class's arguments are worked out, before the object is
  // constructed. The list {"serve", "now"} becomes {path, "serve", "now"}, so callers give only
  // the words after the program name.
  static std::vector<std::string> WithBinary(std::vector<std::string> args) {
    args.insert(args.begin(), Binary());
    return args;
  }
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orim-serve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The folder is only named here, not made: most tests leave it to the server to make it. A
    // test may put another path in data_ before it calls Env.
    data_ = dir_ + "/data";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Built anew from the current dir_ and data_ on each call, so a test that changes data_ must do
  // so first. Port 0 lets the system pick a free port, which keeps servers from colliding with
  // others on the machine.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_ + "/home",
        "ORIM_AGENT_DATA_DIR=" + data_,
        "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml",
        "ORIM_AGENT_API_PORT=0",
        "ORIM_AGENT_MCP_PORT=0",
        "ORIM_AGENT_SKIP_ENGINE=1",
        "ORIM_AGENT_SKIP_BUNDLE=1",
        "ORIM_AGENT_ALLOW_NONROOT=1",
        // No release checks from a test server.
        "ORIM_AGENT_AUTO_UPDATE=off",
    };
    // An extra NAME=value replaces the default of that name.
    for (const auto& e : extra) {
      const std::string name = e.substr(0, e.find('='));
      // The "=" is part of the comparison, so a name that merely begins another name does not
      // remove it. ORIM_AGENT_API_PORT=x drops the default ORIM_AGENT_API_PORT=0 and leaves one
      // entry of that name, so the result does not depend on which of two duplicates the server
      // would read.
      std::erase_if(env, [&](const std::string& d) { return d.starts_with(name + "="); });
      env.push_back(e);
    }
    return env;
  }
  std::string dir_, data_;
};

TEST_F(ServeTest, ServesWritesTheInstanceFileAndStopsInOrder) {
  // The API gets a non-loopback address on purpose: the checks below need it for the warning in
  // the log and for the MCP port's own address.
  auto p = std::make_unique<Proc>(std::vector<std::string>{"serve", "--api-host", "0.0.0.0"}, Env());
  ASSERT_TRUE(p->WaitFor(" serving ")) << ::testing::PrintToString(p->Lines());

  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  EXPECT_EQ(in.PID, p->Pid());
  EXPECT_GT(in.APIPort, 0);
  EXPECT_GT(in.MCPPort, 0);
  EXPECT_EQ(in.OpsSocket, data_ + "/run/ops.sock");
  struct stat st {};
  ASSERT_EQ(::stat(InstancePath(data_).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what is left must be read and write for the
  // file's owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The MCP server listens on the loopback address only, whatever the API host.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(in.MCPPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_TRUE(p->Has("API bound to 0.0.0.0 (not loopback): serve it only behind an HTTPS proxy"));
  EXPECT_TRUE(p->Has("created the owner (this machine signs in without a password)"));

  // Every log line starts with the local date and time.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  for (const auto& l : p->Lines()) EXPECT_TRUE(std::regex_match(l, stamp)) << l;

  // A second server on the same folder stops at the database lock.
  Proc second({"serve"}, Env());
  // No signal is sent: the second process has to end by itself, with the code of a failed start,
  // while the first still holds the folder.
  EXPECT_EQ(second.Wait(), 1);
  const auto lines = second.Lines();
  ASSERT_FALSE(lines.empty());
  // Compared by its end because the log stamp comes before the message; it must also be the last
  // line the process wrote.
  EXPECT_TRUE(lines.back().ends_with(
      "the database is in use by another orim-agent process (stop the service first): is the service already "
      "running? (orim-agent doctor)"))
      << lines.back();

  // SIGTERM twice: one orderly stop, exit 0, files gone.
  p->Signal(SIGTERM);
  // The second signal may arrive while the stop is under way. SIGTERM's default action would end
  // the process by signal, so the exit code 0 below shows that the server handles both.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(p->Has("shutting down"));
  EXPECT_FALSE(fs::exists(InstancePath(data_)));
  EXPECT_FALSE(fs::exists(data_ + "/run/ops.sock"));

  // A new server starts at once; the owner is not created again.
  Proc again({"serve"}, Env());
  // Serving again on the same folder also shows that the first server let go of the database lock;
  // the owner is found in the data it left.
  ASSERT_TRUE(again.WaitFor(" serving ")) << ::testing::PrintToString(again.Lines());
  EXPECT_FALSE(again.Has("created the owner"));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

TEST_F(ServeTest, UsageAndStartFailures) {
  // One row for each failure: the arguments, the settings that replace defaults, the exit code and
  // a piece of the output. Mistakes on the command line end with 2, a bad setting with 1.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err_part;
  } cases[] = {
      {"unknown flag", {"serve", "--nope"}, {}, 2, "flag provided but not defined: -nope"},
      {"extra word", {"serve", "now"}, {}, 2, "usage: orim-agent serve [config flags]"},
      {"bad port", {"serve"}, {"ORIM_AGENT_API_PORT=x"}, 1, "orim-agent: ORIM_AGENT_API_PORT must be a port number"},
  };
  for (const auto& c : cases) {
    Proc p(c.args, Env(c.env));
    EXPECT_EQ(p.Wait(), c.code) << c.what;
    const auto lines = p.Lines();
    std::string all;
    // Joined into one text because the expected piece may stand on any line of the output.
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find(c.err_part), std::string::npos) << c.what << ": " << all;
    // Usage errors come before any log line.
    if (c.code == 2) {
      const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} .*)");
      for (const auto& l : lines) EXPECT_FALSE(std::regex_match(l, stamp)) << c.what << ": " << l;
    }
  }
}

TEST_F(ServeTest, AHeldPortStopsTheStartWithNothingBound) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one; getsockname below writes the
  // number back into addr, in network byte order, hence the ntohs.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Proc p({"serve"}, Env({"ORIM_AGENT_API_PORT=" + std::to_string(ntohs(addr.sin_port))}));
  // The test's socket is closed only after the server has ended; closed earlier, the port could be
  // free by the time the server tries it.
  EXPECT_EQ(p.Wait(), 1);
  ::close(fd);
  const auto lines = p.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("orim-agent: cannot listen for the API: "), std::string::npos) << lines.back();
  EXPECT_FALSE(fs::exists(InstancePath(data_)));
  EXPECT_FALSE(fs::exists(data_ + "/run/ops.sock"));
}

TEST_F(ServeTest, OperatorSocketRoutes) {
  Proc p({"serve"}, Env());
  ASSERT_TRUE(p.WaitFor(" serving ")) << ::testing::PrintToString(p.Lines());
  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  // Requests go through the operator socket, so the URL in the calls below needs no port.
  mcpsock::Transport t(in.OpsSocket);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    outbound::Request req;
    req.Method = method;
    req.URL = "http://127.0.0.1" + path;
    req.Body = body;
    auto r = t.RoundTrip(base::Context(), req, 1 << 20);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. A failed call yields status 0, which no row expects.
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().What());
    return r ? std::pair<int, std::string>{r->StatusCode, r->Body} : std::pair<int, std::string>{0, ""};
  };
  // The rows run in order against one server, so each sees the state the earlier ones left. The
  // sign-in rows count on nobody being signed in and no sign-in being under way.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string want;  // the answer's body, or a part of it when it starts with "~"
  } cases[] = {
      {"POST", "/chat/clear", "", 400, "{\"error\":\"bad request: EOF\"}\n"},
      {"POST", "/chat/clear", R"({"agent":"x","extra":1})", 400, "{\"error\":\"bad request: json: unknown field \\\"extra\\\"\"}\n"},
      {"POST", "/chat/clear", R"({"agent":"a","task":5})", 400, "{\"error\":\"give --agent or --task, not both\"}\n"},
      {"POST", "/chat/clear", R"({"agent":"nobody"})", 404, "{\"error\":\"no sub-agent \\\"nobody\\\"\"}\n"},
      {"POST", "/chat/clear", R"({"task":999})", 404, "{\"error\":\"task 999 is not a conversation\"}\n"},
      {"POST", "/chat/clear", R"({"agent":"main"})", 200, "~\"agent\":\"\""},
      {"POST", "/chat/clear", "{}", 200, "~\"task_id\":1,"},
      {"POST", "/kelmo/signin/paste", R"({"code":"code12345678#state1234567890abcdef"})", 409,
       "{\"error\":\"no sign-in is waiting for a code: start the sign-in again\"}\n"},
      {"POST", "/kelmo/signin/paste", R"({"code":""})", 400,
       "{\"error\":\"paste the code shown on the Orim page (it looks like code#state) or the whole address\"}\n"},
      {"POST", "/kelmo/signout", "", 409, "{\"error\":\"this agent is not signed in with Orim\"}\n"},
      {"POST", "/kelmo/signin/start", R"({"code":"x","mode":"y"})", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/kelmo/signin/cancel", "", 200, "{\"state\":\"idle\"}\n"},
      {"POST", "/background", R"({"operation":"models"}{"operation":"models"})", 200, "~\"status\":\"invalid\""},
      {"GET", "/update/status", "", 200, "~{\"auto\":false,\"marker\":null,\"status\":{\"current\":"},
      {"GET", "/chat/clear", "", 405, "~"},
      {"GET", "/nope", "", 404, "~"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body << ": " << body;
    if (c.want.starts_with("~")) {
      // The mark is cut off before the search: "~\"task_id\":1," looks for "task_id":1, anywhere
      // in the body. A lone "~" leaves an empty text, which is found in every body, so such a row
      // checks the status alone.
      EXPECT_NE(body.find(c.want.substr(1)), std::string::npos) << c.path << " " << c.body << ": " << body;
    } else {
      EXPECT_EQ(body, c.want) << c.path << " " << c.body;
    }
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A fresh install keeps notes: its wiki folder becomes a git checkout of its
// own before the knowledge folders are made, so a page and the rules file
// save, the start-up pass commits its files, and nothing is logged about
// a missing checkout. A second start finds the checkout and commits nothing.
TEST_F(ServeTest, AFreshInstallKeepsNotesInACheckoutOfItsOwn) {
  const std::string wiki = dir_ + "/wiki";
  const auto env = Env({"ORIM_AGENT_WIKI=" + wiki});
  // git as the test reads the checkout, off every configuration but its own.
  auto git = [&](const std::string& args) {
    // The arguments pass through a shell as they are, so anything the shell would act on needs
    // quoting by the caller. Standard error is folded into the output so that a failure message
    // shows what git said.
    std::string cmd = "HOME=" + dir_ + "/nohome GIT_CONFIG_NOSYSTEM=1 git -C " + wiki + " " + args + " 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // Closing after the output is read to its end gives git's exit status. A pipe that could not
    // be opened counts as -1 and fails the same check.
    EXPECT_EQ(f != nullptr ? ::pclose(f) : -1, 0) << args << ": " << out;
    return out;
  };
  // Returns the matching log lines instead of a yes or no, so a failed comparison with the empty
  // list prints them.
  auto refused = [](Proc& p) {
    std::vector<std::string> out;
    for (const auto& l : p.Lines()) {
      if (l.find("cannot scaffold") != std::string::npos || l.find("not a git checkout") != std::string::npos ||
          l.find("knowledge folder") != std::string::npos || l.find("cannot make") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  };

  Proc first({"serve"}, env);
  ASSERT_TRUE(first.WaitFor(" serving ")) << ::testing::PrintToString(first.Lines());
  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  mcpsock::Transport t("");
  auto put = [&](const std::string& path, const std::string& body) {
    outbound::Request req;
    req.Method = "PUT";
    // The save requests go to the API port taken from the instance file, not to the operator
    // socket.
    req.URL = "http://127.0.0.1:" + std::to_string(in.APIPort) + path;
    req.Header["Content-Type"] = {"application/json"};
    req.Body = body;
    auto r = t.RoundTrip(base::Context(), req, 1 << 20);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().What());
    return r ? std::pair<int, std::string>{r->StatusCode, r->Body} : std::pair<int, std::string>{0, ""};
  };
  const std::pair<std::string, std::string> saves[] = {
      {"/api/wiki/page?path=Agent/notes.md", R"({"content":"kept\n"})"},
      {"/api/rules", R"({"rules":[]})"},
  };
  for (const auto& [path, body] : saves) {
    auto [status, answer] = put(path, body);
    EXPECT_EQ(status, 200) << path << ": " << answer;
    // The status alone is not enough: the answer reports the commit and its error separately, and
    // both must show that the save reached git.
    EXPECT_NE(answer.find(R"("committed":true)"), std::string::npos) << path << ": " << answer;
    EXPECT_NE(answer.find(R"("error":null)"), std::string::npos) << path << ": " << answer;
  }
  first.Signal(SIGTERM);
  // The checkout is read only after the server has ended, so no commit can be added between the
  // git calls below.
  ASSERT_EQ(first.Wait(), 0);
  EXPECT_EQ(refused(first), std::vector<std::string>{});
  EXPECT_TRUE(first.Has("wiki: made " + wiki + " a git checkout")) << ::testing::PrintToString(first.Lines());

  // The starter files came first, by the agent's own name; the main chat's
  // work list and the two saves followed.
  const std::string log = git("log --reverse --format=%an:%s");
  // Each line is author, colon, subject, oldest first. The first "Orim AI" is the author's name
  // and the second begins the subject "Orim AI: starter workspace files", which is why the name
  // appears twice.
  EXPECT_TRUE(log.starts_with("Orim AI:Orim AI: starter workspace files\n")) << log;
  for (const char* subject : {"Orim AI: open.md for the main chat", "via UI: edit Agent/notes.md", "via UI: update rules"}) {
    EXPECT_NE(log.find(subject), std::string::npos) << subject << "\n" << log;
  }
  // git lists tracked files sorted by path, whatever the order of the arguments, so "Agent/" comes
  // before "Autopilot.md". The output keeps its last newline.
  EXPECT_EQ(git("ls-files Autopilot.md Agent/notes.md Agent/rules.json"), "Agent/notes.md\nAgent/rules.json\nAutopilot.md\n");
  const std::string head = git("rev-parse HEAD");

  // Again on the same folder: no new commit, nothing refused.
  Proc second({"serve"}, env);
  ASSERT_TRUE(second.WaitFor(" serving ")) << ::testing::PrintToString(second.Lines());
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0);
  // HEAD names the newest commit, so the same hash means that the second start added none.
  EXPECT_EQ(git("rev-parse HEAD"), head);
  EXPECT_EQ(refused(second), std::vector<std::string>{});
  EXPECT_FALSE(second.Has("wiki: made"));
}

// The start check: the fourth start of a new version that never became
// healthy puts the previous executable back and exits 1 before serving.
TEST_F(ServeTest, TheStartCheckRollsBackAfterThreeStarts) {
  std::string line;
  {
    FILE* f = ::popen((Binary() + " --version").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) line += buf;
    ASSERT_EQ(::pclose(f), 0);
  }
  // Must come before the cut below: "orim-agent " is 11 characters long, and substr throws when it
  // starts past the end of a shorter line.
  ASSERT_TRUE(line.starts_with("orim-agent ")) << line;
  // The version is the word from position 11 up to the next space, so "orim-agent 1.2.3 x" would
  // give "1.2.3".
  const std::string running = line.substr(11, line.find(' ', 11) - 11);
  const std::string bin = dir_ + "/bin/orim-agent";
  fs::create_directories(dir_ + "/bin");
  fs::create_directories(data_ + "/update");
  // The process under test is still the built executable; the marker only names these two small
  // files, and their text tells later which one is in place.
  std::ofstream(bin) << "new";
  std::ofstream(bin + ".prev") << "old";
  // The marker's "to" is the version being run, so it speaks of this very executable; only the
  // count of starts varies.
  auto marker = [&](int starts) {
    std::ofstream(data_ + "/update/pending.json")
        << R"({"state":"pending","from":"0.0.1","to":")" << running << R"(","prev":")" << bin << R"(.prev","binary":")"
        << bin << R"(","swapped":"2026-01-02T03:04:05Z","starts":)" << starts << "}";
  };
  // With 2 starts recorded, the next start raises the count to 3 and still serves. The start after
  // that finds 3 and rolls back, so two processes are enough to reach the limit.
  marker(2);
  {
    // The third start is counted and served.
    Proc p({"serve"}, Env());
    ASSERT_TRUE(p.WaitFor(" serving ")) << ::testing::PrintToString(p.Lines());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  std::ifstream in(data_ + "/update/pending.json");
  std::stringstream text;
  text << in.rdbuf();
  // Reaching " serving " and stopping in good order did not remove the marker here; the count it
  // holds is what makes the next start roll back.
  EXPECT_NE(text.str().find("\"starts\":3"), std::string::npos) << text.str();
  Proc p({"serve"}, Env());
  // Ends without a signal: the rollback itself makes the process exit.
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Has("update: the new version did not start 3 times in a row; the previous binary is back, exiting "
                    "so it starts"))
      << ::testing::PrintToString(p.Lines());
  EXPECT_FALSE(p.Has(" serving "));
  std::ifstream restored(bin);
  std::string content;
  restored >> content;
  EXPECT_EQ(content, "old");
  EXPECT_FALSE(fs::exists(bin + ".prev"));
}

TEST_F(ServeTest, ALongDataFolderPutsTheOperatorSocketInAShortPrivateFolder) {
  // Set before Env() reads it. The folder path comes to 129 characters (22 for dir_, 61, 41 and
  // 5), and "/run/ops.sock" would make 142, more than the 108 bytes Linux allows for a Unix
  // socket's path. Each folder name alone stays well within the file system's limit.
  data_ = dir_ + "/" + std::string(60, 'd') + "/" + std::string(40, 'e') + "/data";
  Proc p({"serve"}, Env());
  ASSERT_TRUE(p.WaitFor(" serving ")) << ::testing::PrintToString(p.Lines());
  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  EXPECT_TRUE(in.OpsSocket.starts_with("/tmp/kla-")) << in.OpsSocket;
  EXPECT_TRUE(fs::exists(in.OpsSocket));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(fs::exists(in.OpsSocket));
  // The short folder exists for the socket, so a stop must remove it as well; otherwise each run
  // would leave an empty folder in /tmp.
  EXPECT_FALSE(fs::exists(fs::path(in.OpsSocket).parent_path()));
}

}  // namespace
}  // namespace orim::daemon
