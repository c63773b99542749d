/*
 * Drives AddStep and the readers Steps, StepsWindow and ResultSteps on a real store. A JSON line
 * goes in with a type; AddStep slims it, stores a row and publishes a step event on the store's
 * Bus, so the write tests compare the returned Step, the row and the event with one another. A
 * line that is not kept, or that fails, must leave neither row nor event. Where a test calls
 * Events() without using the result, it clears away what the setup published, so that later checks
 * see new events only.
 */
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "stepslim/golden.h"
#include "store/store.h"
#include "table_fixture.h"

namespace orim::store {
namespace {

using json::Obj;
using json::Value;

// Helpers that record a test failure themselves and then return an empty value, so that the tests
// can use the results directly.
class StepsTest : public testing::TableTest {
 protected:
  // A literal that does not parse fails the test and gives an empty Value, as reading the result
  // of a failed parse would not be valid.
  Value Line(const std::string& text) {
    auto v = json::ParseJSON(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
  }
  // Adds a step that is stored, at the given clock time.
  Step Add(int64_t task, const std::string& type, const std::string& payload, double ts = 0) {
    // Zero means "leave the clock as it is", so this helper cannot place a step at time 0.
    if (ts != 0) SetClock(ts);
    auto s = st_->AddStep(ctx_, task, type, Line(payload));
    EXPECT_TRUE(s) << s.error().What();
    // AddStep answers in two layers: the outer one is false on an error, the inner one is empty
    // when the step is not kept. Both must be filled here.
    EXPECT_TRUE(s && *s) << type << " was not stored";
    return s && *s ? **s : Step{};
  }
  std::vector<int64_t> IDs(const std::vector<Step>& steps) {
    std::vector<int64_t> out;
    for (const Step& s : steps) out.push_back(s.ID);
    return out;
  }
};

// Slimming drops the uuid, the signature and the message's id, model and usage. It also moves the
// message behind session_id, and since whole texts are compared, the order of members is part of
// what is checked.
TEST_F(StepsTest, AddStepStoresTheSlimmedLineAndPublishesItAsAnObject) {
  int64_t task = AddTaskRow();
  // A quarter is exact in binary, so the time can be compared for equality after its way through
  // the store.
  SetClock(1700000000.25);
  Events();
  auto got = st_->AddStep(
      ctx_, task, "assistant",
      Line(R"({"type":"assistant","message":{"id":"msg_1","model":"m","role":"assistant",)"
           R"("content":[{"type":"thinking","thinking":"hm","signature":"sig"},)"
           R"({"type":"text","text":"hi"}],"usage":{"input_tokens":3}},)"
           R"("parent_tool_use_id":null,"session_id":"s1","uuid":"u"})"));
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_TRUE(*got);
  const std::string want =
      R"({"type":"assistant","parent_tool_use_id":null,"session_id":"s1","message":)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm"},)"
      R"({"type":"text","text":"hi"}]}})";
  EXPECT_EQ((*got)->Payload, want);
  EXPECT_EQ((*got)->Type, "assistant");
  EXPECT_EQ((*got)->TaskID, task);
  EXPECT_EQ((*got)->TS, 1700000000.25);
  EXPECT_EQ(testing::QueryText(*testing::ReaderPool(*st_), "SELECT payload FROM steps"), want);

  auto events = EventsOf("step");
  ASSERT_EQ(events.size(), 1u);
  const Obj& ev = events[0];
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev.Members()[0].Key, "type");
  EXPECT_EQ(ev.Members()[1].Key, "task_id");
  EXPECT_EQ(ev.Members()[2].Key, "step");
  EXPECT_EQ(ev.Val("task_id").Int(), task);
  const Value& step = ev.Val("step");
  EXPECT_EQ(step.Val("id").Int(), (*got)->ID);
  EXPECT_EQ(step.Val("type").Str(), "assistant");
  ASSERT_TRUE(step.Val("payload").IsObj()) << "payload must be an object, not a string";
  EXPECT_EQ(testing::Compact(step.Val("payload")), want);
  EXPECT_EQ(testing::Compact(step), testing::Compact((*got)->ToJSON()));
}

