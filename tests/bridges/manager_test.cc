// The bridge manager over a real store and settings registry: settings,
// status objects, bridge events, pairing and supervision, with the real
// bridge on the fake Bot API and a scripted bridge where a failure or an
// ordering must be forced. The clock and the waits between attempts are
// the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "bridges/manager.h"
#include "fakes/botapi/botapi.h"
#include "fakes/clocks.h"
#include "fakes/waitfor.h"
#include "fixture.h"
#include "registry/registry.h"
#include "registry/registry_fixture.h"

namespace orim::bridges {
namespace {

using fakes::BotReply;
using fakes::FakeBotAPI;
using testing::LogLines;

// Marshals to one string so that a test compares a whole value, order of members included. A JSON
// string keeps its quotes here, unlike with Str(), and a value that cannot be marshalled reads as
// "?", which fails the comparison.
std::string Text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// What scripted bridges did, shared by all of them.
struct Script {
  // Guards log and makes. The function members are read without it, so a test sets them before it
  // makes the manager.
  std::mutex mu;
  std::condition_variable cv;
  // One list for all bridges made with this script, so a test can check the order of steps across
  // two slots as well as within one.
  std::vector<std::string> log;
  // Bridges made so far under each name. The factory raises it, and the new value becomes that
  // bridge's attempt number.
  std::map<std::string, int> makes;
  // The result of Start for a bridge's nth attempt (from 1); default the
  // user name "bot".
  std::function<Result<std::string>(const std::string& name, int n)> start;
  // What Run returns; left unset, Run returns Ok at once.
  std::function<Result<void>(const base::Context&)> run;
  // A test message "late" waits for this.
  std::shared_ptr<Signal> hold = std::make_shared<Signal>();
  // Called on every reach for a bridge's record (set before the bridges
  // are made).
  std::function<void()> onBase;

  void Note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  // Waits for an exact line anywhere in the log, so one noted before the call satisfies it at
  // once. To wait for a repeat, take Count first and use WaitCount with one more. False after 30
  // seconds.
  bool WaitLog(const std::string& s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::find(log.begin(), log.end(), s) != log.end(); });
  }
  int Count(const std::string& s) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(log.begin(), log.end(), s));
  }
  bool WaitCount(const std::string& s, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::count(log.begin(), log.end(), s) >= n; });
  }
  int Makes(const std::string& name) {
    std::lock_guard lock(mu);
    // Indexing adds a zero entry for a name no bridge was made for, so such a name reads as 0.
    return makes[name];
  }
};

// A bridge that notes its calls in the shared Script and takes the results of Start and Run from
// it. It is a GroupBridge too, so the manager's group calls can go through it.
class ScriptedBridge : public Bridge, public GroupBridge {
 public:
  ScriptedBridge(Host* h, const std::string& name, Script* s, int n) : b(h, name), sc(s), n_(n) {}
  void ConfigureLive(const Config& cfg) override {
    b.SetCfg(cfg);
    // An owner that is not set is noted as 0, so "live telegram 12" proves that the new owner came
    // with the call.
    sc->Note("live " + b.Name + " " + std::to_string(cfg.OwnerID.value_or(0)));
  }
  void OnEvent(const base::Context&, const bus::Event& ev) override { sc->Note("event " + ev.Type()); }
  Result<void> Run(const base::Context& ctx) override { return sc->run ? sc->run(ctx) : Ok(); }
  Result<std::string> Start(const base::Context&, const Config&) override {
    // The script runs without the mutex held, so it may block here to keep the slot in "starting"
    // while other threads still note and read lines.
    return sc->start ? sc->start(b.Name, n_) : Result<std::string>(std::string("bot"));
  }
  // "state" clashes with the slot's own member of that name. The test of sending checks that the
  // slot's value wins and that "mode" still comes through.
  json::Obj Status() override { return json::Obj{{"mode", "dm"}, {"state", "shadowed"}}; }
  void Stop(const base::Context&) override { sc->Note("stop " + b.Name); }
  Result<json::Obj> Test(const base::Context&, const std::string& text) override {
    // Waits on a background context, not the caller's: cancelling the caller does not end this
    // wait, only firing hold does. That leaves the manager as the one who must let the caller go.
    if (text == "late") (void)sc->hold->Wait(base::Context::Background());
    sc->Note("test " + text);
    return json::Obj{{"ok", true}};
  }
  Base& base() override {
    // Runs on the thread that asked, before the record is handed out, so a hook that blocks stops
    // that thread exactly here.
    if (sc->onBase) sc->onBase();
    return b;
  }
  // The same group for every instance, whatever its name. With both slots live, "Team" therefore
  // matches twice.
  std::vector<Group> ListGroups() override { return {Group{-100, "Team", "supergroup"}}; }
  bool SendTo(const base::Context&, int64_t chat, const std::string& text, const std::vector<FileRef>&) override {
    sc->Note(fmt::format("send {} {}", chat, text));
    return true;
  }
  bool LeaveGroup(const base::Context&, int64_t chat) override {
    sc->Note(fmt::format("leave {}", chat));
    // Only -100 counts as a group the bot is in; any other id is noted and then refused.
    return chat == -100;
  }
  Base b;
  // Not owned: the Script must outlive each bridge made with it.
  Script* sc;

 private:
  int n_;
};

Factory Scripted(Script* sc) {
  return [sc](Manager& m, const std::string& name) -> std::shared_ptr<Bridge> {
    int n = 0;
    {
      std::lock_guard lock(sc->mu);
      // Counted per name under the lock: the second telegram bridge gets 2 while the first bale
      // bridge still gets 1. Script::start uses this number to fail some attempts and let others
      // through.
      n = ++sc->makes[name];
    }
    return std::make_shared<ScriptedBridge>(&m, name, sc, n);
  };
}

// The main chat's core that records what the owner says.
class SaidCore : public testing::ChatCore {
 public:
  // Guards chats, which the manager's threads append to while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chats;
  Result<void> Chat(const base::Context&, const std::string& text, AgentID) override {
    std::lock_guard lock(mu);
    chats.push_back(text);
    cv.notify_all();
    return {};
  }
  // Looks through all that was said so far, so a message that came before the call counts too.
  bool WaitChat(const std::string& text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::find(chats.begin(), chats.end(), text) != chats.end(); });
  }
};

// The registry fixture's store, registry and bus subscription.
class ManagerTest : public registry::testing::RegistryTest {
 protected:
  void TearDown() override {
    // Tests that never called Make have no manager to take down.
    if (m_) {
      // Run is stopped and joined before the manager is shut down and freed, as its thread uses
      // m_. Some tests have called Shutdown themselves, so it must bear a second call here.
      runs_.Stop();
      runs_.Join();
      m_->Shutdown();
      m_.reset();
    }
    // Last, because the manager was given plain pointers to the fixture's registry and store.
    RegistryTest::TearDown();
  }

