// The desktop window's in-process server in this process: no TCP listener
// of the process at all, daemon.json with ports 0 and the socket, the
// command line reaching it through ops.sock, an engine run calling the MCP
// tools through `orim-agent mcp-proxy` on agent.sock, the short temp folder
// for a long data folder, and the refusals of the mode.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "core/core.h"
#include "daemon/daemon.h"
#include "daemon/data_folder.h"
#include "daemon/instance.h"
#include "fakes/httpserver/server.h"
#include "fakes/shell/shell.h"
#include "fakes/waitfor.h"
#include "httpd/client.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/runner.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

// The inodes of this process's listening TCP sockets (IPv4 and IPv6), read
// from /proc/net/tcp{,6} and matched against the process's descriptors.
std::set<std::string> ListeningTCP() {
  std::set<std::string> mine;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream row(line);
      std::vector<std::string> cols;
      for (std::string c; row >> c;) cols.push_back(c);
      if (cols.size() > 9 && cols[3] == "0A" && mine.contains(cols[9])) out.insert(cols[9]);
    }
  }
  return out;
}

class NoTCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-notcp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    engine_ = dir_ + "/claude";
    {
      std::ofstream f(engine_);
      f << "#!/bin/sh\nFAKE_ENGINE_SCENARIO='" << dir_ << "/scenario.json' exec /usr/bin/python3 '" << ORIM_SOURCE_DIR
        << "/tests/fakes/engine/engine.py' \"$@\"\n";
    }
    ::chmod(engine_.c_str(), 0755);
    Data(dir_ + "/data");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The desktop program's configuration and options over a data folder.
  void Data(const std::string& data) {
    data_ = data;
    cfg_ = config::Config{};
    cfg_.OS = "linux";
    cfg_.Layout = "user";
    cfg_.DataDir = data;
    cfg_.HomeDir = data + "/home";
    cfg_.TasksRoot = data + "/tasks";
    cfg_.KeyFile = data + "/secret.key";
    cfg_.ClaudeBin = engine_;
    UseInProcessServer(cfg_);
    opts_ = Options{};
    opts_.Config = &cfg_;
    opts_.NoTCP = true;
    opts_.Desktop = true;
    opts_.IsMainWindow = [](const std::string& w) { return w == "1"; };
    opts_.WindowToken = [](const std::string& w) { return w == "1" ? std::string("tok") : std::string(); };
    opts_.HelperPath = std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent";
    opts_.Components = std::vector<Component>{};
    opts_.Logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    opts_.Installers = Installers{};
    opts_.Installers->Getenv = [](const std::string& n) {
      return n == "ORIM_AGENT_SKIP_ENGINE" || n == "ORIM_AGENT_SKIP_BUNDLE" ? std::string("1") : std::string();
    };
  }
  bool WaitLogged(const std::string& line) {
    return fakes::WaitFor([&] {
      std::lock_guard lock(mu_);
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }, std::chrono::seconds(60), line);
  }
  std::string Serving(const std::string& socket) {
    return "orim-agent " + std::string(buildinfo::Version()) + " serving in-process (no API port) (mcp unix:" +
           socket + ", data " + data_ + ")";
  }
  // One command line of the desktop program's command-line mode.
  std::pair<int, std::string> Command(std::vector<std::string> args, bool no_tcp = true) {
    std::ostringstream out, err;
    cli::Env env;
    env.Stdout = &out;
    env.Stderr = &err;
    env.Layout = paths::kUser;
    env.NoTCP = no_tcp;
    env.OS = "linux";
    env.Home = dir_ + "/home";
    const std::string config = dir_ + "/none.toml";
    env.LookupEnv = [config](const std::string& name) -> std::optional<std::string> {
      if (name == "ORIM_AGENT_CONFIG") return config;
      if (name == "PATH") return std::string("/usr/bin:/bin");
      return std::nullopt;
    };
    args.push_back("--data-dir");
    args.push_back(data_);
    const int code = cli::Run(base::Context(), env, args);
    return {code, out.str() + err.str()};
  }

  std::string dir_, data_, engine_;
  config::Config cfg_;
  Options opts_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(NoTCPTest, TheModesRefusals) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string want;
  } cases[] = {
      {"not in desktop mode", [](Options& o) { o.Desktop = false; },
       "daemon: NoTCP needs desktop mode and the window checks"},
      {"no main-window check", [](Options& o) { o.IsMainWindow = nullptr; },
       "daemon: NoTCP needs desktop mode and the window checks"},
      {"no window token", [](Options& o) { o.WindowToken = nullptr; },
       "daemon: NoTCP needs desktop mode and the window checks"},
      {"an API listener", [fd](Options& o) { o.APIListener = fd; },
       "daemon: NoTCP binds its own socket, it takes no listeners"},
      {"an MCP listener", [fd](Options& o) { o.MCPListener = fd; },
       "daemon: NoTCP binds its own socket, it takes no listeners"},
      {"an HTTPS listener", [fd](Options& o) { o.HTTPSListener = fd; },
       "daemon: NoTCP binds its own socket, it takes no listeners"},
      {"a challenge listener", [fd](Options& o) { o.ACMEHTTPListener = fd; },
       "daemon: NoTCP binds its own socket, it takes no listeners"},
      {"self-update", [](Options& o) { o.SelfUpdate = true; }, "daemon: self-update needs the TCP listeners"},
  };
  for (const Case& c : cases) {
    Options o = opts_;
    c.change(o);
    auto d = Build(base::Context(), o);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().What(), c.want) << c.name;
  }
  ::close(fd);
  // The uploads folder cannot be made: the build stops, the store closed.
  fs::create_directories(data_);
  std::ofstream(data_ + "/run") << "not a folder";
  auto blocked = Build(base::Context(), opts_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().What().starts_with("uploads: ")) << blocked.error().What();
  fs::remove(data_ + "/run");
  // Nothing stayed open: the mode builds on the same folder.
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_TRUE((*d)->Close());
}

