/*
 * Runs the desktop Agent against real daemons kept in a throwaway directory and checks its exit
 * code, its error and the order of its hooks. A test copies the Server's config, makes daemon
 * options from the copy, and then builds a daemon directly or hands the options to an Agent. Ready
 * passes on the page server, and tests that need a full run cancel the context there, so that Run
 * winds down and returns. The bridge test sends its requests from the Stopped hook, and the last
 * test watches a daemon's settings events.
 */
#include "desktop/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <thread>
#include <mutex>

#include "desktop/bridge.h"
#include "desktop/fake_shell.h"
#include "desktop/updates.h"
#include "fakes/waitfor.h"
#include "store/store.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;

// Tests declare this first, so it is destroyed last and the directory goes only after the daemons
// and agents that use it.
struct Server {
  std::string dir;
  config::Config cfg;

  Server() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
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
  // The result keeps a pointer to c, so the caller's config must outlive whatever is built from
  // these options. That is why each test names its own copy.
  daemon::Options Options(config::Config& c) {
    daemon::Options o;
    o.Config = &c;
    o.Logf = [](std::string_view) {};
    o.Installers = daemon::Installers{};
    // Answers "1" for the two skip names and an empty string for any other, so the real
    // environment does not show through this hook.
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
  // Both sides get their own config object but the same DataDir, so the clash is over the data
  // alone.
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
  // rfind with position 0 can match only at the start, which makes this a prefix check; the text
  // after it is free.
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
    // Cancelled before Run starts: an early quit counts as success, with code 0, no error and no
    // Ready.
    cancel();
    bool ready = false;
    AgentHooks hooks;
    hooks.Ready = [&](std::shared_ptr<PageServer>) { ready = true; };
    auto [code, err] = a.Run(ctx, hooks);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(err);
    EXPECT_FALSE(ready);
  }
  // The second run uses the same directory, so it also shows that the cancelled run left the data
  // free to open.
  config::Config cfg = s.cfg;
  auto page = std::make_shared<Page>();
  Agent a{s.Options(cfg), [page](daemon::Daemon&) { return page; }};
  auto [ctx, cancel] = base::Context().WithCancel();
  std::vector<std::string> seen;
  AgentHooks hooks;
  hooks.Ready = [&](std::shared_ptr<PageServer> p) {
    // Comparing pointers tells the factory's own object from any other page server Run might pass
    // on.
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
  // The options were made before this window existed; the checks below pass only if the callbacks
  // ask the app at call time.
  app.WindowCreated("main", 7);
  EXPECT_TRUE(o.IsMainWindow("7"));
  EXPECT_EQ(o.WindowToken("7"), app.winToken());
  EXPECT_EQ(o.WindowToken("8"), "");
  shell.answers.push_back(0);
  EXPECT_TRUE(o.ConfirmOwnChrome());
  // duration_cast cuts off fractions, so a budget from 50 s to just under 51 s passes.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(o.ShutdownBudget()), std::chrono::seconds(50));
  // The app is declared after the shell and dies first, so the shell's pointer to it is cleared
  // here.
  shell.app = nullptr;
}


// A window stream that records what the server sends.
class Recorder : public StreamConn {
 public:
  bool Send(std::string_view m) override {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(m);
    }
    cv_.notify_all();
    return true;
  }
  // The predicate is never true, so only the end of ctx wakes this wait. It acts as a page that
  // keeps its stream open and says nothing.
  std::optional<std::string> Receive(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.StopToken(), [] { return false; });
    return std::nullopt;
  }
  std::string WaitFirst() {
    std::unique_lock lock(mu_);
    fakes::AwaitOrEnd(cv_, lock, [&] { return !sent_.empty(); }, "a message");
    return sent_.front();
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because only it can wait on a stop token.
  std::condition_variable_any cv_;
  std::vector<std::string> sent_;
};

