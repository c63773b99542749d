/*
 * Checks the status report, the calls that apply settings, run the doctor hook and read usage, and
 * the refresh of the gateway's feature list. StatusTest hands Status pointers to the fixture's own
 * store, registry and clock along with a runner, so what a test changes there shows up in the next
 * report. Runs are mostly faked as bare records, which must be taken out again before their runner
 * shuts down. FeaturesTest replaces the gateway and the persona writer with callbacks that count,
 * so a refresh that should change nothing is seen by counters that stay put.
 */
#include "core/status.h"
#include "core/usage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/ticker.h"
#include "fakes/clocks.h"
#include "fakes/ticker.h"
#include "buildinfo/buildinfo.h"
#include "fakes/waitfor.h"
#include "runner/features.h"
#include "runner/runner_fixture.h"

namespace orim::core {
namespace {

using runner::RunnerAccess;
using runner::testing::RunnerPtr;

// Goes through a duration of double so that fractions of a second are accepted. The cast then cuts
// to the clock's own tick.
kelmoauth::Time At(double secs) {
  return kelmoauth::Time(std::chrono::duration_cast<kelmoauth::Time::duration>(std::chrono::duration<double>(secs)));
}

// Takes the result without checking it, so use it just for values that are known to marshal.
std::string JSON(const json::Value& v) { return *json::Marshal(v); }

// Adds to the runner fixture a fixed clock, a sign-in state and a shortcut for fake run records.
class StatusTest : public runner::testing::RunnerTest {
 protected:
  // Midnight UTC. The pause times and the usage test below are offsets from this value.
  fakes::ManualClocks clocks_{At(1767225600)};
  // The sources hold plain pointers into the fixture, so they must not outlive it. The runner may
  // be null, which is how the test without one uses this.
  StatusSources Sources(runner::Runner* r) {
    StatusSources s;
    s.Store = st_.get();
    s.Reg = reg_.get();
    s.Runner = r;
    s.Login = &login_;
    s.Clocks = &clocks_;
    return s;
  }
  // A run record with no process behind it.
  void AddProc(runner::Runner& r, int64_t task, const std::string& kind, std::optional<int64_t> agent,
               bool settled = false) {
    // The record goes into the runner's table through the access class, past the normal start, so
    // no engine is launched.
    auto p = std::make_shared<runner::Proc>();
    p->TaskID = task;
    p->Kind = kind;
    p->AgentID = agent;
    p->settled = settled;
    RunnerAccess::addProc(r, p);
  }
  // Polls a condition for up to 20 seconds, scaled by the test's time factor. Each round waits at
  // most 50 ms for a message on the subscription, so news can end the wait early and a change that
  // sends none is still noticed.
  bool WaitFor(const std::function<bool()>& cond) {
    const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
    while (base::Clock::now() < until) {
      if (cond()) return true;
      (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(50));
    }
    // One last look, for a condition that came true during the final wait.
    return cond();
  }
  EngineLogin login_;
};

TEST_F(StatusTest, TheSeventeenKeys) {
  auto r = NewRunner();
  auto s = Status(ctx_, Sources(r.get()));
  ASSERT_TRUE(s) << s.error().What();
  std::vector<std::string> keys;
  for (const auto& m : *s) keys.push_back(m.Key);
  // Compared as a list, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "dev_mode", "running", "chat_running", "agents_running",
                                            "queued", "waiting", "open_questions", "paused_until", "rate_limited",
                                            "blocked", "limit", "settings", "tz", "claude", "paths",
                                            "root_guard"}));
  EXPECT_EQ(s->Val("version").Str(), buildinfo::Version());
  // A float even when nothing is paused, so "0.0" and not "0".
  EXPECT_EQ(JSON(s->Val("paused_until")), "0.0");
  EXPECT_EQ(JSON(s->Val("agents_running")), "[]");
  EXPECT_EQ(JSON(s->Val("rate_limited")), "false");
  EXPECT_EQ(JSON(s->Val("blocked")), "null");
  EXPECT_EQ(JSON(s->Val("limit")), "null");
  EXPECT_EQ(JSON(s->Val("settings")), R"({"max_tasks":3,"night":"00:00-08:00","killed":false})");
  EXPECT_EQ(JSON(s->Val("tz")), R"("UTC")");
  ASSERT_TRUE(s->Val("paths").IsObj());
  EXPECT_TRUE(s->Val("paths").Get("wiki") != nullptr);
  EXPECT_TRUE(s->Val("paths").Get("rules") != nullptr);
  const json::Value& claude = s->Val("claude");
  EXPECT_EQ(claude.Val("bin").Str(), claude_);
  EXPECT_EQ(JSON(claude.Val("found")), "true");
  EXPECT_EQ(JSON(claude.Val("auth")), R"("account")");
  EXPECT_EQ(JSON(claude.Val("signin_needed")), "false");
}