TEST_F(NoTCPTest, ServesWithoutAnyTCPListener) {
  // The helper sees a listener of this process when there is one.
  const std::set<std::string> before = ListeningTCP();
  {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_EQ(ListeningTCP().size(), before.size() + 1);
    ::close(fd);
  }
  // An upload left by the last run goes at the start.
  fs::create_directories(data_ + "/run/uploads/0123456789abcdef0123456789abcdef");

  std::pair<int, int> bound{-1, -1};
  opts_.OnBound = [&](int api, int mcp) { bound = {api, mcp}; };
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_TRUE(fs::is_empty(data_ + "/run/uploads"));
  ASSERT_TRUE((*d)->Listen());
  const std::string socket = data_ + "/run/agent.sock";
  EXPECT_EQ(bound, std::make_pair(0, 0));
  EXPECT_EQ((*d)->MCPSocket(), socket);
  EXPECT_EQ(cfg_.MCPSocket, socket);
  EXPECT_EQ(cfg_.APIPort, 0);
  EXPECT_EQ(cfg_.MCPPort, 0);
  EXPECT_EQ((*d)->Runner()->Cfg.MCPSocket, socket);

  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  EXPECT_EQ(in.APIPort, 0);
  EXPECT_EQ(in.MCPPort, 0);
  EXPECT_EQ(in.Socket, socket);
  EXPECT_EQ(in.OpsSocket, data_ + "/run/ops.sock");
  EXPECT_TRUE(in.NoTCP());
  std::ifstream file(InstancePath(data_));
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find(R"("api_port":0,"mcp_port":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"socket":")" + socket + R"(","ops_socket":")"), std::string::npos) << text;

  auto [ctx, cancel] = base::Context().WithCancel();
  std::atomic<int> code{-1};
  std::thread serving([&, ctx = ctx] { code = (*d)->Serve(ctx); });
  ASSERT_TRUE(WaitLogged(Serving(socket)));
  EXPECT_EQ(ListeningTCP(), before);

  // The command line of the desktop program reaches the server through
  // ops.sock, and the doctor runs beside it without port checks, told by
  // the front end or by daemon.json.
  auto cleared = Command({"chat", "clear"});
  EXPECT_EQ(cleared.first, 0) << cleared.second;
  EXPECT_TRUE(cleared.second.starts_with("Cleared the main chat (task ")) << cleared.second;
  for (bool told : {true, false}) {
    auto doctor = Command({"doctor", "--json"}, told);
    auto checks = json::ParseJSON(doctor.second.substr(0, doctor.second.rfind(']') + 1));
    ASSERT_TRUE(checks && checks->IfList()) << doctor.second;
    std::map<std::string, std::string> status;
    for (const json::Value& c : *checks->IfList()) status[std::string(c["name"].Str())] = c["status"].Str();
    EXPECT_EQ(status["api_port"], "skip") << told;
    EXPECT_EQ(status["mcp_port"], "skip") << told;
    EXPECT_EQ(status["database"], "ok") << told << " " << doctor.second;
  }

  cancel();
  serving.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE((*d)->Close());
  for (const std::string& gone : {InstancePath(data_), socket, data_ + "/run/ops.sock"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

TEST_F(NoTCPTest, RemoteAccessOpensTheAPIOnOneListenerAndComesBackAtStart) {
  // Held for both rounds: the second listens on the same port again.
  const fakes::DeadPort reserved;
  const int port = reserved.Port();
  std::vector<std::string> asked;
  std::mutex asked_mu;
  opts_.ConfirmRemote = [&](const std::string& url) {
    std::lock_guard lock(asked_mu);
    asked.push_back(url);
    return true;
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    cfg_.APIPort = port;  // the last Listen wrote 0 back
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    auto d = Build(base::Context(), opts_);
    ASSERT_TRUE(d) << d.error().What();
    ASSERT_TRUE((*d)->Listen());
    auto [ctx, cancel] = base::Context().WithCancel();
    std::atomic<int> code{-1};
    std::thread serving([&, ctx = ctx] { code = (*d)->Serve(ctx); });
    // A failed assertion below leaves the round; the server still stops.
    struct Stopper {
      std::function<void()> cancel;
      std::thread& serving;
      ~Stopper() {
        if (serving.joinable()) {
          cancel();
          serving.join();
        }
      }
    } stopper{cancel, serving};
    ASSERT_TRUE(WaitLogged(Serving(data_ + "/run/agent.sock")));
    fakes::FakeShell shell((*d)->InProcessHandler()->Handler());
    if (round == 0) {
      EXPECT_EQ((*d)->RemoteURL(), "");
      auto on = shell.Do({.method = "PUT", .target = "/api/desktop/remote-access", .token = "tok",
                          .body = R"({"on":true,"bind":"127.0.0.1"})"});
      ASSERT_EQ(on.status, 200) << on.body;
      EXPECT_NE(on.body.find(R"("on":true)"), std::string::npos) << on.body;
      EXPECT_EQ(asked, std::vector<std::string>{url});
    } else {
      // The saved 127.0.0.1 came back without a question.
      ASSERT_TRUE(WaitLogged("remote access: on at " + url));
      EXPECT_EQ(asked.size(), 1u);
    }
    EXPECT_EQ((*d)->RemoteURL(), url);
    // The full API on the listener: public routes answer, the others want
    // a session (no same-user trust there).
    EXPECT_EQ(httpd::testing::Get(static_cast<uint16_t>(port), "/health").status, 200);
    EXPECT_EQ(httpd::testing::Get(static_cast<uint16_t>(port), "/api/status").status, 401);
    if (round == 1) {
      auto off = shell.Do({.method = "PUT", .target = "/api/desktop/remote-access", .token = "tok",
                           .body = R"({"on":false})"});
      ASSERT_EQ(off.status, 200) << off.body;
      EXPECT_EQ((*d)->RemoteURL(), "");
      httpd::testing::RawConn gone(static_cast<uint16_t>(port));
      EXPECT_FALSE(gone.Connected());
    }
    cancel();
    serving.join();
    EXPECT_EQ(code, 0);
    ASSERT_TRUE((*d)->Close());
  }
  std::ifstream saved(data_ + "/remote-access.json");
  const std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_EQ(text, R"({"on":false,"bind":"127.0.0.1"})");
}

TEST_F(NoTCPTest, AnEngineRunCallsTheMCPToolsThroughTheSocket) {
  std::ofstream(dir_ + "/scenario.json")
      << R"({"log": ")" << dir_ << R"(/engine.log", "turn": [[{"init": "s1"},
            {"mcp_call": {"tool": "list_tasks", "arguments": {}}}, {"text": "done"}, {"result": {}}]]})";
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  // Signed in as far as the runner asks (no token is ever fetched).
  ASSERT_TRUE((*d)->Reg()->Update(base::Context(), json::Obj{{"kelmo.refresh_token", "rt-test"}}));
  ASSERT_TRUE((*d)->Listen());
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread serving([&, ctx = ctx] { (void)(*d)->Serve(ctx); });
  ASSERT_TRUE(WaitLogged(Serving(data_ + "/run/agent.sock")));
  auto chat = (*d)->Core()->Chats().Chat(base::Context(), "hello", "user", json::Value(), std::nullopt, false);
  ASSERT_TRUE(chat) << chat.error().What();

  json::Value got;
  (void)fakes::WaitFor([&] {
    std::ifstream f(dir_ + "/engine.log");
    for (std::string line; std::getline(f, line);) {
      auto v = json::ParseJSON(line);
      if (v && (*v)["kind"].Str() == "mcp") got = (*v)["value"];
    }
    return !got.IsNull();
  }, std::chrono::seconds(60), "the engine's mcp record");
  cancel();
  serving.join();
  ASSERT_TRUE((*d)->Close());
  ASSERT_FALSE(got.IsNull()) << "the engine made no MCP call";
  EXPECT_EQ(got["exit"].Int(), 0);
  const json::List* answers = got["answers"].IfList();
  ASSERT_TRUE(answers != nullptr && answers->size() == 2) << json::Marshal(got).value_or("");
  EXPECT_FALSE((*answers)[0]["result"]["serverInfo"].IsNull()) << json::Marshal(got).value_or("");
  const json::Value& call = (*answers)[1];
  ASSERT_TRUE(call["result"].IsObj()) << json::Marshal(got).value_or("");
  EXPECT_FALSE(call["result"]["isError"].Bool()) << json::Marshal(call).value_or("");
  // The tool saw this run's own chat task, live.
  const json::List* content = call["result"]["content"].IfList();
  ASSERT_TRUE(content != nullptr && !content->empty()) << json::Marshal(call).value_or("");
  EXPECT_NE((*content)[0]["text"].Str().find(R"("title": "Chat", "status": "running")"), std::string::npos)
      << json::Marshal(call).value_or("");
}

