#include "desktop/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "desktop/fake_shell.h"
#include "desktop/updates.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;

struct Server {
  std::string dir;
  config::Config cfg;

  Server() {
    char tmpl[] = "/tmp/orim-desk-agent-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cfg.OS = "linux";
    cfg.Layout = "user";
    cfg.DataDir = dir + "/data";
    cfg.HomeDir = dir + "/data/home";
    cfg.TasksRoot = dir + "/data/tasks";
    cfg.KeyFile = dir + "/data/secret.key";
    cfg.ClaudeBin = dir + "/bin/claude";
    cfg.APIHost = "127.0.0.1";
    cfg.APIPort = 0;
    cfg.MCPPort = 0;
  }
  ~Server() { fs::remove_all(dir); }
  daemon::Options Options(config::Config& c) {
    daemon::Options o;
    o.Config = &c;
    o.Logf = [](std::string_view) {};
    o.Installers = daemon::Installers{};
    o.Installers->Getenv = [](const std::string& n) {
      return n == "ORIM_AGENT_SKIP_ENGINE" || n == "ORIM_AGENT_SKIP_BUNDLE" ? std::string("1") : std::string();
    };
    return o;
  }
};

class Page : public PageServer {
 public:
  PageResponse Serve(const PageRequest&) override { return {200, {}, "page"}; }
  void Stream(const base::Context&, std::string_view, const std::string&, StreamConn&) override {}
};

TEST(Agent, DataInUseByAnotherServer) {
  Server s;
  config::Config first_cfg = s.cfg;
  auto first = daemon::Build(base::Context(), s.Options(first_cfg));
  ASSERT_TRUE(first) << first.error().What();
  config::Config cfg = s.cfg;
  Agent a{s.Options(cfg), nullptr};
  bool ready = false;
  AgentHooks hooks;
  hooks.Ready = [&](std::shared_ptr<PageServer>) { ready = true; };
  auto [code, err] = a.Run(base::Context(), hooks);
  EXPECT_EQ(code, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Kind, StartKind::kInUse) << err->What();
  EXPECT_EQ(err->Message().rfind("Another Orim AI is already running with this data", 0), 0u);
  EXPECT_FALSE(ready);
  (void)(*first)->Close();
}

TEST(Agent, QuitBeforeServingAndAFullRun) {
  Server s;
  {
    config::Config cfg = s.cfg;
    Agent a{s.Options(cfg), nullptr};
    auto [ctx, cancel] = base::Context().WithCancel();
    cancel();
    bool ready = false;
    AgentHooks hooks;
    hooks.Ready = [&](std::shared_ptr<PageServer>) { ready = true; };
    auto [code, err] = a.Run(ctx, hooks);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(err);
    EXPECT_FALSE(ready);
  }
  config::Config cfg = s.cfg;
  auto page = std::make_shared<Page>();
  Agent a{s.Options(cfg), [page](daemon::Daemon&) { return page; }};
  auto [ctx, cancel] = base::Context().WithCancel();
  std::vector<std::string> seen;
  AgentHooks hooks;
  hooks.Ready = [&](std::shared_ptr<PageServer> p) {
    seen.push_back(p == page ? "ready with the bridge" : "ready");
    cancel();  // the owner quits at once
  };
  hooks.Serving = [&] { seen.push_back("serving"); };
  hooks.Stopped = [&] { seen.push_back("stopped"); };
  auto [code, err] = a.Run(ctx, hooks);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready with the bridge", "serving", "stopped"}));
}

TEST(Agent, OptionsOfTheWindowApplication) {
  testing::FakeShell shell;
  Log log;
  log.Stderr = [](std::string_view) {};
  Options opts;
  opts.HelperPath = "/opt/orim/orim-agent";
  App app(opts, shell, log);
  shell.app = &app;
  config::Config cfg;
  daemon::Options o = AgentOptions(app, cfg);
  EXPECT_EQ(o.Config, &cfg);
  EXPECT_TRUE(o.NoTCP);
  EXPECT_TRUE(o.Desktop);
  EXPECT_EQ(o.HelperPath, "/opt/orim/orim-agent");
  EXPECT_FALSE(o.IsMainWindow("1"));
  app.WindowCreated("main", 7);
  EXPECT_TRUE(o.IsMainWindow("7"));
  EXPECT_EQ(o.WindowToken("7"), app.winToken());
  EXPECT_EQ(o.WindowToken("8"), "");
  shell.answers.push_back(0);
  EXPECT_TRUE(o.ConfirmOwnChrome());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(o.ShutdownBudget()), std::chrono::seconds(50));
  shell.app = nullptr;
}

}  // namespace
}  // namespace orim::desktop

namespace orim::desktop {
namespace {

TEST(Agent, UpdateViewOfTheDaemon) {
  Server s;
  config::Config cfg = s.cfg;
  auto d = daemon::Build(base::Context(), s.Options(cfg));
  ASSERT_TRUE(d) << d.error().What();
  UpdateServer u = DaemonUpdates(**d);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto stop = u.Watch([&](const std::string& type, const std::string& payload) {
    std::lock_guard lock(mu);
    if (type == "settings") seen.push_back(payload);
    cv.notify_all();
  });
  ASSERT_TRUE(u.WriteAuto(base::Context(), false));
  auto r = u.ReadAuto(base::Context());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(u.WriteAuto(base::Context(), true));
  EXPECT_TRUE(*u.ReadAuto(base::Context()));
  {
    std::unique_lock lock(mu);
    // The switch to on names the key among the changed ones.
    cv.wait(lock, [&] {
      for (const auto& p : seen) {
        if (p.find("\"changed\":[\"update.auto\"]") != std::string::npos) return true;
      }
      return false;
    });
  }
  EXPECT_TRUE(u.NoLiveRuns());
  auto proxy = u.Proxy(base::Context());
  EXPECT_TRUE(proxy) << proxy.error().What();
  stop();
  (void)(*d)->Close();
}

}  // namespace
}  // namespace orim::desktop