// Every recorded line of the slimming fixtures, through the store: the row
// holds the expected payload, and the event carries it as an object.
TEST_F(StepsTest, GoldenLinesThroughAddStep) {
  int64_t task = AddTaskRow();
  Events();
  // This subscription gives the text as published, next to the parsed events from EventsOf. Both
  // are emptied in each round, so the counts below belong to one line only.
  auto raw = st_->Bus.Subscribe();
  for (const auto& c : stepslim::testing::LoadGoldenCases(ORIM_TEST_DATA "/steps")) {
    SCOPED_TRACE(c.File + ": " + c.Name);
    auto got = st_->AddStep(ctx_, task, c.Kind, Line(c.In));
    ASSERT_TRUE(got) << got.error().What();
    auto texts = testing::Drain(*raw);
    auto events = EventsOf("step");
    if (*got) {
      // The event's text is exactly what writing the event as a value gives.
      ASSERT_EQ(texts.size(), 1u);
      // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both long texts on a mismatch.
      EXPECT_TRUE(texts[0] == testing::Compact(Obj{{"type", "step"},
                                                   {"task_id", task},
                                                   {"step", (*got)->ToJSON()}}))
          << "event text differs";
    }
    // A dash in the fixture marks a line that is not kept: the call succeeds, but there is no step
    // and no event.
    if (c.Stored == "-") {
      EXPECT_FALSE(*got);
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_TRUE(*got);
    // Parsing the expected line and writing it again takes out the fixture's spacing, which the
    // stored text does not have.
    const std::string want = testing::Compact(Line(c.Stored));
    EXPECT_TRUE((*got)->Payload == want) << "payload differs";
    EXPECT_TRUE(testing::QueryText(*testing::ReaderPool(*st_), "SELECT payload FROM steps WHERE id = " +
                                                       std::to_string((*got)->ID)) == want);
    ASSERT_EQ(events.size(), 1u);
    const Value& payload = events[0].Val("step").Val("payload");
    EXPECT_TRUE(testing::Compact(payload) == want) << "event payload differs";
  }
}

// The event's text is written by hand around the stored payload: for step
// types (results of any name are kept) that need escapes or repair and for clock times of every form it is
// exactly the text of the event object.
TEST_F(StepsTest, TheStepEventIsTheTextOfTheEventObject) {
  int64_t task = AddTaskRow();
  auto raw = st_->Bus.Subscribe();
  struct Case {
    std::string type;
    double ts;
  };
  // The types bring a quote and a backslash, a line break and a control character, and a valid
  // two-byte character followed by a byte that is never valid UTF-8. The times cover whole and
  // fractional seconds, a very small and a very large value, and more digits than a double holds.
  const Case cases[] = {
      {"start", 1700000000.25},          {"result/success", 1700000000.0},
      {"result\"b\\c", 0.5},           {"result\nbreak\x01", 1e-7},
      {"result\xD8\xB3\xFF", 1.5e15},    {"result", 123456789.123456789},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SetClock(c.ts);
    auto got = st_->AddStep(ctx_, task, c.type, Line(R"({"resume":false,"note":"\u00e9\"x"})"));
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_TRUE(*got);
    auto texts = testing::Drain(*raw);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], testing::Compact(Obj{{"type", "step"}, {"task_id", task}, {"step", (*got)->ToJSON()}}));
    EXPECT_EQ((*got)->TS, c.ts);
  }
}

// The last line carries a tool_result and not plain text, and with isReplay set it is dropped all
// the same.
TEST_F(StepsTest, StepsThatAreNotKeptStoreAndPublishNothing) {
  int64_t task = AddTaskRow();
  Events();
  struct Row {
    std::string type;
    std::string line;
  };
  for (const Row& r : std::vector<Row>{
           {"tool_progress", R"({"type":"tool_progress","tool_use_id":"t"})"},
           {"system/background_tasks_changed", R"({"type":"system","subtype":"x"})"},
           {"user", R"({"type":"user","message":{"content":[{"type":"text","text":"echo"}]}})"},
           {"user", R"({"type":"user","isReplay":true,"message":{"content":)"
                    R"([{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})"},
       }) {
    auto got = st_->AddStep(ctx_, task, r.type, Line(r.line));
    // Not keeping a step is no error: the outer result is true and only the inner one is empty.
    ASSERT_TRUE(got) << r.type << ": " << got.error().What();
    EXPECT_FALSE(*got) << r.type;
  }
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM steps"), 0);
  EXPECT_TRUE(Events().empty());
}