TEST_F(NoTCPTest, ALongDataFolderMovesTheSocketToAShortTempFolder) {
  std::string long_dir = dir_ + "/";
  while (long_dir.size() + std::string("/run/agent.sock").size() < 110) long_dir += "d";
  Data(long_dir);
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  ASSERT_TRUE((*d)->Listen());
  const std::string socket = (*d)->MCPSocket();
  const fs::path folder = fs::path(socket).parent_path();
  EXPECT_TRUE(folder.filename().string().starts_with("kla-")) << socket;
  EXPECT_LT(socket.size(), 104u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  EXPECT_EQ(in.Socket, socket);
  EXPECT_TRUE(in.NoTCP());
  ASSERT_TRUE((*d)->Close());
  EXPECT_FALSE(fs::exists(folder));
}

// A listening socket on 127.0.0.1 (listen false: bound only) and its port.
std::pair<int, int> Loopback(bool listen = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd, 8) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return {-1, 0};
  }
  return {fd, ntohs(a.sin_port)};
}

// Outside the no-port mode the server serves the two listeners a caller
// hands it instead of binding the configured ports, and owns them.
TEST_F(NoTCPTest, TCPModeServesTheListenersItIsGiven) {
  opts_.NoTCP = false;
  opts_.Desktop = false;
  cfg_.APIPort = 1;  // would be refused: the given listeners take its place
  cfg_.MCPPort = 1;
  auto [api_fd, api_port] = Loopback();
  auto [mcp_fd, mcp_port] = Loopback();
  ASSERT_GE(api_fd, 0);
  ASSERT_GE(mcp_fd, 0);
  // Each descriptor's socket, to tell afterwards whether it is still open
  // here (a port number alone may be taken meanwhile by another process).
  auto socketOf = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  };
  const auto api_socket = socketOf(api_fd);
  const auto mcp_socket = socketOf(mcp_fd);
  opts_.APIListener = api_fd;
  opts_.MCPListener = mcp_fd;
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(cfg_.APIPort, api_port);
  EXPECT_EQ(cfg_.MCPPort, mcp_port);
  ASSERT_TRUE((*d)->Listen());
  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  EXPECT_EQ(in.APIPort, api_port);
  EXPECT_EQ(in.MCPPort, mcp_port);
  EXPECT_TRUE(in.Socket.empty());
  EXPECT_FALSE(in.NoTCP());
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread serving([&, ctx = ctx] { (void)(*d)->Serve(ctx); });
  {
    httpd::testing::RawConn c(static_cast<uint16_t>(api_port));
    ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 200);
  }
  cancel();
  serving.join();
  ASSERT_TRUE((*d)->Close());
  d->reset();
  // The server closed them with itself: neither descriptor is that socket
  // any more.
  EXPECT_NE(socketOf(api_fd), api_socket);
  EXPECT_NE(socketOf(mcp_fd), mcp_socket);

  // A descriptor that does not listen stops the start, and stays the
  // caller's; one listener alone is not used.
  struct Case {
    const char* name;
    bool listen_api, give_mcp;
    std::string want;  // the start of the Listen error; empty: it binds
  } cases[] = {
      {"a bound socket that does not listen", false, true, "cannot listen for the API: listen: descriptor "},
      {"an API listener alone", true, false, ""},
  };
  for (const Case& c : cases) {
    cfg_.APIPort = cfg_.MCPPort = 0;
    auto [afd, aport] = Loopback(c.listen_api);
    auto [mfd, mport] = Loopback();
    opts_.APIListener = afd;
    opts_.MCPListener = c.give_mcp ? mfd : -1;
    auto b = Build(base::Context(), opts_);
    ASSERT_TRUE(b) << c.name << ": " << b.error().What();
    auto l = (*b)->Listen();
    if (c.want.empty()) {
      ASSERT_TRUE(l) << c.name;
      EXPECT_NE(cfg_.APIPort, aport) << c.name;
    } else {
      ASSERT_FALSE(l) << c.name;
      EXPECT_TRUE(l.error().What().starts_with(c.want)) << c.name << ": " << l.error().What();
    }
    EXPECT_TRUE((*b)->Close());
    b->reset();
    EXPECT_EQ(::close(afd), 0) << c.name;
    ::close(mfd);
  }
}

}  // namespace
}  // namespace orim::daemon
