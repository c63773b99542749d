// The runner's account-limit state with a scripted limit source and an
// injected clock and random source.
#include <algorithm>
#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "fakes/clocks.h"
#include "kelmoauth/client.h"
#include "runner_fixture.h"

namespace orim::runner {
namespace {

using namespace std::chrono;
using testing::FakeLimits;
using testing::RunnerPtr;
using testing::RunnerTest;
using Secs = duration<double>;

// Drives the limit state without a real service: the fake source says what a probe finds, the
// manual clock moves when a test advances it, and draw fixes the random part of the waits.
class LimitState : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    r = NewRunner();
    limits = std::make_shared<FakeLimits>();
    r->Limits = limits;
    r->Clocks = &clock;
    // The lambda reads draw at each call, so a test can change the value between two ticks.
    r->Rand = [this] { return draw; };
  }
  // The runner holds a pointer to clock and a lambda over this fixture, so it is released before
  // the base class takes its own parts down.
  void TearDown() override {
    r.reset();
    RunnerTest::TearDown();
  }

  // A bare run record with just a task id. It is not published to the runner, so the tests see the
  // effect of a failure on the record they pass in.
  std::shared_ptr<Proc> Run(int64_t task) {
    auto p = std::make_shared<Proc>();
    p->TaskID = task;
    return p;
  }
  // One engine event through the assessment and its application.
  bool Fail(Proc& p, std::string_view type, const std::string& event, const std::vector<std::string>& texts,
            const std::string& zone = "", bool oversize = false) {
    auto v = json::ParseJSON(event);
    EXPECT_TRUE(v && v->IsObj());
    // The assessment, which may probe the limit source, is made before the lock is taken; applying
    // its outcome needs the lock held.
    auto f = RunnerAccess::assessFailure(*r, p, type, *v->IfObj(), texts, oversize);
    std::lock_guard lock(RunnerAccess::mu(*r));
    return RunnerAccess::applyFailureLocked(*r, p, f, zone);
  }
  // Each call uses a fresh run record, so a count that grows over several calls is kept per task
  // in the runner's holds and not in the record.
  bool Overload(int64_t task, const std::string& text = "API Error: 529 overloaded") {
    auto p = Run(task);
    return Fail(*p, "assistant", R"({"type":"assistant","message":{"content":[]}})", {text});
  }
  // Indexing yields a default entry for a task without a hold. A test that wants to see a hold
  // gone has to ask with count instead.
  taskHold Hold(int64_t task) {
    std::lock_guard lock(RunnerAccess::mu(*r));
    return RunnerAccess::holds(*r)[task];
  }
  std::set<int64_t> Held() {
    std::lock_guard lock(RunnerAccess::mu(*r));
    return RunnerAccess::heldTasksLocked(*r);
  }

  fakes::ManualClocks clock{Time(seconds(1'780'000'000))};
  // The middle of the random range, at which the re-check interval is exactly 45 s.
  double draw = 0.5;
  RunnerPtr r;
  std::shared_ptr<FakeLimits> limits;
};

TEST_F(LimitState, EngineNoticeWithoutAccountLimit) {
  const std::string berlin = "Europe/Berlin";
  // 10:00 in Berlin.
  clock.SetWall(date::locate_zone(berlin)->to_sys(date::local_days{date::year{2026} / 6 / 10} + hours{10}));
  const std::string notice = "You've hit your usage limit · resets 5pm (Europe/Berlin)";
  auto p = Run(1);
  // The zone written in the notice wins over the one passed in: 5pm is taken as Berlin time
  // although Asia/Tehran is given.
  ASSERT_TRUE(Fail(*p, "assistant", R"({"type":"assistant","message":{"content":[]}})", {notice}, "Asia/Tehran"));
  EXPECT_TRUE(p->limited);
  auto l = r->CurrentLimit();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Kind, "five_hour");
  EXPECT_TRUE(l->Hint);
  EXPECT_EQ(l->Billing, "plan");
  EXPECT_TRUE(l->CanTopup);
  // Berlin is on summer time in June, so 17:00 there is 15:00 UTC, seven hours after the clock's
  // 10:00.
  const Time five = date::locate_zone(berlin)->to_sys(date::local_days{date::year{2026} / 6 / 10} + hours{17});
  EXPECT_EQ(l->ResetsAt, five);
  EXPECT_EQ(limits->drops, 1);
  // A re-check finding nothing leaves a notice-built limit in place.
  clock.Advance(seconds(45));
  (void)r->LimitTick(base::Context());
  // One probe came from assessing the failure, the second from the tick once the 45 s had passed.
  EXPECT_EQ(limits->probes, 2);
  ASSERT_TRUE(r->CurrentLimit());
  EXPECT_EQ(r->CurrentLimit()->Kind, "five_hour");
  // A weekly notice gives the weekly kind.
  auto q = Run(2);
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    RunnerAccess::limit(*r).reset();
  }
  // Moves past the 5 s for which a probe's answer is reused, so the next failure is judged on a
  // new probe.
  clock.Advance(seconds(10));
  ASSERT_TRUE(Fail(*q, "assistant", "{}", {"You've hit your weekly limit · resets Mar 3, 9am"}));
  EXPECT_EQ(r->CurrentLimit()->Kind, "weekly");
  // The reset reached clears the pause.
  clock.SetWall(five + hours(24 * 300));
  (void)r->LimitTick(base::Context());
  // 300 days after 10 June 2026 is April 2027, which lies beyond the next 3 March, the weekly
  // reset. An empty probe alone would have left this notice-built limit standing.
  EXPECT_FALSE(r->CurrentLimit());
}

// Each failure counts for its task even while the last hold is still running, and the new hold is
// measured from the present moment, not added to the old one. Ten tries are held; the eleventh
// gives up.
TEST_F(LimitState, OutageHoldsGrowThenGiveUp) {
  const int64_t waits[] = {30, 60, 120, 300, 300, 300, 300, 300, 300, 300};
  for (int i = 0; i < 10; ++i) {
    clock.Advance(seconds(10));
    ASSERT_TRUE(Overload(7)) << i;
    const taskHold h = Hold(7);
    EXPECT_EQ(h.count, i + 1);
    EXPECT_EQ(h.until, clock.Wall() + seconds(waits[i])) << i;
  }
  const auto logs = Logs();
  const std::string tenth = fmt::format("task 7: the service is overloaded; retrying at ");
  // The retry time in the middle of the line is left out of the match; the start and the try count
  // identify it.
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
    return l.starts_with(tenth) && l.ends_with("(try 10/10)");
  }));
  auto p = Run(7);
  clock.Advance(seconds(10));
  // False means that the failure is no longer absorbed as an outage. The record is marked as given
  // up with the matching note, and the hold is erased together with its count.
  EXPECT_FALSE(Fail(*p, "assistant", "{}", {"API Error: 529 overloaded"}));
  EXPECT_TRUE(p->gaveUp);
  EXPECT_EQ(p->gaveUpNote, kGiveUpOverload);
  // Taken after Fail, which locks the same mutex itself.
  std::lock_guard lock(RunnerAccess::mu(*r));
  EXPECT_EQ(RunnerAccess::holds(*r).count(7), 0u);
}

