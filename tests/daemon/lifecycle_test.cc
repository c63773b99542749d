// Build, Listen, Serve and Close in this process, with components of the
// test's own: a death ends the server with 1 after the whole shutdown, a
// shutdown that overruns is logged and the sequence goes on.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "access/access.h"
#include "bridges/manager.h"
#include "fakes/botapi/botapi.h"

#include "api/server.h"
#include "auth/auth.h"
#include "buildinfo/buildinfo.h"
#include "core/core.h"
#include "daemon/daemon.h"
#include "daemon/data_folder.h"
#include "daemon/domain.h"
#include "daemon/instance.h"
#include "fakes/clocks.h"
#include "fakes/waitfor.h"
#include "httpd/client.h"
#include "httpd/server.h"
#include "mcp/mcp.h"
#include "fakes/flood/flood.h"
#include "fakes/httpserver/server.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder("orim-life");
    ASSERT_FALSE(dir_.empty());
    UseDataFolder(cfg_, dir_);
    UseInProcessServer(cfg_);
    cfg_.APIPort = 0;
    cfg_.MCPPort = 0;
    opts_.Config = &cfg_;
    opts_.Logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    opts_.Installers = SkippingInstallers();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Waits until the server has logged that it serves.
  bool WaitServing() {
    const std::string line = "orim-agent " + std::string(buildinfo::Version()) + " serving http://127.0.0.1:" +
                             std::to_string(cfg_.APIPort) + " (mcp 127.0.0.1:" + std::to_string(cfg_.MCPPort) +
                             ", data " + cfg_.DataDir + ")";
    return fakes::WaitFor([&] { return Logged(line); }, std::chrono::seconds(60), "the serving line");
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  size_t IndexOf(const std::string& line) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i] == line) return i;
    }
    return std::string::npos;
  }
  std::string dir_;
  config::Config cfg_;
  Options opts_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LifecycleTest, AComponentThatDiesEndsTheServerWithOneAfterTheShutdown) {
  std::atomic<bool> shut{false};
  opts_.ComponentShutdown = std::chrono::milliseconds(200);
  opts_.Components = std::vector<Component>{
      {"sleeper",
       [](const base::Context& ctx, Daemon&) -> Result<void> {
         (void)base::Sleep(ctx, std::chrono::hours(1));
         return Ok();
       },
       [&](const base::Context& ctx, Daemon&) -> Result<void> {
         // Overruns its deadline: logged, the shutdown goes on.
         (void)base::Sleep(ctx, std::chrono::hours(1));
         shut = true;
         return ctx.Err();
       }},
      {"x", [](const base::Context&, Daemon&) -> Result<void> { return Error("boom"); }, {}},
  };
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  ASSERT_TRUE((*d)->Listen());
  EXPECT_GT(cfg_.APIPort, 0);
  EXPECT_GT(cfg_.MCPPort, 0);
  Instance in;
  ASSERT_TRUE(ReadInstance(cfg_.DataDir, in));
  EXPECT_EQ(in.ID, (*d)->InstanceID);
  EXPECT_EQ(in.APIPort, cfg_.APIPort);

  EXPECT_EQ((*d)->Serve(base::Context()), 1);
  EXPECT_TRUE(shut);
  EXPECT_TRUE(Logged("component x died: boom"));
  EXPECT_TRUE(Logged("shutting down: x died"));
  EXPECT_TRUE(Logged("sleeper shutdown failed: context deadline exceeded"));
  EXPECT_LT(IndexOf("shutting down: x died"), IndexOf("sleeper shutdown failed: context deadline exceeded"));
  ASSERT_TRUE((*d)->Close());
  EXPECT_FALSE(fs::exists(InstancePath(cfg_.DataDir)));
}

TEST_F(LifecycleTest, AnErrorAfterTheStopCountsForNothing) {
  opts_.Components = std::vector<Component>{
      {"late",
       [](const base::Context& ctx, Daemon&) -> Result<void> {
         (void)base::Sleep(ctx, std::chrono::hours(1));
         return Error("gone after the interrupt");
       },
       {}},
  };
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  ASSERT_TRUE((*d)->Listen());
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread stopper([&] {
    (void)WaitServing();
    cancel();
  });
  EXPECT_EQ((*d)->Serve(ctx), 0);
  stopper.join();
  EXPECT_TRUE(Logged("shutting down"));
  EXPECT_FALSE(Logged("component late died: gone after the interrupt"));
  ASSERT_TRUE((*d)->Close());
}