// Every run kind is mixed with settled and main-agent records, so that each number in the report
// has something it must leave out.
TEST_F(StatusTest, RunsQuestionsAndCounts) {
  auto r = NewRunner();
  const int64_t queued1 = AddTask("task", "a");
  AddTask("task", "b");
  const int64_t waiting = AddTask("task", "c");
  AddTask("chat", "not counted");
  // Leaves two queued tasks, "a" and "b". The chat is queued as well, but the count takes no
  // chats.
  ASSERT_TRUE(st_->UpdateTask(ctx_, waiting, {{"status", store::Arg("waiting")}}));
  auto q1 = st_->AddQuestion(ctx_, queued1, "question", "one?", nullptr, nullptr);
  auto q2 = st_->AddQuestion(ctx_, queued1, "question", "two?", nullptr, nullptr);
  ASSERT_TRUE(q1 && q2);
  // One of the two questions is answered, so a single one stays open.
  ASSERT_TRUE(st_->CloseQuestion(ctx_, q2->ID, std::string("yes"), ""));

  AddProc(*r, 101, "chat", std::nullopt);  // the main chat
  AddProc(*r, 102, "chat", 7);
  AddProc(*r, 103, "chat", 3);
  AddProc(*r, 104, "chat", 9, /*settled=*/true);
  AddProc(*r, 105, "task", std::nullopt);
  AddProc(*r, 106, "task", 7, /*settled=*/true);
  AddProc(*r, 107, "chat", 0);  // agent 0 is the main agent
  // 90.5 seconds past the fixture's clock. Since the pause lies ahead, rate_limited is true.
  r->SetPausedUntil(1767225600 + 90.5);
  auto s = Status(ctx_, Sources(r.get()));
  ASSERT_TRUE(s) << s.error().What();
  // Just run 105 counts: 106 is settled, and chats are reported in their own fields.
  EXPECT_EQ(JSON(s->Val("running")), "1");
  EXPECT_EQ(JSON(s->Val("chat_running")), "true");
  // Sorted by id, though 7 was added before 3. Agent 9 is left out because its run is settled, and
  // the main agent shows up in chat_running instead.
  EXPECT_EQ(JSON(s->Val("agents_running")), "[3,7]");
  EXPECT_EQ(JSON(s->Val("queued")), "2");
  EXPECT_EQ(JSON(s->Val("waiting")), "1");
  EXPECT_EQ(JSON(s->Val("open_questions")), "1");
  EXPECT_EQ(JSON(s->Val("paused_until")), "1767225690.5");
  EXPECT_EQ(JSON(s->Val("rate_limited")), "true");
  // Unlike the report, Health counts all seven records, the settled ones included.
  EXPECT_EQ(Health(r.get()), (std::pair<size_t, double>{7, 1767225690.5}));

  // Only the main chat and settled runs: no agents, nothing running.
  auto r2 = NewRunner();
  AddProc(*r2, 201, "chat", std::nullopt, /*settled=*/true);
  AddProc(*r2, 202, "task", std::nullopt, /*settled=*/true);
  // A pause that ended one second ago is no longer a limit.
  r2->SetPausedUntil(1767225600 - 1);
  s = Status(ctx_, Sources(r2.get()));
  ASSERT_TRUE(s);
  EXPECT_EQ(JSON(s->Val("running")), "0");
  EXPECT_EQ(JSON(s->Val("chat_running")), "false");
  EXPECT_EQ(JSON(s->Val("rate_limited")), "false");

  // The records have no process behind them: take them out before the
  // runners shut down.
  for (int64_t id : {101, 102, 103, 104, 105, 106, 107}) r->AddRun(runner::RunInfo{id, "", std::nullopt, false, false}).second();
  // AddRun under a known id gives back a pair, and calling its second half takes that record out.
  for (int64_t id : {201, 202}) r2->AddRun(runner::RunInfo{id, "", std::nullopt, false, false}).second();
}