  // A manager with the real bridges on the fake Bot API, or scripted ones.
  Manager& Make(Script* sc = nullptr, Factories f = {}) {
    // A script takes over both slots and replaces any factories passed in. Without one, f goes
    // through as given, and an empty map leaves the manager on its real bridges.
    if (sc != nullptr) f = {{"telegram", Scripted(sc)}, {"bale", Scripted(sc)}};
    m_ = std::make_unique<Manager>(&core_, reg_.get(), st_.get(), std::move(f), &clock_);
    // Both slots talk to the one fake, so its call counts are sums over telegram and bale.
    m_->Endpoints = {{"telegram", bot_.Base()}, {"bale", bot_.Base()}};
    m_->Logf = log_.Func();
    // Stands in for the wait between attempts: it records the delay in milliseconds and returns
    // without waiting, so a series of growing delays costs no time. True means go on, false means
    // the context has ended.
    m_->Sleep = [this](const base::Context& ctx, std::chrono::milliseconds d) {
      std::unique_lock lock(sleepMu_);
      sleeps_.push_back(d.count());
      sleepCv_.notify_all();
      // The wait just recorded is counted, so a limit of 1 already holds the first one. Holding it
      // until the context ends freezes the slot in its failed state, where a test can look at it
      // without racing the next attempt.
      if (static_cast<int>(sleeps_.size()) >= sleepLimit_) {
        // Released before the long wait, since WaitSleeps, Sleeps and the other slot's waits need
        // the same mutex.
        lock.unlock();
        while (!ctx.Done()) (void)base::Sleep(ctx, std::chrono::seconds(1));
        return false;
      }
      return !ctx.Done();
    };
    return *m_;
  }
  // Needs Make first. Tests set the manager's public fields between the two calls, before the run
  // thread can read them.
  void Start() {
    runs_.Go("manager run", [this](const base::Context& c) { m_->Run(c); });
  }
  // Turns the telegram slot on with a token, runs the manager and waits for
  // the bridge to start.
  bool TelegramOn() {
    // Saved before the manager runs, so the slot is already on when Run first looks at the
    // settings.
    Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": "tok-1"})");
    Start();
    return WaitState("telegram", "ok");
  }
  void Set(const std::string& changes) {
    auto v = json::ParseJSON(changes);
    // A failed ASSERT here leaves only this helper. The test is marked as failed but goes on with
    // its next line.
    ASSERT_TRUE(v && v->IsObj()) << changes;
    auto r = reg_->Update(ctx_, *v->IfObj());
    ASSERT_TRUE(r) << r.error().What();
  }
  // A failed lookup gives an empty object instead of an error, so the polling helpers simply keep
  // trying until their time is up.
  json::Obj Status(const std::string& name) {
    auto s = m_->StatusOf(ctx_, name);
    return s ? *s : json::Obj{};
  }
  std::string StateOf(const std::string& name) { return std::string(Status(name).Val("state").Str()); }
  // Samples the state, so one that passes quickly can be missed. A test that needs a passing state
  // holds the bridge in it, as with "starting" in the test of sending.
  bool WaitState(const std::string& name, const std::string& state) {
    return fakes::Poll([&] { return StateOf(name) == state; }, std::chrono::seconds(30));
  }
  bool WaitSleeps(size_t n) {
    std::unique_lock lock(sleepMu_);
    return sleepCv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleeps_.size() >= n; });
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard lock(sleepMu_);
    return sleeps_;
  }
  // The bridge events queued so far: "<name> <state>[ <pairing>[ <owner_id>]]".
  std::vector<std::string> BridgeEvents() {
    // Begins with the events that WaitEvent has already taken off the bus, then adds what is
    // queued now, so the order is that of the bus. It does not block.
    std::vector<std::string> out = std::move(got_);
    got_.clear();
    while (auto ev = sub_->C.TryRecv()) {
      // Events of other types are lost to the test here. One that wants to see them must read sub_
      // itself.
      if (ev->Type() != "bridge") continue;
      auto o = ev->Decode();
      if (!o) continue;
      std::string line = std::string(o->Val("name").Str()) + " " + std::string(o->Val("bridge").Val("state").Str());
      // For example "telegram disabled started" when a pairing opens and "telegram disabled paired
      // 777" when it succeeds; a plain change of state has just the first two words.
      if (o->Has("pairing")) line += " " + std::string(o->Val("pairing").Str());
      if (o->Has("owner_id")) line += " " + Text(o->Val("owner_id"));
      out.push_back(line);
    }
    return out;
  }
  // Waits until the event has come (kept for BridgeEvents).
  bool WaitEvent(const std::string& e) {
    // BridgeEvents empties got_ and returns its content with the new events, which then goes back
    // in whole, so nothing is lost or doubled between rounds. An event kept from earlier satisfies
    // the wait at once: call BridgeEvents first when only a new one should count.
    return fakes::Poll([&] {
      auto more = BridgeEvents();
      got_.insert(got_.end(), more.begin(), more.end());
      return std::find(got_.begin(), got_.end(), e) != got_.end();
    }, std::chrono::seconds(30));
  }
  // Reads the saved setting, not what a running bridge holds. 0 means no owner is set; -1 means
  // the registry could not be read, so a failed read cannot pass for "no owner".
  int64_t Owner(const std::string& name) {
    auto v = reg_->Value(ctx_, "bridges." + name + ".owner_id");
    return v ? v->Int().value_or(0) : -1;
  }

  SaidCore core_;
  Script sc_;
  // How often the scripted Run was entered. It is atomic because the slot's thread raises it and
  // the test reads it.
  std::atomic<int> count_{0};
  // Events that WaitEvent has taken off the bus and BridgeEvents has not yet returned.
  std::vector<std::string> got_;
  FakeBotAPI bot_;
  // Stands still unless a test moves it. Times expected in the tests count from this 1000, such as
  // a pairing's end at 1300.
  fakes::ManualClocks clock_{1000.0};
  LogLines log_;
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  // Recorded delays in milliseconds, from both slots together; guarded by sleepMu_.
  std::vector<int64_t> sleeps_;
  // High enough that waits do not block unless a test lowers it. It must be set before the manager
  // runs, as Sleep reads it on the slot's thread.
  int sleepLimit_ = 1000;
  std::unique_ptr<Manager> m_;
  base::TaskGroup runs_;
};

// ---- settings and status