// The window bridge over a real no-port daemon: the main window signs in
// at the hand-off; the shell's origin passes the window check and another
// does not; the window number is the shell's, never a header of the page;
// the main window's stream opens, another window's is refused.
TEST(Agent, WindowBridgeOverTheNoPortDaemon) {
  Server s;
  testing::FakeShell shell;
  Log log;
  log.Stderr = [](std::string_view) {};
  App app(Options{}, shell, log);
  shell.app = &app;
  app.WindowCreated("main", 7);
  config::Config cfg = s.cfg;
  daemon::Options o = AgentOptions(app, cfg);
  // Brings in the test's Getenv, which the options made from the app do not have.
  o.Installers = s.Options(cfg).Installers;
  std::shared_ptr<PageServer> pages;
  Agent a{o, [](daemon::Daemon& d) -> std::shared_ptr<PageServer> {
            return std::make_shared<DaemonPages>(d.InProcessHandler(), d.HandoffURL(""));
          }};
  auto [ctx, cancel] = base::Context().WithCancel();
  AgentHooks hooks;
  hooks.Ready = [&](std::shared_ptr<PageServer> p) {
    pages = p;
    cancel();
  };
  struct Seen {
    int status;
    std::string body;
  };
  std::vector<Seen> seen;
  std::string live, other;
  hooks.Stopped = [&] {
    // ASSERT leaves only this lambda, not the test; the size check after Run then catches the
    // missing answers.
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->StartPath(), "/api/desktop/handoff");
    auto serve = [&](std::string method, std::string target, std::string window,
                     std::vector<std::pair<std::string, std::string>> headers) {
      PageRequest r;
      r.Method = std::move(method);
      r.Target = std::move(target);
      r.Window = std::move(window);
      r.Headers = std::move(headers);
      PageResponse resp = pages->Serve(r);
      seen.push_back({resp.Status, resp.Body});
    };
    // Window 8 sends the valid token too, so its refusal comes from the window number and not from
    // a missing token.
    const std::pair<std::string, std::string> token{"X-Kelmo-Window-Token", app.winToken()};
    serve("GET", "/api/desktop/handoff", "7", {});
    // The route does not exist, so any status but 403 shows that the request got past the window
    // check without setting anything off.
    serve("POST", "/api/no-such-route", "7", {{"Origin", std::string(kPageOrigin)}, token});
    serve("POST", "/api/no-such-route", "7", {{"Origin", "orim://localhost"}, token});
    serve("POST", "/api/no-such-route", "8", {{"Origin", std::string(kPageOrigin)}, {"X-Orim-Window-Id", "7"}, token});
    // Stream needs its own thread because it stays in Receive until its context ends. The join
    // must come before the return, since the thread uses rec and window by reference.
    auto stream = [&](const std::string& window) {
      Recorder rec;
      auto [sctx, scancel] = base::Context().WithCancel();
      std::thread t([&, sctx] { pages->Stream(sctx, "live", window, rec); });
      std::string first = rec.WaitFirst();
      scancel();
      t.join();
      return first;
    };
    live = stream("7");
    other = stream("8");
  };
  auto [code, err] = a.Run(ctx, hooks);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(err);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_NE(seen[1].status, 403) << seen[1].body;
  EXPECT_EQ(seen[2].status, 403);
  EXPECT_NE(seen[2].body.find("origin not allowed"), std::string::npos) << seen[2].body;
  EXPECT_EQ(seen[3].status, 403);
  EXPECT_NE(seen[3].body.find("not allowed from this window"), std::string::npos) << seen[3].body;
  EXPECT_EQ(live, R"({"type":"open"})");
  EXPECT_EQ(other, R"({"type":"close","code":4403})");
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
  std::vector<std::string> others;  // types other than settings that reached it
  // Watching starts before the first write, so no change is missed. The callback uses these locals
  // by reference, so stop() has to run before they go.
  auto stop = u.Watch([&](const std::string& type, const std::string& payload) {
    std::lock_guard lock(mu);
    if (type == "settings") {
      seen.push_back(payload);
    } else {
      others.push_back(type);
    }
    cv.notify_all();
  });
  // Only settings events reach the watcher: a step published before the
  // changes below never does.
  ASSERT_NE((*d)->Store(), nullptr);
  ASSERT_TRUE((*d)->Store()->Bus.Publish(json::Obj{{"type", "step"}, {"task", 1}}));
  ASSERT_TRUE(u.WriteAuto(base::Context(), false));
  auto r = u.ReadAuto(base::Context());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(u.WriteAuto(base::Context(), true));
  EXPECT_TRUE(*u.ReadAuto(base::Context()));
  {
    std::unique_lock lock(mu);
    // The switch to on names the key among the changed ones.
    fakes::AwaitOrEnd(cv, lock, [&] {
      // Switching off may have left an event too, so the whole list is searched and not just its
      // last entry.
      for (const auto& p : seen) {
        if (p.find("\"changed\":[\"update.auto\"]") != std::string::npos) return true;
      }
      return false;
    }, "the change event");
  }
  {
    // Looked at only after a settings event has arrived: the step was published earlier, so by now
    // it would have shown up here.
    std::lock_guard lock(mu);
    EXPECT_TRUE(others.empty()) << others.front();
  }
  EXPECT_TRUE(u.NoLiveRuns());
  auto proxy = u.Proxy(base::Context());
  EXPECT_TRUE(proxy) << proxy.error().What();
  stop();
  (void)(*d)->Close();
}

}  // namespace
}  // namespace orim::desktop