TEST_F(StatusTest, RootGuardAndBlockedReason) {
  auto r = NewRunner();
  // Signed out: the blocked reason is the missing sign-in.
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"kelmo.refresh_token", ""}}));
  auto src = Sources(r.get());
  // The report and the runner each have their own root check, so both are set to keep them in
  // agreement.
  src.Root = [] { return true; };
  r->Root = [] { return true; };
  auto s = Status(ctx_, src);
  ASSERT_TRUE(s) << s.error().What();
  // The sandbox value is the string "1" under root and null otherwise, not a boolean.
  EXPECT_EQ(JSON(s->Val("root_guard")), R"({"root":true,"is_sandbox":"1"})");
  EXPECT_EQ(s->Val("blocked").Str(),
            "Sign in with your Orim account to start tasks (Settings \u203a Orim account).");
  EXPECT_EQ(JSON(s->Val("claude").Val("signin_needed")), "true");
  EXPECT_EQ(JSON(s->Val("claude").Val("auth")), R"("none")");

  login_.Forget();
  src.Root = [] { return false; };
  r->Root = nullptr;
  s = Status(ctx_, src);
  ASSERT_TRUE(s);
  EXPECT_EQ(JSON(s->Val("root_guard")), R"({"root":false,"is_sandbox":null})");

  // By default: the effective uid.
  src.Root = nullptr;
  s = Status(ctx_, src);
  ASSERT_TRUE(s);
  // Compared with the real user id, so the test passes whether or not it is run as root.
  EXPECT_EQ(s->Val("root_guard").Val("root").Bool(), ::geteuid() == 0);
}

// A missing runner is a normal state for all three calls: Health gives zeros, ApplySettings
// succeeds even when the kill switch goes on, and Status fills the runner's fields with their idle
// values.
TEST_F(StatusTest, WithoutARunner) {
  EXPECT_EQ(Health(nullptr), (std::pair<size_t, double>{0, 0.0}));
  EXPECT_TRUE(ApplySettings(ctx_, nullptr, json::Obj{{"killed", false}}, json::Obj{{"killed", true}}));
  auto s = Status(ctx_, Sources(nullptr));
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(JSON(s->Val("running")), "0");
  EXPECT_EQ(JSON(s->Val("paused_until")), "0.0");
  EXPECT_EQ(JSON(s->Val("blocked")), "null");
  EXPECT_EQ(JSON(s->Val("claude").Val("bin")), "null");
  EXPECT_EQ(JSON(s->Val("claude").Val("found")), "false");
  EXPECT_EQ(JSON(s->Val("claude").Val("version")), "null");
}

// With the store closed the whole call fails. A report with some fields left out would hide the
// error.
TEST_F(StatusTest, AStoreErrorEndsTheCall) {
  auto r = NewRunner();
  ASSERT_TRUE(st_->Close());
  auto s = Status(ctx_, Sources(r.get()));
  EXPECT_FALSE(s);
}