// The service's own wait replaces the first step of 30 s, up to the cap: 90 minutes, or 5400 s,
// holds for 3600 s. The clock moves 6 s in between, so both holds are pending at the end.
TEST_F(LimitState, RetryAfterAndCaps) {
  ASSERT_TRUE(Overload(1, "API Error: 529 overloaded retry-after: 900"));
  EXPECT_EQ(Hold(1).until, clock.Wall() + seconds(900));
  clock.Advance(seconds(6));
  ASSERT_TRUE(Overload(2, "API Error: 503 overloaded, try again in 90 minutes"));
  EXPECT_EQ(Hold(2).until, clock.Wall() + seconds(3600));
  EXPECT_EQ(Held(), (std::set<int64_t>{1, 2}));
}

TEST_F(LimitState, UnreachableAndProbeCache) {
  limits->err = Error(kelmoauth::kErrUnreachable, "kelmo: the Orim server is out of reach");
  // A plain 500 is an overload and no gateway failure. The probe's out-of-reach error is what
  // makes the kind "unreachable".
  ASSERT_TRUE(Overload(1, "API Error: 500 internal"));
  EXPECT_EQ(r->CurrentLimit()->Kind, "unreachable");
  clock.Advance(seconds(2));
  auto q = Run(2);
  ASSERT_TRUE(Fail(*q, "assistant", R"({"type":"assistant","message":{"model":"<synthetic>"}})",
                   {"API Error: Connection error. connect ECONNREFUSED 10.0.0.1:443"}));
  EXPECT_EQ(q->limit->Kind, "unreachable");
  EXPECT_EQ(limits->probes, 1);  // two failures within 5 s probe once
  auto p = Run(3);
  EXPECT_FALSE(Fail(*p, "assistant", "{}", {"API Error: 500 " + std::string(400, 'x')}));  // too long
  EXPECT_EQ(limits->probes, 1);
}

TEST_F(LimitState, QuotaStaysThroughOutagesAndSuccess) {
  Limit weekly;
  weekly.Kind = "weekly";
  weekly.ResetsAt = clock.Wall() + hours(48);
  limits->limit = weekly;
  auto p = Run(1);
  // "boom" matches no pattern. The failed result has the source asked, and its weekly limit is
  // what gets applied.
  ASSERT_TRUE(Fail(*p, "result", R"({"type":"result","is_error":true})", {"boom"}));
  EXPECT_EQ(r->CurrentLimit()->Kind, "weekly");
  limits->limit.reset();
  clock.Advance(seconds(10));
  // An overload on top of a quota limit adds a hold for its own task but does not replace the
  // limit, which would lose the 48 h reset. Task 1 is absent from the held set because a quota
  // pauses the account, not one task.
  ASSERT_TRUE(Overload(2));
  EXPECT_EQ(r->CurrentLimit()->Kind, "weekly");
  EXPECT_EQ(Held(), std::set<int64_t>{2});
  // Resume while the service is out of reach keeps the weekly limit.
  limits->err = Error(kelmoauth::kErrUnreachable, "out of reach");
  // The second value tells whether the source could be asked. Here it could not, so the known
  // limit is kept, yet the task holds are released all the same.
  auto [kept, checked] = r->Resume(base::Context());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Kind, "weekly");
  EXPECT_FALSE(checked);
  EXPECT_TRUE(Held().empty());
}