TEST(ConfigFrom, ReadsEachFieldLeniently) {
  auto parse = [](std::string_view text) { return json::ParseJSON(text)->IfObj() ? *json::ParseJSON(text)->IfObj() : json::Obj{}; };
  // Fractions are cut toward zero, so -100.7 becomes -100 and not -101. In groups, only a numeric
  // key whose value is exactly false switches a group off: "-42" stays, while "x" is no id, "-5"
  // is true and "7" holds a string.
  Config c = ConfigFrom("telegram", parse(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": "t",
      "bridges.telegram.owner_id": 12.0, "bridges.telegram.chat_id": -100.7, "bridges.telegram.group_reply": "dm",
      "bridges.telegram.groups": {"-42": false, "x": false, "-5": true, "7": "false"}})"));
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Token, "t");
  EXPECT_EQ(c.OwnerID, 12);
  EXPECT_EQ(c.ChatID, -100);
  EXPECT_EQ(c.GroupReply, "dm");
  ASSERT_TRUE(c.GroupsOff);
  EXPECT_EQ(*c.GroupsOff, std::set<int64_t>{-42});

  // Values of the wrong kind count as unset; a bridge without the group
  // keys has no chat, no group answer mode and no groups off.
  Config wrong = ConfigFrom("bale", parse(R"({"bridges.bale.enabled": "yes", "bridges.bale.token": 5,
      "bridges.bale.owner_id": "12", "bridges.telegram.enabled": true})"));
  // "yes" is not a boolean and so does not enable the bridge, and telegram's own true does not
  // help: ConfigFrom reads just the keys under the name it is given.
  EXPECT_FALSE(wrong.Enabled);
  EXPECT_EQ(wrong.Token, "");
  EXPECT_FALSE(wrong.OwnerID);
  EXPECT_FALSE(wrong.ChatID);
  EXPECT_EQ(wrong.GroupReply, "");
  EXPECT_FALSE(wrong.GroupsOff);
}

TEST_F(ManagerTest, StatusListsMembersInOrderAndTheBridgesOwnOnlyWhenOk) {
  Make();
  // Saved while the manager is not yet running, which shows the setting and the state apart:
  // "enabled" is true at once, "state" stays "disabled" until Run acts on it.
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": ")" + bot_.Token() +
      R"(", "bridges.telegram.owner_id": 777})");
  auto list = m_->List(ctx_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Text(list[0]),
            R"({"name":"telegram","enabled":true,"state":"disabled","error":null,"last_ok":null,"username":null,)"
            R"("owner_id":777,"pairing":null,"token_set":true})");
  EXPECT_EQ(list[1].Val("name").Str(), "bale");
  EXPECT_TRUE(m_->Polling().empty());
  // Kept to show that a later change makes a new list: the pointer must differ afterwards.
  const auto before = m_->HealthList();
  EXPECT_EQ(Text(*before), "[]");

  Start();
  ASSERT_TRUE(WaitState("telegram", "ok"));
  json::Obj s = Status("telegram");
  std::vector<std::string> keys;
  for (const auto& mem : s) keys.push_back(mem.Key);
  // The first nine members belong to the slot and are there in every state. Those from "mode" on
  // come from the bridge itself and are added only while the slot is ok.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "enabled", "state", "error", "last_ok", "username", "owner_id",
                                            "pairing", "token_set", "mode", "group_asks", "can_read_all_group_messages",
                                            "group_chats", "group_ignored"}));
  EXPECT_EQ(s.Val("username").Str(), "orim_test_bot");
  EXPECT_EQ(Text(s.Val("last_ok")), "1000.0");
  // One call in all, though both slots share the fake: bale is off and asks for nothing.
  EXPECT_EQ(bot_.Count("getMe"), 1u);
  EXPECT_EQ(bot_.Count("setMyCommands"), 1u);
  auto polled = m_->Polling();
  ASSERT_EQ(polled.size(), 1u);
  // The bot is named by a fingerprint of its token, so the token itself does not show.
  EXPECT_EQ(Text(polled[0].ToJSON()),
            R"({"name":"telegram","token_fingerprint":")" + HealthFingerprint(bot_.Token()) + R"("})");
  // /health's list is the same, and the same pointer until it changes.
  const auto health = m_->HealthList();
  EXPECT_NE(health, before);
  EXPECT_EQ(Text(*health), "[" + Text(polled[0].ToJSON()) + "]");
  EXPECT_EQ(m_->HealthList(), health);
  EXPECT_FALSE(Status("bale").Has("mode"));
}

TEST_F(ManagerTest, AnEnabledBridgeWithoutATokenSaysSo) {
  Make();
  Set(R"({"bridges.telegram.enabled": true})");
  EXPECT_EQ(Text(Status("telegram").Val("token_set")), "false");
  Start();
  // A missing token ends in the same state as a refused one, but without a single call to the Bot
  // API.
  ASSERT_TRUE(WaitState("telegram", "auth_failed"));
  json::Obj s = Status("telegram");
  EXPECT_EQ(Text(s.Val("enabled")), "true");
  EXPECT_EQ(Text(s.Val("token_set")), "false");
  EXPECT_EQ(Text(s.Val("error")), R"("no bot token")");
  EXPECT_EQ(bot_.Count("getMe"), 0u);
  // Once the token is saved, the status says so and the bridge starts.
  Set(R"({"bridges.telegram.token": ")" + bot_.Token() + R"("})");
  ASSERT_TRUE(WaitState("telegram", "ok"));
  EXPECT_EQ(Text(Status("telegram").Val("token_set")), "true");
  EXPECT_EQ(Text(Status("bale").Val("token_set")), "false");
}

TEST_F(ManagerTest, SafeModeStartsNothing) {
  // Set before Start, so that Run finds it from the beginning.
  Make().SafeMode = true;
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": ")" + bot_.Token() + R"("})");
  Start();
  json::Obj s = Status("telegram");
  // Safe mode leaves the saved setting as it is; only the state and the missing instance show that
  // nothing was started.
  EXPECT_EQ(Text(s.Val("enabled")), "true");
  EXPECT_EQ(s.Val("state").Str(), "disabled");
  EXPECT_EQ(m_->Conn("telegram"), nullptr);
  EXPECT_EQ(bot_.Count("getMe"), 0u);
}

TEST_F(ManagerTest, AFailureNeverShowsTheToken) {
  Script& sc = sc_;
  sc.start = [](const std::string&, int) -> Result<std::string> {
    // The error text contains the saved token, as a failed request could. It must be replaced
    // before the text reaches the status, the bus or the log.
    return MakeBridgeError("network_error", "refused 999:tok-en at the door");
  };
  Make(&sc);
  // Holds the slot after its first failure, so the error is still in the status when it is read.
  sleepLimit_ = 1;
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": "999:tok-en"})");
  // Drops what saving the settings published, so the loop below sees what the run itself sends.
  BridgeEvents();
  Start();
  ASSERT_TRUE(WaitSleeps(1));
  EXPECT_EQ(Text(Status("telegram").Val("error")), R"("refused [redacted] at the door")");
  bool seen = false;
  // Reads the bus directly and not through BridgeEvents, so the full text of each event of any
  // type is searched.
  while (auto ev = sub_->C.TryRecv()) {
    EXPECT_EQ(ev->JSON().find("tok-en"), std::string::npos) << ev->JSON();
    seen = seen || ev->JSON().find("refused [redacted]") != std::string::npos;
  }
  // Without this, an empty queue would pass the loop above without proving anything.
  EXPECT_TRUE(seen);
  EXPECT_TRUE(log_.Has("bridge telegram: network_error: refused [redacted] at the door"));
  for (const auto& l : log_.All()) EXPECT_EQ(l.find("tok-en"), std::string::npos) << l;
}

