/*
 * Checks how stored steps turn into usage figures. The fixture writes start and result steps into
 * a real store in a temporary folder, on a clock set by hand; Results then turns the running cost
 * totals into the cost of each run. WithStats adds those runs up per task, and UsageAt groups them
 * by calendar day in a chosen zone. Step order and times therefore decide the outcome, and each
 * test must write its steps in the order they are meant to have happened.
 */
#include "core/usage.h"

#include <gtest/gtest.h>

#include "fakes/clocks.h"
#include "store/store_fixture.h"

namespace orim::core {
namespace {

std::string JSON(const json::Value& v) { return *json::Marshal(v); }

// Goes through a floating-point duration so that fractions of a second are accepted, then cuts to
// the tick of the target type.
kelmoauth::Time At(double secs) {
  return kelmoauth::Time(std::chrono::duration_cast<kelmoauth::Time::duration>(std::chrono::duration<double>(secs)));
}

// 2026-01-01T00:00:00Z
constexpr double kJan1 = 1767225600;
constexpr double kDay = 86400;

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(ctx_, dir_.File("orim-agent.db"), 4, false, &clock_);
    ASSERT_TRUE(st) << st.error().What();
    st_ = std::move(*st);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp has failed, so the store may not
    // have been opened.
    if (st_) (void)st_->Close();
  }
  int64_t Task(const std::string& title, const std::string& kind = "task") {
    store::NewTask nt;
    nt.Prompt = title;
    nt.Title = title;
    nt.Kind = kind;
    auto t = st_->AddTask(ctx_, nt);
    EXPECT_TRUE(t) << t.error().What();
    return t ? t->ID : 0;
  }
  // Steps get their time from the store's clock, so it is set first. It stays there afterwards: a
  // task created next carries the time of the last step.
  void Step(int64_t task, double ts, const std::string& type, const std::string& payload) {
    clock_.SetUnix(ts);
    auto v = json::ParseJSON(payload);
    ASSERT_TRUE(v) << payload;
    auto s = st_->AddStep(ctx_, task, type, *v);
    ASSERT_TRUE(s && *s) << payload;
  }
  void Start(int64_t task, double ts, bool resume = false) {
    Step(task, ts, "start", resume ? R"({"resume": true})" : R"({"resume": false})");
  }
  // The extra text is pasted in right after the cost, so it must start with a comma: cost 0.1 with
  // , "num_turns": 4 gives {"total_cost_usd": 0.1, "num_turns": 4}. The doubled braces are fmt's
  // way to write one brace.
  void Result(int64_t task, double ts, double cost, const std::string& extra = "") {
    Step(task, ts, "result", fmt::format(R"({{"total_cost_usd": {}{}}})", json::PyFloat(cost), extra));
  }
  std::vector<RunResult> All() {
    // No list at all means the results of every task; an empty list means none.
    auto r = Results(ctx_, *st_, std::nullopt);
    EXPECT_TRUE(r) << r.error().What();
    return r.value_or(std::vector<RunResult>{});
  }

  store::testing::TempDir dir_;
  base::Context ctx_;
  std::unique_ptr<store::Store> st_;
  fakes::ManualClocks clock_{kJan1};
};

// Numbers are cut towards zero, so -3.9 gives -3. Strings must hold a whole integer: "1.5" and
// "9x" give 0, although the number 3.9 gives 3. Values out of range stop at the ends of int64, and
// lists, objects and null give 0.
TEST(PyIntTest, Table) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"12", 12},           {"3.9", 3},      {"-3.9", -3},        {"1e3", 1000},   {"\"12\"", 12},
      {"\"-7\"", -7},       {"\"1.5\"", 0},  {"\"x\"", 0},        {"\"\"", 0},     {"true", 1},
      {"false", 0},         {"null", 0},     {"[1]", 0},          {"{}", 0},       {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN}, {"\"99999999999999999999\"", INT64_MAX}, {"\"-99999999999999999999\"", INT64_MIN},
      {"\"9x\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(json::PyIntOrZero(*json::ParseJSON(c.json)), c.want) << c.json;
}

// The comparison is exact on purpose: the rounded value must be the same double as the short
// decimal.
TEST(Round6Test, Table) {
  EXPECT_EQ(round6(0.1234567), 0.123457);
  EXPECT_EQ(round6(0.25 - 0.1), 0.15);
  EXPECT_EQ(round6(0), 0);
  EXPECT_EQ(round6(2.0000004), 2.0);
}