TEST_F(StepsTest, AddStepFailuresWriteNothing) {
  int64_t task = AddTaskRow();
  Events();
  // A value without a JSON form deep inside: measured fine, refused by the
  // compact writer.
  Value nan_inside = Obj{{"type", "result"}, {"usage", Obj{{"x", std::nan("")}}}};
  EXPECT_FALSE(st_->AddStep(ctx_, task, "result/success", nan_inside));
  // Not even a model value at the top.
  EXPECT_FALSE(st_->AddStep(ctx_, task, "start", Value(std::nan(""))));
  // No such task: the foreign key refuses the row.
  EXPECT_FALSE(st_->AddStep(ctx_, task + 100, "start", Line(R"({"resume":false})")));
  // Counts the rows of all tasks, so a row stored under the unknown task id would show up too.
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM steps"), 0);
  EXPECT_TRUE(Events().empty());
}

TEST_F(StepsTest, TypeIsCleanedWhenStored) {
  int64_t task = AddTaskRow();
  std::string type = "result/";
  // Appended by itself, because a NUL inside the literal would end the string there.
  type += '\0';
  Step s = Add(task, type, R"({"type":"result"})");
  // The three bytes are U+FFFD, the replacement character, standing in for the NUL.
  EXPECT_EQ(s.Type, "result/\xEF\xBF\xBD");
}