TEST_F(ManagerTest, UnknownNamesAndBridgesThatAreNotLive) {
  Script& sc = sc_;
  Make(&sc);
  EXPECT_EQ(m_->StatusOf(ctx_, "nosuch").error().What(), "unknown bridge 'nosuch'");
  EXPECT_EQ(m_->Test(ctx_, "nosuch", "").error().What(), "unknown bridge 'nosuch'");
  EXPECT_FALSE(m_->Claim(ctx_, "nosuch", Candidate{1, "a", ""}, 1000));
  EXPECT_EQ(m_->Attempts("nosuch"), 0);
  auto down = m_->Test(ctx_, "telegram", "");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().What(), "telegram is not connected (disabled)");
  // The error has its own type that carries the state, so a caller can tell "not connected" from
  // other failures without reading the text.
  ASSERT_NE(AsNotConnected(down.error()), nullptr);
  EXPECT_EQ(AsNotConnected(down.error())->State, "disabled");
  EXPECT_TRUE(m_->Groups().empty());
}

TEST_F(ManagerTest, TestSendTakesTheLiveGateAndTheDefaultText) {
  Script& sc = sc_;
  auto release = std::make_shared<Signal>();
  // Keeps Start from returning until the test fires the signal, which makes "starting" last as
  // long as the test needs. The lambda shares ownership of the signal.
  sc.start = [release](const std::string&, int) -> Result<std::string> {
    (void)release->Wait(base::Context::Background());
    return std::string("bot");
  };
  Make(&sc);
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": "tok-1"})");
  Start();
  ASSERT_TRUE(WaitState("telegram", "starting"));
  // Having an instance is not enough: sending is refused until the slot is ok.
  EXPECT_EQ(m_->Test(ctx_, "telegram", "hi").error().What(), "telegram is not connected (starting)");
  release->Fire();
  ASSERT_TRUE(WaitState("telegram", "ok"));
  auto r = m_->Test(ctx_, "telegram", "");
  ASSERT_TRUE(r) << r.error().What();
  // The first "test" is the script's own prefix; the rest is the text put in place of the empty
  // one.
  EXPECT_EQ(sc.Log().back(), "test Test message from Orim AI.");
  // The scripted bridge's own "state" does not replace the slot's.
  EXPECT_EQ(StateOf("telegram"), "ok");
  EXPECT_EQ(Status("telegram").Val("mode").Str(), "dm");

  // A caller who gave up gets its own error.
  auto [gone, cancel] = ctx_.WithCancel();
  // Cancelled before the call, while "late" blocks in the bridge until hold fires. Test can
  // therefore return only by noticing that the caller is gone.
  cancel.Cancel();
  auto late = m_->Test(gone, "telegram", "late");
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrCanceled)) << late.error().What();
  sc.hold->Fire();
  // The send goes on after its caller has given up and still completes once it is let go.
  EXPECT_TRUE(sc.WaitLog("test late"));

  // Groups, sends and leaving through the live bridge.
  const auto groups = m_->Groups();
  EXPECT_EQ(Text(json::Value(json::List(groups.begin(), groups.end()))),
            R"([{"bridge":"telegram","id":-100,"title":"Team","type":"supergroup"}])");
  EXPECT_EQ(m_->SendTo(ctx_, "telegram", -100, "hello", {}).value_or(false), true);
  BridgeEvents();
  // The fallback is the opposite of the expected value, so an error fails the check just as a
  // wrong answer would.
  EXPECT_EQ(m_->LeaveGroup(ctx_, "telegram", -5).value_or(true), false);
  // Only a group really left changes the status, so a refused leave publishes no event.
  EXPECT_TRUE(BridgeEvents().empty());
  EXPECT_EQ(m_->LeaveGroup(ctx_, "telegram", -100).value_or(false), true);
  EXPECT_EQ(BridgeEvents(), std::vector<std::string>{"telegram ok"});
}