TEST_F(StatusTest, DoctorHook) {
  // No hook gives an empty list, so a caller can show the result without a special case.
  auto empty = Doctor(ctx_, nullptr, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(JSON(*empty), "[]");
  bool seen_fresh = false;
  auto v = Doctor(
      ctx_,
      [&](const base::Context&, bool fresh) -> Result<json::Value> {
        seen_fresh = fresh;
        return json::Value(json::List{json::Obj{{"name", "db"}}});
      },
      true);
  ASSERT_TRUE(v);
  // The fresh flag reaches the hook unchanged, and in the last case below so does the hook's error
  // on its way back.
  EXPECT_TRUE(seen_fresh);
  EXPECT_EQ(JSON(*v), R"([{"name":"db"}])");
  auto err = Doctor(ctx_, [](const base::Context&, bool) -> Result<json::Value> { return Errorf("broken"); }, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().What(), "broken");
}

TEST_F(StatusTest, KillSwitchThroughApplySettings) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  // The scripted engine reports a session and then sleeps for a minute, which keeps the run alive
  // while the settings change.
  Scenario(R"({"turn": [[{"init": "sess-1"}, {"sleep": 60}]]})");
  const int64_t id = AddTask("chat", "hello");
  auto r = StartOne(id);
  // Waits until the session id is stored, so the switch hits a run that is well under way.
  ASSERT_TRUE(WaitFor([&] { return Task(id).SessionID.value_or("") == "sess-1"; }));
  // A value that is not a boolean counts as false: nothing changes, but
  // the scheduler is woken.
  (void)RunnerAccess::takeWake(*r);
  // The old value "yes" and the new value 1 are not booleans. Both count as false, so there is no
  // change to act on and the run stays live.
  ASSERT_TRUE(ApplySettings(ctx_, r.get(), json::Obj{{"killed", "yes"}}, json::Obj{{"killed", 1}}));
  // The wake flag was emptied just before, so this one comes from ApplySettings.
  EXPECT_TRUE(RunnerAccess::takeWake(*r));
  EXPECT_TRUE(r->Live(id));
  // Going from false to true stops the live run. The status is read after the runner is idle,
  // because the stop takes effect on the run's own time.
  ASSERT_TRUE(ApplySettings(ctx_, r.get(), json::Obj{{"killed", false}}, json::Obj{{"killed", true}}));
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_EQ(Task(id).Status, "waiting");
  // Going back from true to false puts the stopped task in the queue again.
  ASSERT_TRUE(ApplySettings(ctx_, r.get(), json::Obj{{"killed", true}}, json::Obj{{"killed", false}}));
  EXPECT_EQ(Task(id).Status, "queued");
}

TEST_F(StatusTest, UsageReadsTheOwnersZone) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.timezone", "Asia/Tehran"}}));
  // 23:00 UTC is 02:30 the next morning in Tehran, three and a half hours ahead. The one day in
  // the report must therefore be the next date, where UTC would still give the first.
  auto rep = Usage(ctx_, *st_, *reg_, 1, At(1767225600 + 23 * 3600));
  ASSERT_TRUE(rep) << rep.error().What();
  EXPECT_EQ(rep->TZ, "Asia/Tehran");
  // One day was asked for and one entry comes back, though nothing was used on it.
  ASSERT_EQ(rep->Daily.size(), 1u);
  EXPECT_EQ(rep->Daily[0].Date, "2026-01-02");
}

// ---- server features

class FeaturesTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so a copy of src_ still counts into the same members.
  void SetUp() override {
    // Just names the folder. It is not created here, which lets one test put a plain file in its
    // place.
    cfg_.DataDir = dir_.File("data");
    src_.Cfg = &cfg_;
    src_.Features = [this](const base::Context&) {
      ++asked_;
      return answer_;
    };
    src_.WritePersona = [this](const base::Context&) { ++personas_; };
    src_.Logf = [this](std::string_view line) { logs_.emplace_back(line); };
  }
  // Reads the saved answer as it is on disk. A missing file gives an empty string.
  std::string File() {
    std::ifstream f(cfg_.DataDir + "/server-features.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  store::testing::TempDir dir_;
  config::Config cfg_;
  FeatureSources src_;
  // What the next question to the gateway returns. Tests change it between refreshes.
  decide::Features answer_;
  int asked_ = 0;
  int personas_ = 0;
  std::vector<std::string> logs_;
  base::Context ctx_;
};

TEST_F(FeaturesTest, A404AfterRuleOneRewritesOnce) {
  runner::ServerFeatures before;
  // The file on disk says rule 1 was there, so the answer that follows is a change.
  before.Rules = std::vector<int64_t>{1};
  ASSERT_TRUE(runner::SaveServerFeatures(cfg_, before));
  answer_ = decide::Features{{}, false, true};  // what a 404 gives
  EXPECT_TRUE(RefreshServerFeatures(ctx_, src_));
  // No rules are written as null, not as an empty list.
  EXPECT_EQ(File(), R"({"rules":null,"task_tier":false})");
  EXPECT_EQ(personas_, 1);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "server features: rules on the gateway false, task tier on the gateway false");
  // The same answer again matches what was saved, so there is no second persona rewrite.
  EXPECT_FALSE(RefreshServerFeatures(ctx_, src_));
  EXPECT_EQ(personas_, 1);

  // Rule 1 and the task tier come back.
  answer_ = decide::Features{{2, 1}, true, true};
  EXPECT_TRUE(RefreshServerFeatures(ctx_, src_));
  // The rule list is saved in the order it was given.
  EXPECT_EQ(File(), R"({"rules":[2,1],"task_tier":true})");
  EXPECT_EQ(logs_.back(), "server features: rules on the gateway true, task tier on the gateway true");
  // Other rule versions alone change nothing that matters.
  answer_ = decide::Features{{1, 3}, true, true};
  // Rule 1 is still in the list and the task tier is the same, so the refresh reports no change
  // and the personas stay as they are.
  EXPECT_FALSE(RefreshServerFeatures(ctx_, src_));
  EXPECT_EQ(personas_, 2);
}