// The daemon hands its one clock to the services it builds: a stored row's
// time and the sub-agents' last sighting are read off it, and the other
// services hold the same clocks.
TEST_F(LifecycleTest, EveryServiceReadsTheDaemonsClock) {
  fakes::ManualClocks clocks(1'234'567'890.5);
  opts_.Clocks = &clocks;
  opts_.Components = std::vector<Component>{};
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  Daemon& dm = **d;
  auto made = dm.Store()->AddAgent(base::Context(), store::NewAgent{.Slug = "clock", .Name = "Clock"});
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(made->Created, 1'234'567'890.5);
  clocks.AdvanceSeconds(60);
  auto seen = dm.Domain()->Agents.MarkSeen(base::Context(), agents::Ref(made->ID), std::nullopt);
  ASSERT_TRUE(seen) << seen.error().What();
  ASSERT_TRUE(seen->LastSeen);
  EXPECT_EQ(*seen->LastSeen, 1'234'567'950.5);
  // The owner authority stamps a new session off it too.
  auto session = dm.API()->Auth->NewSession(base::Context(), "", "", false);
  ASSERT_TRUE(session) << session.error().What();
  EXPECT_EQ(session->Session.Created, 1'234'567'950.5);
  const std::pair<const char*, const base::Clocks*> held[] = {
      {"runner", dm.Runner()->Clocks},      {"api", dm.API()->Clocks},
      {"work", dm.Domain()->Work.Clocks()}, {"inbox", dm.Domain()->Inbox.Clocks()},
      {"store", dm.Store()->Clocks()},      {"access", dm.API()->AccessStore->Clocks()},
      {"core", dm.Core()->Env().Clocks()},
  };
  for (const auto& [name, c] : held) EXPECT_EQ(c, &clocks) << name;
  ASSERT_TRUE(dm.Close());
}

// The MCP listener takes a body of 4 MiB and refuses one byte more, as the
// MCP handler itself reads it.
TEST_F(LifecycleTest, TheMCPListenerCarriesTheMCPBodyCap) {
  opts_.Components = std::vector<Component>{
      {"idle",
       [](const base::Context& ctx, Daemon&) -> Result<void> {
         (void)base::Sleep(ctx, std::chrono::hours(1));
         return Ok();
       },
       {}},
  };
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  (*d)->MCPHandler = [](httpd::Request& q, httpd::ResponseWriter& w) {
    auto body = q.ReadBody(mcp::kMaxBody);
    if (body) (void)w.Reply(200, std::to_string(body->size()));
  };
  ASSERT_TRUE((*d)->Listen());
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread serving([&, ctx = ctx] { EXPECT_EQ((*d)->Serve(ctx), 0); });
  for (std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    // Held at the gate until the server serves, then answered. The body
    // past the cap is refused by its declared length, unsent.
    httpd::testing::RawConn c(static_cast<uint16_t>(cfg_.MCPPort));
    ASSERT_TRUE(c.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n" + std::string(size == 4194304 ? size : 0, 'x')));
    auto resp = c.Read();
    if (size == 4194304) {
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, "4194304");
    } else {
      EXPECT_EQ(resp.status, 413);
    }
  }
  cancel();
  serving.join();
  ASSERT_TRUE((*d)->Close());
}

// Built-in HTTPS is wired to the API and the policy store: the saved policy
// starts it at Serve, a change restarts it, the shutdown stops it. (No
// handshake is made: nothing asks the authority for a certificate.)
TEST_F(LifecycleTest, BuiltinHTTPSFollowsThePolicyFromServeToShutdown) {
  // The two sockets are handed over: the ports stay the server's from the
  // start to the end, listening only while HTTPS is on.
  const fakes::BoundSocket https_sock = fakes::BindPort(), http_sock = fakes::BindPort();
  const int https = https_sock.port, http = http_sock.port;
  const std::string https_addr = "127.0.0.1:" + std::to_string(https);
  const std::string http_addr = "127.0.0.1:" + std::to_string(http);
  opts_.HTTPSListener = https_sock.fd;
  opts_.ACMEHTTPListener = http_sock.fd;
  fs::create_directories(cfg_.DataDir);
  {
    auto st = access::Store::Open(cfg_.DataDir);
    access::Policy p;
    p.Domain = "orim.test";
    p.TLS = "builtin";
    ASSERT_TRUE(st->Save(p));
    st->WaitCallbacks();
  }
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  api::Server* api = (*d)->API();
  EXPECT_EQ(api->ACMEAddrs, (std::pair{http_addr, https_addr}));
  ASSERT_TRUE(api->AccessStatus);
  EXPECT_FALSE(api->AccessStatus().Running);
  EXPECT_FALSE(fakes::Accepts(https));
  ASSERT_TRUE((*d)->Listen());
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread serving([&, ctx = ctx] { EXPECT_EQ((*d)->Serve(ctx), 0); });
  const std::string started = "built-in HTTPS for orim.test on " + https_addr + " (challenge/redirect on " + http_addr + ")";
  auto all = [&] {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text;
  };
  EXPECT_TRUE(fakes::Poll([&] { return Logged(started); }, std::chrono::seconds(10))) << all();
  EXPECT_TRUE(api->AccessStatus().Running) << all();
  EXPECT_EQ(api->AccessStatus().CertExpires, 0);
  EXPECT_TRUE(fakes::Accepts(https));
  EXPECT_TRUE(fakes::Accepts(http));
  // A change through the API's store reaches it.
  access::Policy off = api->AccessStore->Saved();
  off.TLS = "proxy";
  ASSERT_TRUE(api->AccessStore->Save(off));
  api->AccessStore->WaitCallbacks();
  EXPECT_FALSE(api->AccessStatus().Running);
  EXPECT_FALSE(fakes::Accepts(https));
  off.TLS = "builtin";
  ASSERT_TRUE(api->AccessStore->Save(off));
  api->AccessStore->WaitCallbacks();
  EXPECT_TRUE(api->AccessStatus().Running) << api->AccessStatus().Error << "\n" << all();
  EXPECT_TRUE(fakes::Accepts(https));
  cancel();
  serving.join();
  EXPECT_FALSE(api->AccessStatus().Running);
  EXPECT_FALSE(fakes::Accepts(https));  // stopped at the shutdown
  EXPECT_FALSE(fakes::Accepts(http));
  ASSERT_TRUE((*d)->Close());
  d->reset();
  // Let go with the server.
  EXPECT_EQ(::fcntl(https_sock.fd, F_GETFD), -1);
  EXPECT_EQ(::fcntl(http_sock.fd, F_GETFD), -1);
}

// A listener that stops serving after the start ends the server like a
// component's death: the API's and the MCP server's.
TEST_F(LifecycleTest, AListenerThatStopsServingEndsTheServerWithOne) {
  for (const char* name : {"api", "mcp"}) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    cfg_.APIPort = cfg_.MCPPort = 0;
    opts_.Components = std::vector<Component>{};
    auto d = Build(base::Context(), opts_);
    ASSERT_TRUE(d) << d.error().What();
    ASSERT_TRUE((*d)->Listen());
    const int port = std::string(name) == "api" ? cfg_.APIPort : cfg_.MCPPort;
    const int fd = fakes::ListeningFD(static_cast<uint16_t>(port));
    ASSERT_GE(fd, 0);
    // Without the death the server would run until this deadline, then
    // stop with 0.
    auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(60)));
    std::thread breaker([&] {
      (void)WaitServing();
      // The socket stops listening under the server's feet.
      (void)::shutdown(fd, SHUT_RDWR);
    });
    EXPECT_EQ((*d)->Serve(ctx), 1);
    cancel();
    breaker.join();
    const std::string died = fmt::format("component {} died: tcp 127.0.0.1:{} stopped listening: ", name, port);
    bool found = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& l : lines_) found = found || l.starts_with(died);
    }
    EXPECT_TRUE(found) << died;
    EXPECT_TRUE(Logged(fmt::format("shutting down: {} died", name)));
    ASSERT_TRUE((*d)->Close());
    d->reset();
  }
}

