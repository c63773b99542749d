// The domain services over a real store, registry, runner and core in a
// temporary folder: the bundle starts its loops and the scaffolding and
// stops cleanly (nothing at all in safe mode), rules fire through the core,
// the inbox lists what the sub-agents filed, and the daemon's Build hands
// the bundle to the API server.
#include "daemon/domain.h"
#include "fakes/clocks.h"
#include "fakes/waitfor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "bridges/format.h"
#include "bridges/manager.h"

#include "api/own_server.h"
#include "api/server.h"
#include "core/core.h"
#include "daemon/coreface.h"
#include "daemon/daemon.h"
#include "daemon/data_folder.h"
#include "mcpserver/server.h"
#include "registry/registry.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

class DomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder("orim-domain");
    ASSERT_FALSE(dir_.empty());
    ws_ = dir_ + "/ws";
    fs::create_directories(ws_);
    fs::create_directories(dir_ + "/home");
    {
      std::ofstream f(dir_ + "/home/.gitconfig");
      f << "[user]\n\tname = Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n";
    }
    const std::string init = "HOME='" + dir_ + "/home' git init -q '" + ws_ + "'";
    ASSERT_EQ(std::system(init.c_str()), 0);
    UseDataFolder(cfg_, dir_, {.HomeInData = false});
    cfg_.FilesDir = dir_ + "/data/files";
    cfg_.Wiki = ws_;
    cfg_.Rules = dir_ + "/rules.json";
    cfg_.RulesState = dir_ + "/data/rules-state.json";
    cfg_.TZ = "UTC";
    fs::create_directories(cfg_.DataDir);
  }

  // Opens the store, registry, runner and core, then the domain.
  void Open() {
    auto st = store::Store::Open(ctx_, cfg_.DataDir + "/orim-agent.db");
    ASSERT_TRUE(st) << st.error().What();
    st_ = std::move(*st);
    reg_ = registry::New(cfg_, st_.get());
    run_ = std::make_unique<runner::Runner>();
    run_->Cfg = cfg_;
    run_->Store = st_.get();
    run_->Reg = reg_.get();
    run_->Logf = logf();
    core::Deps deps;
    deps.Cfg = cfg_;
    deps.Store = st_.get();
    deps.Reg = reg_.get();
    deps.Runner = run_.get();
    deps.Logf = logf();
    deps.Clients = core::CloudClients(reg_.get(), run_.get(), deps.Logf);
    core_ = core::New(std::move(deps));
    core::Core& c = *core_;
    face_ = std::make_shared<CoreFace>(CoreFace::Of(c));
    dom_ = NewDomain({.Cfg = cfg_,
                      .Store = st_.get(),
                      .Reg = reg_.get(),
                      .Runner = run_.get(),
                      .Core = {c.Env(), c.Chats(), c.Tasks(), c.Files()},
                      .Owner = face_.get(),
                      .Logf = logf(),
                      .Clocks = clocks_});
  }

  void TearDown() override {
    // In reverse order of the making: the domain clears the core's prompt
    // hook that points into it.
    dom_.reset();
    face_.reset();
    core_.reset();
    run_.reset();
    reg_.reset();
    st_.reset();
    fs::remove_all(dir_);
  }

  base::LogFunc logf() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  void WriteRules(const std::string& text) { std::ofstream(cfg_.Rules, std::ios::trunc) << text; }
  std::vector<store::Message> MainChat() {
    auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
    EXPECT_TRUE(chat) << chat.error().What();
    if (!chat) return {};
    auto msgs = st_->Messages(ctx_, chat->ID);
    EXPECT_TRUE(msgs) << msgs.error().What();
    return msgs ? *msgs : std::vector<store::Message>{};
  }

  base::Context ctx_;
  std::string dir_, ws_;
  config::Config cfg_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<registry::Registry> reg_;
  std::unique_ptr<runner::Runner> run_;
  std::unique_ptr<core::Core> core_;
  std::shared_ptr<CoreFace> face_;
  std::unique_ptr<Domain> dom_;
  // The domain services' clocks; a test sets them before Open.
  base::Clocks* clocks_ = &base::RealClocks();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each loop shows that it ran on the domain's one clock, which stands at a