// A result's stored cost is the session's total so far, so a run costs the difference from the
// task's previous result: 0.25 - 0.10 = 0.15 after the resume. A fresh start, or a total that went
// down, counts in full. Task b lies between two runs of a to show that totals are kept per task.
TEST_F(UsageTest, CumulativeCostsBecomeRunCosts) {
  const int64_t a = Task("a");
  const int64_t b = Task("b");
  Start(a, kJan1 + 1);
  Result(a, kJan1 + 2, 0.10);
  Start(b, kJan1 + 3);
  Result(b, kJan1 + 4, 1.0);
  Start(a, kJan1 + 5, /*resume=*/true);  // the same session goes on
  Result(a, kJan1 + 6, 0.25);
  Start(a, kJan1 + 7);  // a new session counts from zero
  Result(a, kJan1 + 8, 0.05);
  Result(a, kJan1 + 9, 0.02);  // lower without a start: a replaced session
  // An errored result without a cost is still a run: it appears in the list with cost 0, which
  // makes six.
  Step(a, kJan1 + 10, "result_error", "{}");  // no cost at all
  auto rs = All();
  ASSERT_EQ(rs.size(), 6u);
  EXPECT_EQ(rs[0].TaskID, a);
  EXPECT_DOUBLE_EQ(rs[0].Cost, 0.10);
  EXPECT_DOUBLE_EQ(rs[1].Cost, 1.0);
  EXPECT_DOUBLE_EQ(rs[2].Cost, 0.15);
  EXPECT_DOUBLE_EQ(rs[3].Cost, 0.05);
  EXPECT_DOUBLE_EQ(rs[4].Cost, 0.02);
  EXPECT_DOUBLE_EQ(rs[5].Cost, 0.0);
  EXPECT_EQ(rs[5].TS, kJan1 + 10);

  auto only_b = Results(ctx_, *st_, std::vector<int64_t>{b});
  ASSERT_TRUE(only_b);
  ASSERT_EQ(only_b->size(), 1u);
  auto none = Results(ctx_, *st_, std::vector<int64_t>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(UsageTest, TurnsDurationAndTokens) {
  // The token fields mix a string, a fraction, a boolean and a null, which become 12, 3, 1 and 0.
  // In the array the order is input, output, cache read, cache creation.
  const int64_t a = Task("a");
  Result(a, kJan1, 0.1,
         R"(, "num_turns": 4, "duration_ms": 1500.7, "usage": {"input_tokens": "12", "output_tokens": 3.9,)"
         R"( "cache_read_input_tokens": true, "cache_creation_input_tokens": null})");
  // A usage value of the wrong type counts as zero tokens and does not spoil the rest of the
  // report.
  Result(a, kJan1 + 1, 0.2, R"(, "usage": "not an object")");
  auto rs = All();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Turns, 4);
  EXPECT_EQ(rs[0].DurationMS, 1500);
  EXPECT_EQ(rs[0].Tokens, (std::array<int64_t, 4>{12, 3, 1, 0}));
  EXPECT_EQ(rs[1].Turns, 0);
  EXPECT_EQ(rs[1].DurationMS, 0);
  EXPECT_EQ(rs[1].Tokens, (std::array<int64_t, 4>{0, 0, 0, 0}));
}

// The result type handed to the WithStats template. The optional fields separate a task with no
// results from one whose figures are zero.
struct View {
  store::Task Task;
  std::optional<double> CostUSD;
  std::optional<int64_t> Turns;
  std::optional<int64_t> DurationMS;
};

TEST_F(UsageTest, WithStats) {
  const int64_t a = Task("a");
  const int64_t quiet = Task("quiet");
  Result(a, kJan1, 0.1, R"(, "num_turns": 2, "duration_ms": 10)");
  Result(a, kJan1 + 1, 0.1234567, R"(, "num_turns": 3, "duration_ms": 20)");
  auto tasks = st_->Tasks(ctx_, store::TaskFilter{});
  ASSERT_TRUE(tasks);
  auto views = WithStats<View>(ctx_, *st_, *tasks);
  ASSERT_TRUE(views) << views.error().What();
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].Task.ID, quiet);  // input order kept (newest first)
  EXPECT_FALSE((*views)[0].CostUSD);
  EXPECT_FALSE((*views)[0].Turns);
  EXPECT_FALSE((*views)[0].DurationMS);
  EXPECT_EQ((*views)[1].Task.ID, a);
  // The cost adds up run by run, 0.1 + 0.0234567, and is rounded to six places. Turns and duration
  // are already per run, so they are plain sums: 2 + 3 and 10 + 20.
  EXPECT_EQ((*views)[1].CostUSD, 0.123457);
  EXPECT_EQ((*views)[1].Turns, 5);
  EXPECT_EQ((*views)[1].DurationMS, 30);
  auto empty = WithStats<View>(ctx_, *st_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// With now at 02:00 on 1 January, three days cover 30 December to 1 January, and since is midnight
// on 30 December. The report is compared as text, so days without results and the key order are
// fixed too.
TEST_F(UsageTest, DailyWindow) {
  const int64_t a = Task("a");
  // Moving the clock back puts the next two tasks before the window. Task a was created at the
  // clock's start, inside it, which is why by_status counts just one.
  clock_.SetUnix(kJan1 - 5 * kDay);
  const int64_t old_task = Task("old");  // created before the window
  const int64_t b = Task("b");
  // Outside the window, yet needed as the base: the next total of 5.5 then counts as 0.5, not 5.5.
  Result(a, kJan1 - 3 * kDay, 5.0);       // before since
  Result(a, kJan1 - 2 * kDay + 10, 5.5);  // first day of 3: 0.5
  Result(b, kJan1 + 3600, 0.25, R"(, "usage": {"input_tokens": 10, "output_tokens": 20, "cache_read_input_tokens": 30, "cache_creation_input_tokens": 40}, "num_turns": 2, "duration_ms": 100)");
  Result(b, kJan1 + 2 * kDay, 0.5);        // a clock ahead: after the last day
  (void)old_task;
  auto rep = UsageAt(ctx_, *st_, 3, "UTC", At(kJan1 + 7200));
  ASSERT_TRUE(rep) << rep.error().What();
  EXPECT_EQ(JSON(rep->ToJSON()),
            R"({"days":3,"tz":"UTC","since":1767052800,"daily":[)"
            R"({"date":"2025-12-30","cost_usd":0.5,"results":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0},)"
            R"({"date":"2025-12-31","cost_usd":0,"results":0,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0},)"
            R"({"date":"2026-01-01","cost_usd":0.25,"results":1,"input_tokens":10,"output_tokens":20,"cache_read_tokens":30,"cache_write_tokens":40}],)"
            R"("totals":{"cost_usd":0.75,"results":2,"input_tokens":10,"output_tokens":20,"cache_read_tokens":30,"cache_write_tokens":40},)"
            R"("top_tasks":[{"id":1,"title":"a","kind":"task","status":"queued","agent_id":null,"agent_slug":null,"cost_usd":0.5,"turns":0,"duration_ms":0},)"
            R"({"id":3,"title":"b","kind":"task","status":"queued","agent_id":null,"agent_slug":null,"cost_usd":0.25,"turns":2,"duration_ms":100}],)"
            R"("by_status":{"queued":1}})");

  // One day covers only today.
  rep = UsageAt(ctx_, *st_, 1, "", At(kJan1 + 7200));
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->Daily.size(), 1u);
  EXPECT_EQ(rep->Daily[0].Date, "2026-01-01");
  EXPECT_EQ(rep->Since, kJan1);
  // Task b's run on 1 January is the one left; its later one lies past the last day here too.
  EXPECT_EQ(rep->Totals.Results, 1);
}