TEST_F(ManagerTest, FindingAndPostingIntoGroups) {
  Script& sc = sc_;
  Make(&sc);
  GroupService gs{m_.get(), nullptr, nullptr, log_.Func()};
  // A text of spaces without files is refused before any group or bridge is looked at: no bridge
  // is live here, yet the error is not about that.
  EXPECT_EQ(gs.SendToGroup(ctx_, 0, "Team", " \t", {}, std::nullopt).error().What(), "nothing to send");
  EXPECT_EQ(FindGroup(ctx_, *m_, "-5", std::nullopt).error().What(), "unknown group id -5: name the bridge (none connected)");
  // Naming the bridge is enough to accept an unknown id; the send itself then fails because that
  // bridge is not live.
  EXPECT_EQ(gs.SendToGroup(ctx_, 0, "-5", "hi", {}, "telegram").error().What(), "telegram is not connected (disabled)");
  ASSERT_TRUE(TelegramOn());

  struct Case {
    std::string group;
    std::optional<std::string> bridge;
    std::string want;
  };
  // A query is trimmed, loses its leading "@" signs and ignores case, and part of a title is
  // enough, as "ea" in "Team". An id that no bridge has listed is taken as it is, with the id as
  // title, when the bridge is named or only one is live. Bale is not live yet, so a title finds
  // nothing there.
  for (const Case& c : {
           Case{"Team", std::nullopt, R"({"bridge":"telegram","id":-100,"title":"Team","type":"supergroup"})"},
           Case{" @@team ", std::nullopt, R"({"bridge":"telegram","id":-100,"title":"Team","type":"supergroup"})"},
           Case{"ea", std::nullopt, R"({"bridge":"telegram","id":-100,"title":"Team","type":"supergroup"})"},
           Case{"-100", std::nullopt, R"({"bridge":"telegram","id":-100,"title":"Team","type":"supergroup"})"},
           Case{"-5", std::nullopt, R"({"bridge":"telegram","id":-5,"title":"-5","type":"unknown"})"},
           Case{"-5", "bale", R"({"bridge":"bale","id":-5,"title":"-5","type":"unknown"})"},
           Case{"nope", std::nullopt,
                "no group matches 'nope'; known: telegram:Team (-100). Add the bot to the group (or send /start "
                "there) so it learns the group, or pass its numeric id"},
           Case{"Team", "bale",
                "no group matches 'Team'; known: none yet. Add the bot to the group (or send /start there) so it "
                "learns the group, or pass its numeric id"},
       }) {
    auto g = FindGroup(ctx_, *m_, c.group, c.bridge);
    // A found group and an error are compared as the same kind of string, so one table covers
    // both.
    EXPECT_EQ(g ? Text(json::Value(*g)) : g.error().What(), c.want) << c.group;
  }
  auto sent = gs.RulesSender(ctx_, "team", "hello", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().What();
  EXPECT_EQ(Text(json::Value(*sent)), R"({"sent":true,"bridge":"telegram","id":-100,"title":"Team","type":"supergroup"})");
  EXPECT_TRUE(sc.WaitLog("send -100 hello"));

  Set(R"({"bridges.bale.enabled": true, "bridges.bale.token": "tok-b"})");
  ASSERT_TRUE(WaitState("bale", "ok"));
  // With two live bridges an unknown id could belong to either, so the same call that found
  // telegram before is now refused.
  EXPECT_EQ(FindGroup(ctx_, *m_, "-5", std::nullopt).error().What(), "unknown group id -5: name the bridge (telegram, bale)");
  EXPECT_EQ(FindGroup(ctx_, *m_, "team", std::nullopt).error().What(),
            "'team' matches several groups: telegram:Team (-100), bale:Team (-100); use the id or the bridge");
}

// ---- pairing

TEST_F(ManagerTest, PairingByCode) {
  Make();
  auto p = m_->StartPairing("telegram");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Code.size(), 8u);
  for (char c : p->Code) EXPECT_NE(kPairAlphabet.find(c), std::string_view::npos) << p->Code;
  // 300 seconds after the clock's 1000.
  EXPECT_EQ(p->Expires, 1300);
  json::Obj s = Status("telegram");
  EXPECT_EQ(Text(s.Val("pairing")), R"({"expires":1300.0,"candidates":[]})");
  // The code is given out by StartPairing alone; the status tells only that a pairing is open,
  // until when and who has written.
  EXPECT_EQ(Text(json::Value(s)).find(p->Code), std::string::npos);

  std::string lower = p->Code;
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Letter case and surrounding blanks do not count, so a code typed by hand still matches. The
  // slot is off here: pairing does not need a running bridge.
  EXPECT_TRUE(m_->TryPair(ctx_, "telegram", "  " + lower + " \t", 777));
  EXPECT_EQ(Owner("telegram"), 777);
  EXPECT_EQ(BridgeEvents(), (std::vector<std::string>{"telegram disabled started", "telegram disabled paired 777"}));
  EXPECT_TRUE(Status("telegram").Val("pairing").IsNull());
  EXPECT_EQ(Status("telegram").Val("owner_id").Int(), 777);
  EXPECT_TRUE(log_.Has("bridge telegram: paired with 777"));
  // The pairing is gone: the same code pairs no one else.
  EXPECT_FALSE(m_->TryPair(ctx_, "telegram", p->Code, 888));
}

TEST_F(ManagerTest, TheFifthWrongCodeEndsThePairing) {
  Make();
  auto p = m_->StartPairing("telegram");
  ASSERT_TRUE(p);
  BridgeEvents();
  // Four wrong codes leave the pairing open and publish nothing; the limit is the fifth.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(m_->TryPair(ctx_, "telegram", "WRONG", 777));
  EXPECT_FALSE(Status("telegram").Val("pairing").IsNull());
  EXPECT_TRUE(BridgeEvents().empty());
  EXPECT_FALSE(m_->TryPair(ctx_, "telegram", "WRONG", 777));
  EXPECT_EQ(BridgeEvents(), std::vector<std::string>{"telegram disabled invalidated"});
  EXPECT_TRUE(log_.Has("bridge telegram: pairing code invalidated after 5 wrong attempts"));
  // The right code comes too late: the pairing it belonged to is gone.
  EXPECT_FALSE(m_->TryPair(ctx_, "telegram", p->Code, 777));
  // Through the bridge's own check, the sender is told.
  Base b(m_.get(), "telegram");
  EXPECT_EQ(b.Admit(ctx_, 777, "/pair " + p->Code).second, "Invalid or expired pairing code.");
  EXPECT_EQ(Owner("telegram"), 0);
}

TEST_F(ManagerTest, CandidatesAndConfirmation) {
  Make();
  ASSERT_TRUE(m_->StartPairing("telegram"));
  // Dated 2 s before the opening: not during the pairing; 1 s before: yes.
  EXPECT_FALSE(m_->Claim(ctx_, "telegram", Candidate{1, "Early", ""}, 998));
  EXPECT_TRUE(m_->Claim(ctx_, "telegram", Candidate{2, "Ann", "ann"}, 999));
  // A new pairing starts with no candidates; Ann, who wrote during the one before, is not carried
  // over.
  auto old = m_->StartPairing("telegram");
  ASSERT_TRUE(old);
  EXPECT_EQ(Text(Status("telegram").Val("pairing").Val("candidates")), "[]");
  auto p = m_->StartPairing("telegram");
  ASSERT_TRUE(p);
  // The old code must not open the new pairing. Two random codes could be equal by chance, and
  // then the check is skipped, as the old code would rightly match.
  EXPECT_FALSE(old->Code != p->Code && m_->TryPair(ctx_, "telegram", old->Code, 5));
  BridgeEvents();
  // Five candidates fill the list, so the sixth is refused. Someone already on it can still write:
  // the entry for id 3 takes the new name and keeps its place at index 2.
  for (int64_t id = 1; id <= 5; ++id) EXPECT_TRUE(m_->Claim(ctx_, "telegram", Candidate{id, "P", ""}, 1000));
  EXPECT_FALSE(m_->Claim(ctx_, "telegram", Candidate{6, "Sixth", ""}, 1000));
  EXPECT_TRUE(m_->Claim(ctx_, "telegram", Candidate{3, "Renamed", "new"}, 1001));
  // Five new candidates and one changed; the refused sixth published nothing.
  EXPECT_EQ(BridgeEvents().size(), 6u);
  EXPECT_EQ(Text(Status("telegram").Val("pairing").Val("candidates").IfList()->at(2)),
            R"({"id":3,"name":"Renamed","username":"new"})");

  const std::string never = "that account has not messaged the bot during pairing";
  EXPECT_EQ(m_->ConfirmPairing(ctx_, "telegram", 0).error().What(), never);
  EXPECT_EQ(m_->ConfirmPairing(ctx_, "telegram", 6).error().What(), never);
  EXPECT_EQ(m_->ConfirmPairing(ctx_, "nosuch", 3).error().What(), "unknown bridge 'nosuch'");
  ASSERT_TRUE(m_->ConfirmPairing(ctx_, "telegram", 3));
  EXPECT_EQ(Owner("telegram"), 3);
  // Confirming ends the pairing, so even the same account gets the answer for someone who never
  // wrote.
  EXPECT_EQ(m_->ConfirmPairing(ctx_, "telegram", 3).error().What(), never);

  // Expired: the status shows none, nothing is claimed or confirmed.
  ASSERT_TRUE(m_->StartPairing("telegram"));
  EXPECT_TRUE(m_->Claim(ctx_, "telegram", Candidate{9, "Late", ""}, 1000));
  // Exactly the time of expiry: at 1300 the pairing that ends at 1300 is already over.
  clock_.SetUnix(1300);
  EXPECT_TRUE(Status("telegram").Val("pairing").IsNull());
  EXPECT_FALSE(m_->Claim(ctx_, "telegram", Candidate{10, "Later", ""}, 1300));
  EXPECT_EQ(m_->ConfirmPairing(ctx_, "telegram", 9).error().What(), never);

  // Cancelling: once with an event, then silently.
  clock_.SetUnix(2000);
  ASSERT_TRUE(m_->StartPairing("bale"));
  BridgeEvents();
  ASSERT_TRUE(m_->CancelPairing("bale"));
  // Cancelling when nothing is open is a success too, so a caller may repeat it freely.
  ASSERT_TRUE(m_->CancelPairing("bale"));
  EXPECT_EQ(BridgeEvents(), std::vector<std::string>{"bale disabled cancelled"});
}