TEST_F(LifecycleTest, BuildRefusals) {
  Options none;
  auto no_cfg = Build(base::Context(), none);
  ASSERT_FALSE(no_cfg);
  EXPECT_EQ(no_cfg.error().What(), "daemon: no config");
  Options notcp = opts_;
  notcp.NoTCP = true;
  auto refused = Build(base::Context(), notcp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "daemon: NoTCP needs desktop mode and the window checks");

  // A second build on the same data folder stops at the database lock,
  // still recognisable as the store's in-use error.
  auto first = Build(base::Context(), opts_);
  ASSERT_TRUE(first) << first.error().What();
  auto second = Build(base::Context(), opts_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsInUse(second.error()));
  EXPECT_TRUE(second.error().What().ends_with(": is the service already running? (orim-agent doctor)"))
      << second.error().What();
  ASSERT_TRUE((*first)->Close());
}

TEST_F(LifecycleTest, TheStatusViewsDoctorRunsTheSharedChecks) {
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  auto got = (*d)->Core()->Status().Doctor(base::Context(), true);
  ASSERT_TRUE(got) << got.error().What();
  std::vector<std::string> names;
  ASSERT_NE(got->IfList(), nullptr);
  for (const json::Value& c : *got->IfList()) names.emplace_back(c.IfObj()->Val("name").Str());
  EXPECT_EQ(names, (std::vector<std::string>{"git", "node", "engine", "ffmpeg", "cdp", "wiki_remote", "proxy",
                                             "account"}));
  ASSERT_TRUE((*d)->Close());
}