TEST_F(FeaturesTest, NoDefiniteAnswerOrNoClientChangesNothing) {
  // The last field says the answer is not definite. It names rule 1 and the tier, but nothing of
  // it may be saved.
  answer_ = decide::Features{{1}, true, false};
  EXPECT_FALSE(RefreshServerFeatures(ctx_, src_));
  EXPECT_FALSE(std::filesystem::exists(cfg_.DataDir + "/server-features.json"));
  EXPECT_EQ(asked_, 1);
  // Safe mode is looked at before the gateway is asked, so the counter stays at one even though
  // the answer would now be definite.
  cfg_.SafeMode = true;
  answer_.Definite = true;
  EXPECT_FALSE(RefreshServerFeatures(ctx_, src_));
  EXPECT_EQ(asked_, 1);  // not even asked
  cfg_.SafeMode = false;
  FeatureSources none = src_;
  // A missing callback and a missing config both end the refresh with false and not with a crash.
  none.Features = nullptr;
  EXPECT_FALSE(RefreshServerFeatures(ctx_, none));
  none = src_;
  none.Cfg = nullptr;
  EXPECT_FALSE(RefreshServerFeatures(ctx_, none));
  EXPECT_EQ(personas_, 0);
}

TEST_F(FeaturesTest, AFailedSaveIsLoggedAndRetried) {
  std::filesystem::create_directories(dir_.path());
  // A plain file at the folder's path makes the save fail, without depending on permissions.
  std::ofstream(cfg_.DataDir) << "a file where the folder should be";
  answer_ = decide::Features{{1}, false, true};
  EXPECT_FALSE(RefreshServerFeatures(ctx_, src_));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].rfind("server features: ", 0), 0u);
  // The personas are rewritten after a successful save. A rewrite here would leave them ahead of
  // the file.
  EXPECT_EQ(personas_, 0);
  std::filesystem::remove(cfg_.DataDir);
  // The same answer is now taken as new, so the failed attempt was not remembered as done.
  EXPECT_TRUE(RefreshServerFeatures(ctx_, src_));
  EXPECT_EQ(personas_, 1);
}

TEST_F(FeaturesTest, TheLoopRefreshesAtOnceAndOnEveryTick) {
  auto ticker = std::make_shared<base::ManualTicker>();
  base::Clock::duration period{};
  // Notes the period the loop asks for and hands it a ticker that the test moves by hand.
  base::TickerFactory factory = [ticker, &period](base::Clock::duration p) {
    period = p;
    return fakes::ForwardTo(ticker)(p);
  };
  // Written by the loop's thread and read by the test, hence atomic.
  std::atomic<int> asked{0};
  src_.Features = [&](const base::Context&) {
    ++asked;
    return decide::Features{};
  };
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread loop([&, ctx = ctx] { RunServerFeatures(ctx, src_, factory); });
  // Returns once the loop has come to wait on its ticker for the first time. By then the refresh
  // at the start is over, so the counter can be read without sleeping.
  ASSERT_EQ(ticker->AwaitWait(ctx_), 1);
  EXPECT_EQ(asked, 1);
  ticker->Tick();
  ASSERT_EQ(ticker->AwaitWait(ctx_), 2);
  EXPECT_EQ(asked, 2);
  cancel();
  loop.join();
  // Fifteen minutes. The period is a plain variable written on the loop's thread, so it is read
  // after the join.
  EXPECT_EQ(period, std::chrono::seconds(900));
  // Still two: cancelling ends the loop without one more refresh.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace orim::core
