#include <gtest/gtest.h>

#include <date/tz.h>

#include <condition_variable>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fake_api.h"
#include "fakes/clocks.h"
#include "registry/registry.h"
#include "rules/service.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::rules {
namespace {

using testing::FakeAPI;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.DataDir = dir_.File("data");
    cfg_.KeyFile = dir_.File("data/secret.key");
    cfg_.Wiki = dir_.File("ws");
    cfg_.RulesState = dir_.File("data/rules-state.json");
    auto st = store::Store::Open(ctx_, cfg_.DataDir + "/orim-agent.db");
    ASSERT_TRUE(st) << st.error().What();
    st_ = std::move(*st);
    reg_ = registry::New(cfg_, st_.get());
    rules_ = dir_.File("rules.json");
    Set("rules.path", rules_);
    Wire(svc_);
  }
  // Points a service at the fixture's settings, rule engine API and log.
  void Wire(Service& svc) {
    svc.Cfg = cfg_;
    svc.Reg = reg_.get();
    svc.API = &api_;
    svc.Logf = [this](std::string_view line) {
      std::lock_guard l(mu_);
      log_.emplace_back(line);
      cv_.notify_all();
    };
  }
  void Set(const std::string& key, const std::string& value) {
    auto up = reg_->Update(ctx_, json::Obj{{key, value}});
    ASSERT_TRUE(up) << up.error().What();
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  // Waits until a logged line starts with the prefix.
  bool WaitLog(const std::string& prefix) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      for (const auto& s : log_) {
        if (s.starts_with(prefix)) return true;
      }
      return false;
    });
  }

  store::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<registry::Registry> reg_;
  std::string rules_;
  FakeAPI api_;
  Service svc_;
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
};

TEST_F(ServiceTest, SafeModeFiresNothing) {
  Write(rules_, R"([{"id": "r", "kind": "event", "prompt": "p"}])");
  svc_.Cfg.SafeMode = true;
  svc_.Run(ctx_);  // returns at once
  auto f = svc_.RunNow(ctx_, "r");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ToJSON(), json::Value(json::Obj{{"fired", false}, {"reason", "safe mode"}}));
  auto none = svc_.RunNow(ctx_, "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoSuchRule));
  EXPECT_TRUE(api_.created.empty());
}

TEST_F(ServiceTest, EnginePerPathAndLiveZone) {
  auto e1 = svc_.Engine(ctx_);
  EXPECT_EQ(svc_.Engine(ctx_), e1);
  EXPECT_EQ(e1->Zone(), nullptr);
  Set("owner.timezone", "Asia/Tehran");
  EXPECT_EQ(svc_.Engine(ctx_), e1);
  EXPECT_EQ(e1->Zone(), date::locate_zone("Asia/Tehran"));
  EXPECT_EQ(registry::ZoneNamed("Not/AZone"), nullptr);
  EXPECT_EQ(registry::ZoneNamed(""), nullptr);
  std::string other = dir_.File("other.json");
  Set("rules.path", other);
  auto e2 = svc_.Engine(ctx_);
  EXPECT_NE(e2, e1);
  EXPECT_EQ(e2->Path, other);
  EXPECT_EQ(e2->StatePath, cfg_.RulesState);
}

TEST_F(ServiceTest, PanickingTickIsLoggedAndTheLoopsRun) {
  Write(rules_, R"([{"id": "e", "kind": "event", "on": "inbox", "prompt": "p"}])");
  fakes::ManualClocks boom;
  boom.OnRead([] { throw std::runtime_error("boom"); });
  Service svc(&boom);
  Wire(svc);
  bus::Bus bus;
  svc.Bus = &bus;
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread loop([&, c = ctx] { svc.Run(c); });
  EXPECT_TRUE(WaitLog("rules tick failed: boom"));
  // Events still reach the engine, where the clock throws too.
  ASSERT_TRUE(bus.Publish(json::Obj{{"type", "inbox"}, {"id", 1}}));
  EXPECT_TRUE(WaitLog("rule event failed: boom"));
  cancel.Cancel();
  loop.join();
  EXPECT_TRUE(WaitLog("loaded 1 rules from " + rules_));
}