// The id is an exclusive lower bound: 0 gives all steps of the task in ascending order, b.ID gives
// only c, and the last id gives an empty list, not an error. The other task's step is added
// between a and b to show that it is left out.
TEST_F(StepsTest, StepsAfterAnID) {
  int64_t task = AddTaskRow();
  int64_t other = AddTaskRow();
  Step a = Add(task, "start", R"({"resume":false})");
  Add(other, "start", R"({"resume":false})");
  Step b = Add(task, "result", R"({"type":"result"})");
  Step c = Add(task, "reaped", R"({})");
  auto all = st_->Steps(ctx_, task, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(IDs(*all), (std::vector<int64_t>{a.ID, b.ID, c.ID}));
  auto newer = st_->Steps(ctx_, task, b.ID);
  ASSERT_TRUE(newer);
  EXPECT_EQ(IDs(*newer), (std::vector<int64_t>{c.ID}));
  auto none = st_->Steps(ctx_, task, c.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StepsTest, StepsWindow) {
  int64_t task = AddTaskRow();
  Step s10 = Add(task, "start", "{}", 10);
  Step s20 = Add(task, "start", "{}", 20);
  Step s30 = Add(task, "start", "{}", 30);
  struct Row {
    double since, until;
    int64_t limit;
    std::vector<int64_t> want;
    // True when the limit cut off older matches: three steps with limit 2 set it, while limit 3
    // fits them exactly and does not.
    bool more;
  };
  const std::vector<Row> rows = {
      {0, 0, 10, {s10.ID, s20.ID, s30.ID}, false},  // until 0: no upper bound
      {20, 0, 10, {s20.ID, s30.ID}, false},         // ts equal to since is in
      {10, 30, 10, {s10.ID, s20.ID}, false},        // ts equal to until is out
      {0, 0, 2, {s20.ID, s30.ID}, true},            // the newest, ascending
      {0, 0, 3, {s10.ID, s20.ID, s30.ID}, false},
      {0, 0, 1, {s30.ID}, true},
      {31, 0, 5, {}, false},
  };
  for (const Row& r : rows) {
    auto got = st_->StepsWindow(ctx_, task, r.since, r.until, r.limit);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(IDs(got->Steps), r.want) << r.since << " " << r.until << " " << r.limit;
    EXPECT_EQ(got->More, r.more) << r.since << " " << r.until << " " << r.limit;
  }
  // A limit of 0 is refused and does not give an empty window.
  EXPECT_FALSE(st_->StepsWindow(ctx_, task, 0, 0, 0));
}

// Six steps go in and five come out, since the assistant step is neither a start nor a result.
// Figures are taken only from JSON numbers and cut toward zero: 3.9 turns become 3, 1200.7 ms
// become 1200 and -2.5 becomes -2, while the text "0.5" gives no cost.
TEST_F(StepsTest, ResultSteps) {
  int64_t t1 = AddTaskRow();
  int64_t t2 = AddTaskRow();
  Add(t1, "start", R"({"resume":true})", 5);
  Add(t1, "assistant", R"({"type":"assistant","message":{"content":[]}})", 6);
  Add(t1, "result/success",
      R"({"type":"result","num_turns":3.9,"total_cost_usd":"0.5","duration_ms":1200.7,)"
      R"("usage":{"input_tokens":7,"cost":1.50}})",
      7);
  Add(t2, "start", R"({"resume":2})", 8);
  Add(t2, "start", R"({"resume":"yes"})", 9);
  Add(t2, "result", R"({"total_cost_usd":0.25,"num_turns":-2.5,"usage":[1],"resume":0})", 10);

  // nullopt asks for every task, unlike the empty list further down, which asks for none.
  auto all = st_->ResultSteps(ctx_, std::nullopt);
  ASSERT_TRUE(all) << all.error().What();
  ASSERT_EQ(all->size(), 5u);
  const ResultStep& start = (*all)[0];
  EXPECT_EQ(start.Type, "start");
  EXPECT_EQ(start.TaskID, t1);
  EXPECT_EQ(start.TS, 5);
  EXPECT_TRUE(start.Resume);
  EXPECT_FALSE(start.Cost || start.Turns || start.DurationMS);
  EXPECT_TRUE(start.Usage.IsNull());

  const ResultStep& r1 = (*all)[1];
  EXPECT_EQ(r1.Type, "result/success");
  EXPECT_EQ(r1.Turns, 3);
  EXPECT_FALSE(r1.Cost) << "a text cost is no figure";
  EXPECT_EQ(r1.DurationMS, 1200);
  // The 1.50 keeps its last zero, so the usage is carried in its stored spelling and not rewritten
  // from a double.
  EXPECT_EQ(testing::Compact(r1.Usage), R"({"input_tokens":7,"cost":1.50})");
  EXPECT_FALSE(r1.Resume);

  EXPECT_TRUE((*all)[2].Resume) << "a number not zero";
  EXPECT_FALSE((*all)[3].Resume) << "a text";
  const ResultStep& r2 = (*all)[4];
  EXPECT_EQ(r2.Cost, 0.25);
  EXPECT_EQ(r2.Turns, -2) << "truncated toward zero";
  EXPECT_TRUE(r2.Usage.IsNull()) << "a list is no usage";
  EXPECT_FALSE(r2.Resume);

  auto only2 = st_->ResultSteps(ctx_, std::vector<int64_t>{t2});
  ASSERT_TRUE(only2);
  EXPECT_EQ(only2->size(), 3u);
  // More ids than a statement takes parameters.
  std::vector<int64_t> many(40000, t2 + 1000);
  // The one id that has steps comes last, behind 40000 others, so a list cut at SQLite's usual
  // limit of 32766 parameters would lose it. The two rows expected are its start and its result.
  many.push_back(t1);
  auto lots = st_->ResultSteps(ctx_, many);
  ASSERT_TRUE(lots) << lots.error().What();
  EXPECT_EQ(lots->size(), 2u);
  auto none = st_->ResultSteps(ctx_, std::vector<int64_t>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Missing figures are written as null and not left out, and the whole second 7 has no decimal
  // point.
  EXPECT_EQ(testing::Compact(r1.ToJSON()),
            R"({"task_id":)" + std::to_string(t1) +
                R"(,"ts":7,"type":"result/success","cost":null,"usage":{"input_tokens":7,"cost":1.50},)"
                R"("turns":3,"duration_ms":1200,"resume":false})");
}

TEST_F(StepsTest, ConcurrentRunsAddTheirStepsEach) {
  constexpr int kRuns = 8, kLines = 25;
  std::vector<int64_t> tasks;
  for (int i = 0; i < kRuns; ++i) tasks.push_back(AddTaskRow());
  Events();
  std::vector<std::thread> threads;
  // The threads only count failures here; the checks run on the main thread after the join.
  std::atomic<int> failures{0};
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The task list is complete by now and is only read.
    threads.emplace_back([&, i] {
      for (int n = 0; n < kLines; ++n) {
        auto s = st_->AddStep(base::Context(), tasks[i], "result",
                              Obj{{"type", "result"}, {"n", n}});
        if (!s || !*s) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 runs of 25 lines must give 200 events, so none may be lost when runs publish at the same
  // time.
  EXPECT_EQ(EventsOf("step").size(), static_cast<size_t>(kRuns * kLines));
  for (int64_t task : tasks) {
    auto steps = st_->Steps(ctx_, task, 0);
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), static_cast<size_t>(kLines));
    // Each run's own steps come back in the order it added them.
    for (int n = 0; n < kLines; ++n) {
      // Each payload holds its own position, so a lost, doubled or swapped step shows at its
      // index. How the steps of different tasks interleave is left open.
      EXPECT_EQ((*steps)[n].Payload, R"({"type":"result","n":)" + std::to_string(n) + "}");
    }
  }
}

}  // namespace
}  // namespace orim::store