// moment no real clock has reached: the rule loop's first tick fires a rule
// due at that very minute, and the due loop reopens an item snoozed until
// just before it.
TEST_F(DomainTest, StartRunsBothLoopsAndTheScaffoldingThenStopsCleanly) {
  WriteRules(R"([{"id": "new-year", "kind": "schedule", "cron": "0 0 1 1 *", "prompt": "look around",
                  "title": "Ticked"}])");
  fakes::ManualClocks clock(4102444800.0);  // 2100-01-01 00:00 UTC
  clocks_ = &clock;
  Open();
  auto item = st_->AddInboxItem(ctx_, store::NewInboxItem{.Kind = "alert", .Title = "later"});
  ASSERT_TRUE(item) << item.error().What();
  auto snoozed = st_->SnoozeInboxItem(ctx_, item->ID, clock.Peek() - 60);
  ASSERT_TRUE(snoozed && *snoozed);
  dom_->Inbox.DueEvery = std::chrono::milliseconds(1);
  auto [ctx, cancel] = base::Context().WithCancel();
  std::function<void()> stop = dom_->Bundle()->Start(ctx);
  EXPECT_TRUE(fakes::WaitFor(
      [&] {
        auto tasks = st_->Tasks(ctx_, store::TaskFilter{});
        return tasks && std::any_of(tasks->begin(), tasks->end(),
                                    [](const store::Task& t) { return t.Title == "Ticked"; });
      },
      std::chrono::seconds(30), "the rule loop's first tick"));
  EXPECT_TRUE(fakes::WaitFor(
      [&] {
        auto it = st_->InboxItem(ctx_, item->ID);
        return it && *it && (*it)->Status == "open";
      },
      std::chrono::seconds(30), "the due loop to reopen the snoozed item"));
  cancel();
  stop();
  // The stop waited for the scaffolding job: the main chat's work list is
  // in the workspace.
  EXPECT_TRUE(fs::exists(ws_ + "/Agent/open.md"));
}

TEST_F(DomainTest, SafeModeStartsNothing) {
  cfg_.SafeMode = true;
  std::atomic<int> calls{0};
  fakes::ManualClocks clock(1.7e9);
  clock.OnRead([&] { ++calls; });
  clocks_ = &clock;
  Open();
  auto [ctx, cancel] = base::Context().WithCancel();
  std::function<void()> stop = dom_->Bundle()->Start(ctx);
  // The stop function returns at once although the context is still live.
  stop();
  cancel();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(fs::exists(ws_ + "/Agent/open.md"));
}

TEST_F(DomainTest, RulesFireThroughTheCore) {
  WriteRules(R"([{"id": "go", "kind": "event", "prompt": "look around", "title": "Looking"},
                 {"id": "watch", "kind": "schedule", "cron": "0 0 1 1 *", "check": "echo found it", "notify": true},
                 {"id": "post", "kind": "schedule", "cron": "0 0 1 1 *", "check": "echo to the group",
                  "group": "Team", "bridge": "telegram"}])");
  Open();
  ASSERT_NE(dom_->Wiki.Rules, nullptr);

  // A prompt rule makes a task through the core.
  auto fired = dom_->Rules.RunNow(ctx_, "go");
  ASSERT_TRUE(fired) << fired.error().What();
  ASSERT_TRUE(fired->Task);
  auto stored = st_->Task(ctx_, fired->Task->ID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Title, "Looking");

  // A watcher's output becomes a notification in the main chat.
  auto watched = dom_->Rules.RunNow(ctx_, "watch");
  ASSERT_TRUE(watched) << watched.error().What();
  bool notified = false;
  for (const auto& m : MainChat()) {
    if (m.Notify == 1 && m.Role == "assistant" && m.Text.find("found it") != std::string::npos) notified = true;
  }
  EXPECT_TRUE(notified);

  // Without the bridges' sender a group post fails; with it the sender
  // gets the group, the text and the bridge.
  auto unsent = dom_->Rules.RunNow(ctx_, "post");
  EXPECT_FALSE(unsent && unsent->What == "group");
  std::string got;
  dom_->Bundle()->UseGroupSender([&](const base::Context&, const json::Value& group, std::string_view text,
                                     std::string_view bridge) -> Result<json::Obj> {
    got = std::string(group.Str()) + "|" + std::string(text).substr(0, 12) + "|" + std::string(bridge);
    return json::Obj{{"sent", true}};
  });
  auto sent = dom_->Rules.RunNow(ctx_, "post");
  ASSERT_TRUE(sent) << sent.error().What();
  EXPECT_EQ(got.substr(0, got.find('|')), "Team");
  EXPECT_NE(got.find("|telegram"), std::string::npos);
}