TEST_F(ManagerTest, ARefusedOwnerWriteFailsTheConfirmation) {
  Make();
  // Makes the database refuse just the row that holds an owner, so the pairing itself works and
  // only its last step, saving, fails.
  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(
      ctx_, "CREATE TRIGGER no_owner BEFORE INSERT ON settings WHEN NEW.key LIKE '%owner_id' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      store::args()));
  ASSERT_TRUE(m_->StartPairing("telegram"));
  ASSERT_TRUE(m_->Claim(ctx_, "telegram", Candidate{4, "A", ""}, 1000));
  EXPECT_EQ(m_->ConfirmPairing(ctx_, "telegram", 4).error().What(), "saving the owner failed");
  // The pairing is used up although nothing was saved. Confirming again is refused, and a new
  // pairing must be started.
  EXPECT_TRUE(Status("telegram").Val("pairing").IsNull());
  EXPECT_EQ(m_->ConfirmPairing(ctx_, "telegram", 4).error().What(),
            "that account has not messaged the bot during pairing");
  bool logged = false;
  // Compared by its beginning, as the rest is the store's own error text.
  for (const auto& l : log_.All()) logged = logged || l.starts_with("bridge telegram: pairing failed to save the owner: ");
  EXPECT_TRUE(logged);
}

// An update as the Bot API sends it for a private chat, where the chat's id is the sender's. The
// date equals the fixture clock's start, so the message falls within a pairing opened then.
json::Obj Private(int64_t from, std::string text) {
  return json::Obj{{"message", json::Obj{{"message_id", 1},
                                         {"date", 1000},
                                         {"chat", json::Obj{{"id", from}, {"type", "private"}}},
                                         {"from", json::Obj{{"id", from}, {"is_bot", false}, {"first_name", "O"}}},
                                         {"text", std::move(text)}}}};
}

TEST_F(ManagerTest, APairedOwnerIsServedWithoutARestart) {
  Make();
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": ")" + bot_.Token() + R"("})");
  Start();
  ASSERT_TRUE(WaitState("telegram", "ok"));
  auto p = m_->StartPairing("telegram");
  ASSERT_TRUE(p);
  bot_.Inject(Private(777, "/pair " + p->Code));
  // The reply is the sign that the code has gone all the way through the running bridge; only then
  // is the owner read from the settings.
  ASSERT_TRUE(bot_.WaitFor([](const std::vector<fakes::BotCall>& calls) {
    for (const auto& c : calls) {
      if (c.Method == "sendMessage" && c.Param("text") == "\u2705 Paired. This account now owns the bot.") return true;
    }
    return false;
  }));
  EXPECT_EQ(Owner("telegram"), 777);
  // The settings event hands the owner to the running bridge.
  (void)fakes::WaitFor([&] { return m_->Conn("telegram")->base().OwnerID() == 777; }, std::chrono::seconds(30),
                       "the owner at the bridge");
  bot_.Inject(Private(777, "hello"));
  ASSERT_TRUE(core_.WaitChat("hello"));
  // Still one getMe and one attempt: the new owner reached the instance that was already running.
  EXPECT_EQ(bot_.Count("getMe"), 1u);
  EXPECT_EQ(m_->Attempts("telegram"), 1);
}

// ---- supervision

TEST_F(ManagerTest, ARefusedTokenIsTriedOnceUntilItsSettingsChange) {
  Make();
  // Answers every getMe with 401 until it is cleared, so a second attempt would show up in the
  // count.
  bot_.Always("getMe", BotReply::Refuse(401, "Unauthorized"));
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": ")" + bot_.Token() + R"("})");
  Start();
  ASSERT_TRUE(WaitState("telegram", "auth_failed"));
  EXPECT_EQ(bot_.Count("getMe"), 1u);
  EXPECT_EQ(m_->Attempts("telegram"), 1);
  // No wait was asked for: a refused token is not retried on a timer, since trying it again cannot
  // help.
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_TRUE(m_->Polling().empty());
  EXPECT_EQ(Text(Status("telegram").Val("error")).find(bot_.Token()), std::string::npos);

  // A change of its settings restarts it, even of a live field: the bridge
  // is not running.
  bot_.Clear("getMe");
  Set(R"({"bridges.telegram.owner_id": 5})");
  ASSERT_TRUE(WaitState("telegram", "ok"));
  EXPECT_EQ(bot_.Count("getMe"), 2u);
}

TEST_F(ManagerTest, DelaysDoubleToTheCapAndStartOverAfterAStart) {
  Script& sc = sc_;
  sc.start = [](const std::string&, int n) -> Result<std::string> {
    // Attempts 1 to 4 fail, the 5th starts and then fails in Run, and from the 6th on they fail
    // again.
    if (n <= 4 || n >= 6) return MakeBridgeError("network_error", "down");
    return std::string("bot");
  };
  std::atomic<int>& runs = count_;
  sc.run = [this](const base::Context&) -> Result<void> {
    ++count_;
    return MakeBridgeError("conflict", "another poller");
  };
  Make(&sc);
  m_->Backoff = std::chrono::milliseconds(1000);
  m_->MaxBackoff = std::chrono::milliseconds(4000);
  // Holds the seventh wait, so the count of attempts and the state stay put while they are
  // checked.
  sleepLimit_ = 7;
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": "tok-1"})");
  Start();
  ASSERT_TRUE(WaitSleeps(7));
  // The delay doubles from 1000 and stops at 4000, where the fourth would be 8000. Attempt 5
  // starts, so the wait after its Run fails is 1000 again, and attempts 6 and 7 double from there.
  EXPECT_EQ(Sleeps(), (std::vector<int64_t>{1000, 2000, 4000, 4000, 1000, 2000, 4000}));
  EXPECT_EQ(runs.load(), 1);
  // The state is that of the last attempt; the conflict from attempt 5 has been replaced.
  EXPECT_EQ(StateOf("telegram"), "network_error");
  EXPECT_EQ(m_->Attempts("telegram"), 7);
}