// While no engine is found, a server that owns its engine install tells
// the installer's state; one that does not, the runner's own note.
TEST_F(LifecycleTest, TheRunnersEngineNoteComesFromTheInstallerOnlyWhenTheServerOwnsTheEngine) {
  struct Case {
    std::string layout;
    bool owns;
    std::string note;
  } cases[] = {
      {"system", false, "The agent engine is not installed: run the Orim AI installer again."},
      {"user", true,
       "The agent engine is not installed yet: the app downloads it when it starts (not in safe mode)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    cfg_.Layout = c.layout;
    auto d = Build(base::Context(), opts_);
    ASSERT_TRUE(d) << d.error().What();
    runner::Runner* r = (*d)->Runner();
    ASSERT_TRUE(r->ClaudeBin(base::Context()).empty());
    EXPECT_EQ(static_cast<bool>(r->EngineNote), c.owns);
    EXPECT_EQ(*r->BlockedReason(base::Context()), c.note);
    if (c.owns) {
      EXPECT_EQ(r->EngineNote(), (*d)->Installer().EngineNote());
    }
    ASSERT_TRUE((*d)->Close());
  }
}


// Two servers on this computer with the same bot: the one that watches the
// other through its health answer leaves the bot to it ("conflict").
TEST_F(LifecycleTest, ABotAnotherServerPollsIsLeftToIt) {
  fakes::FakeBotAPI bot;
  const json::Obj on{{"bridges.telegram.enabled", true}, {"bridges.telegram.token", bot.Token()}};
  auto first = Build(base::Context(), opts_);
  ASSERT_TRUE(first) << first.error().What();
  (*first)->Bridges()->Endpoints = {{"telegram", bot.Base()}};
  (*first)->Bridges()->Logf = [](std::string_view) {};
  ASSERT_TRUE((*first)->Reg()->Update(base::Context(), on));
  ASSERT_TRUE((*first)->Listen());
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread serving([&, ctx = ctx] { EXPECT_EQ((*first)->Serve(ctx), 0); });
  auto state = [](Daemon& d) {
    auto s = d.Bridges()->StatusOf(base::Context(), "telegram");
    return s ? std::string(s->Val("state").Str()) : std::string();
  };
  ASSERT_TRUE(fakes::WaitFor([&] { return state(**first) == "ok"; }, std::chrono::seconds(30), "the first bridge"));

  config::Config cfg2 = cfg_;
  cfg2.DataDir = dir_ + "/second";
  cfg2.HomeDir = dir_ + "/second/home";
  cfg2.TasksRoot = dir_ + "/second/tasks";
  cfg2.KeyFile = dir_ + "/second/secret.key";
  cfg2.APIPort = cfg2.MCPPort = 0;
  Options o2 = opts_;
  o2.Config = &cfg2;
  o2.BridgePeers = {"http://127.0.0.1:" + std::to_string(cfg_.APIPort)};
  auto second = Build(base::Context(), o2);
  ASSERT_TRUE(second) << second.error().What();
  (*second)->Bridges()->Endpoints = {{"telegram", bot.Base()}};
  (*second)->Bridges()->Logf = [](std::string_view) {};
  (*second)->Bridges()->Sleep = [](const base::Context& c, std::chrono::milliseconds) {
    while (!c.Done()) (void)base::Sleep(c, std::chrono::seconds(1));
    return false;
  };
  ASSERT_TRUE((*second)->Reg()->Update(base::Context(), on));
  auto [ctx2, cancel2] = base::Context().WithCancel();
  std::thread running([&, ctx2 = ctx2] { EXPECT_TRUE((*second)->runBridges(ctx2)); });
  (void)fakes::WaitFor([&] { return state(**second) == "conflict"; }, std::chrono::seconds(30), "the conflict");
  auto st = (*second)->Bridges()->StatusOf(base::Context(), "telegram");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Val("state").Str(), "conflict");
  EXPECT_EQ(st->Val("error").Str(), "not started: the Orim AI service on this computer (127.0.0.1) already uses "
                                    "this bot. A bot can only be connected to one agent; use a "
                                        "different bot token here, or turn the bridge off there.");
  EXPECT_EQ(bot.Count("getMe"), 1u);
  cancel2();
  running.join();
  EXPECT_TRUE((*second)->shutdownBridges(base::Context()));
  EXPECT_TRUE((*second)->Close());
  cancel();
  serving.join();
  EXPECT_TRUE((*first)->Close());
}

}  // namespace
}  // namespace orim::daemon