TEST_F(DomainTest, TheCoreAdapterMapsRefsAndErrors) {
  Open();
  DomainCore port({core_->Env(), core_->Chats(), core_->Tasks(), core_->Files()});
  auto row = port.AgentRow(ctx_, agents::Ref(std::string("nobody")));
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), core::kErrAgentNotFound));
  EXPECT_FALSE(port.AgentRow(ctx_, agents::Ref()));
  EXPECT_TRUE(Is(port.AgentStateError("x is paused"), core::kErrAgentState));

  // Notify: a missing task and blank text are refused; a text lands with
  // the notify flag.
  auto missing = port.Notify(ctx_, 999, "hi");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), core::kErrNotFound));
  auto chat = port.ChatTask(ctx_, static_cast<const store::Agent*>(nullptr));
  ASSERT_TRUE(chat) << chat.error().What();
  auto blank = port.Notify(ctx_, chat->ID, " \n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().What(), "nothing to send");
  auto m = port.Notify(ctx_, chat->ID, "hello");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->Notify, 1);
  EXPECT_EQ(m->Role, "assistant");

  auto info = port.GetTask(ctx_, chat->ID);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->Task.ID, chat->ID);
  ASSERT_FALSE((*info)->Messages.empty());
  EXPECT_EQ((*info)->Messages.back().Text, "hello");
  auto none = port.GetTask(ctx_, 999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(DomainTest, TheInboxListsWhatTheSubAgentsFiled) {
  Open();
  auto ann = dom_->Agents.Create(ctx_, json::Value("Ann"), json::Value("watch the builds"), {});
  ASSERT_TRUE(ann) << ann.error().What();
  // The core renders the sub-agent's prompt through the sub-agents service.
  ASSERT_TRUE(core_->Chats().HasAgentPrompts());
  store::Task chat;
  chat.Kind = "chat";
  chat.AgentID = ann->ID;
  EXPECT_NE(core_->Chats().ChatPrompt(ctx_, &chat).find("Ann"), std::string::npos);

  auto item = dom_->Agents.RequestReview(ctx_, agents::Ref(ann->Slug), "Check this", "the body", {}, 0);
  ASSERT_TRUE(item) << item.error().What();

  auto all = dom_->Inbox.List(ctx_, agents::Ref());
  ASSERT_TRUE(all) << all.error().What();
  const json::Value view(*all);
  const json::List* items = view.Val("items").IfList();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Val("kind"), json::Value("review"));
  EXPECT_EQ((*items)[0].Val("agent_slug"), json::Value(ann->Slug));
  EXPECT_EQ(view.Val("counts").Val("open"), json::Value(1));

  auto mine = dom_->Inbox.List(ctx_, agents::Ref(std::string("main")));
  ASSERT_TRUE(mine) << mine.error().What();
  EXPECT_TRUE(json::Value(*mine).Val("items").IfList()->empty());

  // The agent's page reads its work list through the work service.
  auto page = dom_->Agents.Get(ctx_, agents::Ref(ann->Slug));
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(json::Value(*page).Val("counts").Val("open_inbox"), json::Value(1));
}