TEST_F(ManagerTest, LiveFieldsReachARunningBridgeOtherwiseTheSlotRestarts) {
  Script& sc = sc_;
  Make(&sc);
  ASSERT_TRUE(TelegramOn());
  // The start's own event may come a moment after its state: taken first.
  ASSERT_TRUE(WaitEvent("telegram ok"));
  BridgeEvents();
  Set(R"({"bridges.telegram.owner_id": 12})");
  ASSERT_TRUE(sc.WaitLog("live telegram 12"));
  ASSERT_TRUE(WaitEvent("telegram ok"));
  EXPECT_EQ(BridgeEvents(), std::vector<std::string>{"telegram ok"});
  // Still the first instance: the owner was handed to it without a restart.
  EXPECT_EQ(sc.Makes("telegram"), 1);

  // A token change restarts it.
  Set(R"({"bridges.telegram.token": "tok-2"})");
  ASSERT_TRUE(sc.WaitLog("stop telegram"));
  (void)fakes::WaitFor([&] { return sc.Makes("telegram") >= 2; }, std::chrono::seconds(30), "the second start");
  EXPECT_EQ(sc.Makes("telegram"), 2);
  // The new instance gets no live call; the owner is already among the settings it starts with.
  EXPECT_EQ(sc.Count("live telegram 12"), 1);
}

TEST_F(ManagerTest, AnOwnerChangeWhileDownRestarts) {
  Script& sc = sc_;
  sc.start = [](const std::string&, int n) -> Result<std::string> {
    if (n == 1) return MakeBridgeError("network_error", "down");
    return std::string("bot");
  };
  Make(&sc);
  // The first wait never ends by itself, so the second attempt can come only from the change of
  // settings.
  sleepLimit_ = 1;
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": "tok-1"})");
  Start();
  ASSERT_TRUE(WaitSleeps(1));
  EXPECT_EQ(StateOf("telegram"), "network_error");
  Set(R"({"bridges.telegram.owner_id": 12})");
  ASSERT_TRUE(WaitState("telegram", "ok"));
  EXPECT_EQ(sc.Makes("telegram"), 2);
  for (const auto& l : sc.Log()) EXPECT_FALSE(l.starts_with("live ")) << l;
}

TEST_F(ManagerTest, AProxyChangeRestartsEverySlotInOrder) {
  Script& sc = sc_;
  Make(&sc);
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": "tok-1",
          "bridges.bale.enabled": true, "bridges.bale.token": "tok-b"})");
  Start();
  ASSERT_TRUE(WaitState("telegram", "ok"));
  ASSERT_TRUE(WaitState("bale", "ok"));
  Set(R"({"network.proxy": "http://127.0.0.1:9"})");
  // Bale is the last to stop, so its line means that the log holds both stops of this round.
  ASSERT_TRUE(sc.WaitLog("stop bale"));
  std::vector<std::string> stops;
  for (const auto& l : sc.Log()) {
    if (l.starts_with("stop ")) stops.push_back(l);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"stop telegram", "stop bale"}));
  ASSERT_TRUE(WaitState("bale", "ok"));

  // Turning one off drains and stops it with one event; a slot that is
  // off already stays silent at the next proxy change.
  BridgeEvents();
  Set(R"({"bridges.bale.enabled": false})");
  ASSERT_TRUE(WaitEvent("bale disabled"));
  ASSERT_TRUE(WaitState("telegram", "ok"));
  auto evs = BridgeEvents();
  // Taken over all events kept since the setting was saved, so a second event for the same stop
  // would be found.
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "bale disabled"), 1);
  EXPECT_EQ(m_->Conn("bale"), nullptr);
  // Telegram has stopped before in this test, so the next stop is recognised by a higher count,
  // not by the line itself.
  const int stopped = sc.Count("stop telegram");
  Set(R"({"network.proxy": ""})");
  ASSERT_TRUE(sc.WaitCount("stop telegram", stopped + 1));
  ASSERT_TRUE(WaitState("telegram", "ok"));
  for (const auto& e : BridgeEvents()) EXPECT_FALSE(e.starts_with("bale")) << e;
}

TEST_F(ManagerTest, ABotPolledElsewhereIsAConflict) {
  Script& sc = sc_;
  Make(&sc);
  sleepLimit_ = 1;
  auto where = std::make_shared<std::string>();
  // Returns bots and an error together: a failed check of one place is logged, while the bots that
  // were found still count.
  m_->Elsewhere = [where](const base::Context&) -> std::pair<std::vector<Polled>, std::optional<Error>> {
    // The same token under another name and the same name with another token are no conflict. Only
    // the entry added below matches in both. The second attempt shows it: its message gives that
    // entry's address, though the bale entry comes first.
    std::vector<Polled> bots{{"bale", HealthFingerprint("tok-1"), ""}, {"telegram", HealthFingerprint("other"), ""}};
    bots.push_back(Polled{"telegram", HealthFingerprint("tok-1"), *where});
    return {bots, Errorf("http://127.0.0.1:1: /health: not ok")};
  };
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.token": "tok-1"})");
  Start();
  ASSERT_TRUE(WaitSleeps(1));
  EXPECT_EQ(Text(Status("telegram").Val("error")),
            R"("not started: another Orim AI on this computer already uses this bot. A bot can only be connected )"
            R"(to one agent; use a different bot token here, or turn the bridge off there.")");
  EXPECT_EQ(StateOf("telegram"), "conflict");
  EXPECT_TRUE(m_->Polling().empty());
  // The check comes before the factory, so no bridge is made for a bot in use elsewhere.
  EXPECT_EQ(sc.Makes("telegram"), 0);
  EXPECT_TRUE(log_.Has("bridge telegram: cannot check the other agent on this computer: "
                       "http://127.0.0.1:1: /health: not ok"));
  *where = "127.0.0.1:8790";
  // The slot is held in its wait by the limit of 1; the restart ends that wait and makes a new
  // attempt, which reads the changed address.
  ASSERT_TRUE(m_->Restart("telegram"));
  ASSERT_TRUE(WaitSleeps(2));
  EXPECT_TRUE(Status("telegram").Val("error").Str().starts_with(
      "not started: the Orim AI service on this computer (127.0.0.1:8790) already uses this bot."));
}