// Goes through the outcomes of Resume in sequence on one runner, so each case starts from the
// limit that the one before it left.
TEST_F(LimitState, ResumeCases) {
  // An outage limit is dropped also when the probe fails.
  ASSERT_TRUE(Overload(1));
  limits->err = Error("down");
  auto [none, checked] = r->Resume(base::Context());
  EXPECT_FALSE(none);
  EXPECT_FALSE(checked);
  EXPECT_FALSE(r->CurrentLimit());
  // The probe answers nothing: everything clear.
  limits->err.reset();
  auto [clear, ok] = r->Resume(base::Context());
  EXPECT_FALSE(clear);
  EXPECT_TRUE(ok);
  // The probe reports a limit: it is applied.
  Limit signin;
  signin.Kind = "signin";
  limits->limit = signin;
  auto [held, ok2] = r->Resume(base::Context());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Kind, "signin");
  EXPECT_TRUE(ok2);
  auto j = r->LimitJSON();
  EXPECT_EQ(j.Val("kind").Str(), "signin");
  // A sign-in limit has no reset time, which is written as null and not as a zero time.
  EXPECT_TRUE(j.Val("resets_at").IsNull());
  // Without a source only the loop is woken.
  r->Limits.reset();
  {
    // The sign-in limit from the last case has to go first, since without a source there is no
    // probe to lift it.
    std::lock_guard lock(RunnerAccess::mu(*r));
    RunnerAccess::limit(*r).reset();
  }
  auto [n, c] = r->Resume(base::Context());
  EXPECT_FALSE(n);
  EXPECT_TRUE(c);
  EXPECT_TRUE(r->LimitJSON().IsNull());
}

// The interval is 45 s spread by a fifth either way: 45 * (0.8 + 0.4 * draw). A draw of 0.5 gives
// 45 s, 0 gives 36 s, and a draw just under 1 stays just below 54 s.
TEST_F(LimitState, ReprobeSchedule) {
  Limit credits;
  credits.Kind = "credits_empty";
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    RunnerAccess::holdLocked(*r, credits);
  }
  EXPECT_EQ(RunnerAccess::untilNextProbe(*r, clock.Wall()), Secs(45));
  limits->limit = credits;
  clock.Advance(seconds(45));
  draw = 0.0;
  EXPECT_EQ(r->LimitTick(base::Context()), Secs(36));
  clock.Advance(seconds(36));
  draw = 0.999999;
  const Secs d = r->LimitTick(base::Context());
  EXPECT_GT(d, Secs(53.9));
  EXPECT_LT(d, Secs(54));
  // A re-check finding room lifts an account limit.
  limits->limit.reset();
  clock.Advance(seconds(54));
  (void)r->LimitTick(base::Context());
  EXPECT_FALSE(r->CurrentLimit());
  // With no limit in place the next look is an hour away.
  EXPECT_EQ(RunnerAccess::untilNextProbe(*r, clock.Wall()), Secs(3600));
}

// While a hold is pending, the tick sleeps until it ends, 30 s here, which is sooner than the
// re-check. Once it has run out the outage limit goes, but the hold entry stays, marked as kicked.
TEST_F(LimitState, OutageEndsWhenNoHoldIsPending) {
  ASSERT_TRUE(Overload(1));
  EXPECT_EQ(r->LimitTick(base::Context()), Secs(30));
  clock.Advance(seconds(31));
  EXPECT_EQ(r->LimitTick(base::Context()), Secs(3600));
  EXPECT_FALSE(r->CurrentLimit());
  EXPECT_TRUE(Hold(1).kicked);
}

TEST_F(LimitState, RecordLimitStepAndMessage) {
  const int64_t id = AddTask();
  Limit l;
  l.Kind = "five_hour";
  l.ResetsAt = Time(seconds(1'780'003'600));
  ASSERT_TRUE(RunnerAccess::recordLimit(*r, base::Context(), id, l, 1780003600.0));
  auto steps = st_->Steps(base::Context(), id, 0);
  ASSERT_TRUE(steps);
  ASSERT_FALSE(steps->empty());
  EXPECT_EQ(steps->back().Type, "rate_limit");
  Limit none;
  none.Kind = "mystery";
  // An unknown kind is no error, but it leaves no step behind, so the count stays as it was.
  ASSERT_TRUE(RunnerAccess::recordLimit(*r, base::Context(), id, none, 0));
  EXPECT_EQ(st_->Steps(base::Context(), id, 0)->size(), steps->size());
}

}  // namespace
}  // namespace orim::runner
