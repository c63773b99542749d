// Account refusals seen in engine lines with a scripted limit source: the
// run is limited, the step stored is the owner's notice, and the task gets
// the notice as a system message and a rate_limit step.
#include <date/date.h>
#include <date/tz.h>

#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::FakeLimits;
using testing::RunnerTest;

class LimitLines : public RunnerTest {
 public:
  std::shared_ptr<Proc> Live(Runner& r) {
    id_ = AddTask("task", "prompt");
    EXPECT_TRUE(st_->TakePending(ctx_, id_));
    EXPECT_TRUE(st_->UpdateTask(ctx_, id_, {{"status", store::Arg("running")}}));
    auto p = std::make_shared<Proc>();
    p->TaskID = id_;
    p->Kind = "task";
    p->stdinOpen = true;
    p->turns = 1;
    p->pend.push_back(turnInfo{false, false, {}});
    p->exited.Close();
    RunnerAccess::addProc(r, p);
    return p;
  }
  std::vector<store::Step> Steps() { return st_->Steps(ctx_, id_, 0).value_or(std::vector<store::Step>{}); }
  int64_t id_ = 0;
};

TEST_F(LimitLines, NoticeWhileTheAccountShowsNoLimit) {
  auto r = NewRunner();
  auto limits = std::make_shared<FakeLimits>();
  r->Limits = limits;
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const Time at = berlin->to_sys(date::local_days{date::year{2026} / 6 / 10} + std::chrono::hours{9});
  r->Now = [at] { return at; };
  auto p = Live(*r);
  const std::string notice = "You've hit your usage limit · resets 5pm (Europe/Berlin)";
  r->handleLine(p, *json::Marshal(json::Obj{
                       {"type", "assistant"},
                       {"message", json::Obj{{"content", json::List{json::Obj{{"type", "text"}, {"text", notice}}}}}}}));
  Limit five_hour;
  five_hour.Kind = "five_hour";
  const std::string owner = kelmoauth::Text(five_hour);
  const double five =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              berlin->to_sys(date::local_days{date::year{2026} / 6 / 10} + std::chrono::hours{17})
                                  .time_since_epoch())
                              .count());
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    EXPECT_TRUE(p->limited);
    EXPECT_FALSE(p->stdinOpen);
  }
  EXPECT_EQ(r->PausedUntil(), five);
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Type, "assistant");
  EXPECT_EQ(json::ParseJSON(steps[0].Payload)->Val("message").Val("content").IfList()->at(0).Val("text").Str(), owner);
  EXPECT_EQ(steps[1].Type, "rate_limit");
  auto payload = json::ParseJSON(steps[1].Payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Val("text").Str(), owner);
  EXPECT_EQ(payload->Val("until").Double(), five);
  EXPECT_EQ(payload->Val("kind").Str(), "five_hour");
  EXPECT_EQ(payload->Val("resets_at").Int(), static_cast<int64_t>(five));
  bool system = false;
  for (const auto& m : st_->Messages(ctx_, id_).value_or(std::vector<store::Message>{})) {
    system = system || (m.Role == "system" && m.Text == owner);
  }
  EXPECT_TRUE(system);
}

TEST_F(LimitLines, OverloadHoldsOnlyTheTask) {
  auto r = NewRunner();
  r->Limits = std::make_shared<FakeLimits>();
  auto p = Live(*r);
  r->handleLine(p, R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"API Error: 529 overloaded"}]}})");
  EXPECT_EQ(r->PausedUntil(), 0);
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 2u);
  auto payload = json::ParseJSON(steps[1].Payload);
  EXPECT_EQ(payload->Val("kind").Str(), "overload");
  EXPECT_TRUE(payload->Val("retry_at").Int().has_value());
  std::lock_guard lock(RunnerAccess::mu(*r));
  EXPECT_EQ(r->heldTasksLocked(), std::set<int64_t>{id_});
}

}  // namespace
}  // namespace orim::runner