TEST_F(ManagerTest, OnlyOtherEventsReachTheBridgeInBusOrder) {
  Script& sc = sc_;
  Make(&sc);
  ASSERT_TRUE(TelegramOn());
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "bridge"}}));
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "settings"}}));
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "message"}}));
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "task"}}));
  // The task event was published last, so once it has arrived, any earlier one that was going to
  // the bridge has arrived too.
  ASSERT_TRUE(sc.WaitLog("event task"));
  std::vector<std::string> events;
  for (const auto& l : sc.Log()) {
    if (l.starts_with("event ")) events.push_back(l);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"event message", "event task"}));
}

// The events pump hands each event to the bridge it holds; a stop waits
// for it to return before the bridge stops, so an event it took as the stop
// began never reaches a bridge that is stopping or gone.
TEST_F(ManagerTest, AStopWaitsForTheEventsPumpBeforeTheBridgeStops) {
  Script& sc = sc_;
  // Lets the hook block once. The exchange clears it in the same step, so later reaches for the
  // record, such as those of the stop itself, pass freely.
  std::atomic<bool> armed{false};
  auto inPump = std::make_shared<Signal>();
  auto letGo = std::make_shared<Signal>();
  sc.onBase = [&] {
    if (!armed.exchange(false)) return;
    inPump->Fire();
    (void)letGo->Wait(base::Context::Background());
    // Noted before the pump gets the record, so its place in the log against "stop telegram" tells
    // which came first.
    sc.Note("pump let go");
  };
  Make(&sc);
  ASSERT_TRUE(TelegramOn());
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "message"}}));
  // Waiting for a first event makes sure that the pump is running and that the reaches of the
  // start are over before the hook is armed.
  ASSERT_TRUE(sc.WaitLog("event message"));
  // Only the pump reaches for the bridge now: the next event holds it at
  // the hand-over.
  armed = true;
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "task"}}));
  ASSERT_TRUE(inPump->Wait(base::Context::Background(), base::Clock::now() + fakes::Scaled(std::chrono::seconds(30))));
  base::TaskGroup stopping;
  // On its own thread, because Shutdown must block until the pump is let go, and it is this test
  // that lets it go.
  ASSERT_TRUE(stopping.Go("shutdown", [&](const base::Context&) { m_->Shutdown(); }));
  // A stop that did not wait would reach the bridge's Stop at once.
  EXPECT_FALSE(fakes::Poll([&] { return sc.Count("stop telegram") > 0; }, std::chrono::milliseconds(500)));
  letGo->Fire();
  stopping.Join();
  const auto log = sc.Log();
  const auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  EXPECT_LT(at("pump let go"), at("stop telegram"));
  // A line that is missing gets the position log.size(), which would satisfy the comparison above;
  // this makes sure the stop was really noted.
  EXPECT_LT(at("stop telegram"), static_cast<std::ptrdiff_t>(log.size()));
}

TEST_F(ManagerTest, ShutdownKeepsStatesAndLeavesNoInstance) {
  Script& sc = sc_;
  Make(&sc);
  ASSERT_TRUE(TelegramOn());
  m_->Shutdown();
  // A shutdown is no change of state: each slot keeps the last one it had, even though its
  // instance is gone.
  EXPECT_EQ(StateOf("telegram"), "ok");
  EXPECT_EQ(StateOf("bale"), "disabled");
  EXPECT_EQ(m_->Conn("telegram"), nullptr);
  EXPECT_TRUE(sc.WaitLog("stop telegram"));
}

// A stop, whether of the process or for a restart, ends a running task's
// typing loop at once: it neither waits for the loop like tracked work nor
// lets it go on while other work drains. The loop repeats well within the
// drain time here, so a stop that waited for it would see it send again.
TEST_F(ManagerTest, AStopEndsTheTypingLoopsAtOnce) {
  Make(nullptr, {{"telegram",
                  [](Manager& m, const std::string& name) -> std::shared_ptr<Bridge> {
                    std::shared_ptr<Telegram> t = NewTelegram(&m, name);
                    // Four turns of the loop fit into the drain time of 8 seconds set below.
                    t->TypingEvery = std::chrono::seconds(2);
                    return t;
                  }},
                 {"bale", [](Manager& m, const std::string& name) -> std::shared_ptr<Bridge> {
                    return NewBale(&m, name);
                  }}});
  m_->Drain = std::chrono::seconds(8);
  Set(R"({"bridges.telegram.enabled": true, "bridges.telegram.owner_id": 7, "bridges.telegram.token": ")" +
      bot_.Token() + R"("})");
  Start();
  // The nth instance polls (and so takes events): its getMe is followed by
  // a getUpdates.
  int instance = 0;
  // Brings the current instance to the point where its typing loop has just sent once. It counts
  // instances itself, so it must be called exactly once for each.
  auto running = [&] {
    ++instance;
    ASSERT_TRUE(bot_.WaitFor([&](const std::vector<fakes::BotCall>& log) {
      int me = 0;
      for (const auto& call : log) {
        // For the second instance, for example, the getUpdates calls after the first getMe are
        // passed over, and only one after the second getMe counts.
        me += call.Method == "getMe" ? 1 : 0;
        if (me == instance && call.Method == "getUpdates") return true;
      }
      return false;
    }));
    // The count runs over the whole test, so the new instance's first action is told from earlier
    // ones by comparing with this.
    const size_t before = bot_.Count("sendChatAction");
    ASSERT_TRUE(st_->Bus.Publish(
        json::Obj{{"type", "task"}, {"task", json::Obj{{"id", 20}, {"kind", "task"}, {"status", "running"}}}}));
    ASSERT_TRUE(bot_.WaitCount("sendChatAction", before + 1));
  };
  struct Case {
    std::string stop;
    std::function<void()> run;
  };
  // The restart comes first, as it leaves a new instance for the second case; after the shutdown
  // there is none.
  for (const Case& c : {Case{"restart", [&] { ASSERT_TRUE(m_->Restart("telegram")); }},
                        Case{"shutdown", [&] { m_->Shutdown(); }}}) {
    running();
    // The loop now waits for its next turn; the stop comes first.
    const size_t shown = bot_.Count("sendChatAction");
    c.run();
    EXPECT_EQ(bot_.Count("sendChatAction"), shown) << c.stop;
  }
  EXPECT_EQ(m_->Conn("telegram"), nullptr);
}

TEST(SleepCtx, ZeroAndEndedContexts) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  EXPECT_TRUE(sleepCtx(ctx, std::chrono::milliseconds(0)));
  EXPECT_TRUE(sleepCtx(ctx, std::chrono::milliseconds(1)));
  cancel.Cancel();
  // An ended context wins even when there is nothing to wait for, so the result is false and the
  // caller stops.
  EXPECT_FALSE(sleepCtx(ctx, std::chrono::milliseconds(0)));
  // Returns at once instead of after the hour, or the test would hang here.
  EXPECT_FALSE(sleepCtx(ctx, std::chrono::hours(1)));
}

}  // namespace
}  // namespace orim::bridges