TEST_F(DomainTest, TheAPIServerKeepsTheBundleForItsCore) {
  Open();
  auto srv = api::testing::ForStore(cfg_, st_.get());
  srv.UseCore(face_);
  srv->UseDomain(dom_->Bundle());
  EXPECT_EQ(srv->CurrentDomain(), dom_->Bundle());
  EXPECT_EQ(srv->CurrentDomain()->Owner, face_.get());
}

// The options of a whole server over the fixture's configuration.
Options ServerOptions(config::Config& cfg, base::LogFunc logf) {
  Options opts;
  cfg.APIHost = "127.0.0.1";
  opts.Config = &cfg;
  opts.Logf = std::move(logf);
  return opts;
}

TEST_F(DomainTest, BuildGivesTheDomainToTheAPIServer) {
  auto d = Build(ctx_, ServerOptions(cfg_, logf()));
  ASSERT_TRUE(d) << d.error().What();
  ASSERT_NE((*d)->Domain(), nullptr);
  EXPECT_EQ((*d)->API()->CurrentDomain(), (*d)->Domain()->Bundle());
  // One connectors service: the server answers with the domain's own.
  ASSERT_NE((*d)->Domain()->Connectors, nullptr);
  EXPECT_EQ((*d)->API()->CurrentConnectors(), (*d)->Domain()->Connectors);
  EXPECT_TRUE((*d)->Core()->Chats().HasAgentPrompts());
  // The MCP server gets media over the core, the bridges' groups and the
  // connector services.
  const mcpserver::Options& mo = (*d)->MCP()->opts();
  EXPECT_TRUE(mo.Media && mo.Connectors && mo.OAuth && mo.Groups);
  // The connectors component runs the service's loop until its context
  // ends.
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread comp([&, ctx = ctx] { EXPECT_TRUE((*d)->runConnectors(ctx)); });
  cancel();
  comp.join();
  EXPECT_TRUE((*d)->Close());
}

TEST_F(DomainTest, BuildWiresTheBridges) {
  Options opts = ServerOptions(cfg_, logf());
  auto d = Build(ctx_, opts);
  ASSERT_TRUE(d) << d.error().What();
  bridges::Manager* m = (*d)->Bridges();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Names(), (std::vector<std::string>{"telegram", "bale"}));
  EXPECT_TRUE(m->Endpoints.empty());
  EXPECT_FALSE(m->Elsewhere);
  EXPECT_TRUE((*d)->API()->Bridges);
  ASSERT_TRUE((*d)->API()->HealthBridges);
  EXPECT_EQ(json::Marshal(*(*d)->API()->HealthBridges()).value_or(""), "[]");
  // The core speaks the bridges' speech text.
  EXPECT_EQ((*d)->Core()->Voice().VoiceText("**hi**"), std::make_pair(bridges::MDToSpeech("**hi**"), std::string()));
  EXPECT_TRUE((*d)->Domain()->RulesAPI.SendToGroupFunc);
  // The component runs until its context ends; its shutdown stops it.
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread comp([&, ctx = ctx] { EXPECT_TRUE((*d)->runBridges(ctx)); });
  cancel();
  comp.join();
  EXPECT_TRUE((*d)->shutdownBridges(ctx_));
  EXPECT_EQ(json::Marshal(json::Value(m->List(ctx_))).value_or("").find("\"state\":\"ok\""), std::string::npos);
  EXPECT_TRUE((*d)->Close());

  // With peers to watch, a bot they poll is not started here.
  opts.BridgePeers = {"http://127.0.0.1:1"};
  auto peered = Build(ctx_, opts);
  ASSERT_TRUE(peered) << peered.error().What();
  ASSERT_TRUE((*peered)->Bridges()->Elsewhere);
  auto [bots, err] = (*peered)->Bridges()->Elsewhere(ctx_);
  EXPECT_TRUE(bots.empty());
  EXPECT_FALSE(err) << err->What();
  EXPECT_TRUE((*peered)->Close());
}

}  // namespace
}  // namespace orim::daemon