TEST_F(ServiceTest, EventsFireRules) {
  Write(rules_, R"([{"id": "e", "kind": "event", "on": "inbox", "prompt": "p"}])");
  bus::Bus bus;
  svc_.Bus = &bus;
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread loop([&, c = ctx] { svc_.Run(c); });
  ASSERT_TRUE(WaitLog("loaded 1 rules"));
  ASSERT_TRUE(bus.Publish(json::Obj{{"type", "inbox"}, {"id", 1}}));
  EXPECT_TRUE(WaitLog("rule e -> task 100"));
  cancel.Cancel();
  loop.join();
}

// The loop's subscription follows the rules as they are reloaded: an event
// rule added later gets its events, one that listens for every type gets
// every type, and without event rules nothing fires.
TEST_F(ServiceTest, EventRulesAddedLaterGetTheirEvents) {
  Write(rules_, "[]");
  bus::Bus bus;
  svc_.Bus = &bus;
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread loop([&, c = ctx] { svc_.Run(c); });
  // The loop ends however the test does.
  struct Ends {
    base::Canceller& cancel;
    std::thread& loop;
    ~Ends() {
      cancel.Cancel();
      loop.join();
    }
  } ends{cancel, loop};
  ASSERT_TRUE(WaitLog("loaded 0 rules"));
  struct Step {
    const char* rules;  // the file, reloaded as the rules' routes do
    const char* type;   // an event published after the reload
    bool fired;
  };
  const std::vector<Step> steps = {
      {R"([{"id": "m", "kind": "event", "on": "marker", "prompt": "m"}])", "inbox", false},
      {R"([{"id": "m", "kind": "event", "on": "marker", "prompt": "m"},
           {"id": "i", "kind": "event", "on": "inbox", "prompt": "i"}])",
       "inbox", true},
      {R"([{"id": "m", "kind": "event", "on": "marker", "prompt": "m"},
           {"id": "any", "kind": "event", "prompt": "any"}])",
       "custom", true},
  };
  // Lines logged so far that start with the prefix (mu_ held).
  auto count = [&](std::string_view prefix) {
    int n = 0;
    for (const auto& line : log_) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  };
  int loads = 1;  // "loaded 0 rules"
  int marks = 0;
  for (const auto& st : steps) {
    Write(rules_, st.rules);
    // Read by this reload or by the tick loop's if that came first; the
    // line is logged once the rules are in effect.
    (void)svc_.Engine(ctx_)->Reload(ctx_);
    ++loads;
    size_t before = 0;
    {
      std::unique_lock l(mu_);
      ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return count("loaded ") >= loads; }))
          << st.rules;
      before = log_.size();
    }
    ASSERT_TRUE(bus.Publish(json::Obj{{"type", st.type}, {"id", 1}}));
    ASSERT_TRUE(bus.Publish(json::Obj{{"type", "marker"}, {"id", 2}}));
    // The marker's rule fires after the event was seen.
    ++marks;
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return count("rule m -> task") >= marks; }));
    bool fired = false;
    for (size_t k = before; k < log_.size(); ++k) {
      if (log_[k].starts_with("rule i -> task") || log_[k].starts_with("rule any -> task")) fired = true;
    }
    EXPECT_EQ(fired, st.fired) << st.rules;
  }
}

TEST(DecodeEvent, Forms) {
  EXPECT_EQ(*DecodeEvent("task", ""), json::Value(json::Obj{{"type", "task"}}));
  EXPECT_EQ(*DecodeEvent("task", R"({"type":"task","n":1.50})"),
            json::Value(json::Obj{{"type", "task"}, {"n", json::Number{"1.50"}}}));
  EXPECT_FALSE(DecodeEvent("task", "{"));
}

}  // namespace
}  // namespace orim::rules