TEST_F(UsageTest, ZonesAndEmptyReports) {
  // An unknown zone counts in UTC and is echoed.
  auto rep = UsageAt(ctx_, *st_, 2, "Mars/Olympus", At(kJan1 + 60));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->TZ, "Mars/Olympus");
  EXPECT_EQ(rep->Since, kJan1 - kDay);
  EXPECT_EQ(JSON(rep->ToJSON().Val("top_tasks")), "[]");
  EXPECT_EQ(JSON(rep->ToJSON().Val("by_status")), "{}");
  // Days without results are still listed, so the length equals the days asked for.
  ASSERT_EQ(rep->Daily.size(), 2u);

  // Tehran is 3:30 ahead: 22:00 UTC on 1 January is 2 January there.
  const int64_t a = Task("a");
  Result(a, kJan1 + 22 * 3600, 1.0);
  rep = UsageAt(ctx_, *st_, 1, "Asia/Tehran", At(kJan1 + 23 * 3600));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Daily[0].Date, "2026-01-02");
  // Midnight of 2 January in Tehran is 20:30 UTC on 1 January, so the result at 22:00 UTC falls
  // inside this one day.
  EXPECT_EQ(rep->Since, kJan1 + kDay - 3.5 * 3600);
  EXPECT_EQ(rep->Totals.Results, 1);
}

TEST_F(UsageTest, TopTasksOrderAndLimit) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Task("t" + std::to_string(i)));
  // Task 5 first, then the rest in order; all cost 1.0 except task 0 (2.0).
  Result(ids[5], kJan1 + 1, 1.0);
  for (int i = 0; i < 12; ++i) {
    if (i != 5) Result(ids[i], kJan1 + 2 + i, i == 0 ? 2.0 : 1.0);
  }
  auto rep = UsageAt(ctx_, *st_, 1, "UTC", At(kJan1 + 100));
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->TopTasks.size(), 10u);
  std::vector<int64_t> got;
  for (const auto& t : rep->TopTasks) got.push_back(t.ID);
  // The dearest task comes first. Equal costs follow the order of their results, not their ids, so
  // task 5 comes before task 1. The list stops at ten, dropping tasks 10 and 11, while the totals
  // still count all twelve.
  EXPECT_EQ(got, (std::vector<int64_t>{ids[0], ids[5], ids[1], ids[2], ids[3], ids[4], ids[6], ids[7], ids[8],
                                       ids[9]}));
  EXPECT_EQ(rep->Totals.Results, 12);

  // A task that no longer exists is listed with nulls.
  TopTask gone;
  gone.ID = 99;
  gone.CostUSD = 0.5;
  EXPECT_EQ(JSON(gone.ToJSON()), R"({"id":99,"title":null,"kind":null,"status":null,"agent_id":null,)"
                                 R"("agent_slug":null,"cost_usd":0.5,"turns":0,"duration_ms":0})");
}

}  // namespace
}  // namespace orim::core
