// Oversized sessions: the refusal texts, the cleaned reason, hand-off and
// action events, the compaction turn and the hand-over to core's reset.
#include "runner/oversize.h"

#include <filesystem>
#include <fstream>

#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::RunnerTest;

TEST(Oversize, ErrorTexts) {
  const std::string long_text = "prompt is too long" + std::string(2001 - 18, 'x');
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"API Error: 413 request too big", true},
      {"api error: 400 bad", true},
      {"API ERROR: 413", true},
      {"API Error: 429 slow down", false},
      {"API Error: 4000", false},
      {"Prompt is too long", true},
      {"context_length_exceeded", true},
      {"This model's maximum context length is 200000", true},
      {"input exceeds the context window", true},
      {"too many input tokens", true},
      {"all fine", false},
      {"", false},
      {long_text, false},
      {long_text.substr(0, 2000), true},
  };
  for (const auto& c : cases) EXPECT_EQ(OversizeError(c.text), c.want) << c.text.substr(0, 40);
}

TEST(Oversize, Clean) {
  const std::string three_hundred(300, 'a');
  const struct {
    std::string in, want;
  } cases[] = {
      {"  a\t\tb\n\nc  ", "a b c"},
      {"", ""},
      {" \n\t ", ""},
      {"x\xc2\xa0y", "x y"},
      {three_hundred, three_hundred},
      {three_hundred + "b", three_hundred + "…"},
      {std::string(299, 'a') + "  b", std::string(299, 'a') + " …"},
      {std::string(301, 'a'), three_hundred + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in.substr(0, 20);
  std::string persian;
  for (int i = 0; i < 301; ++i) persian += "\xd8\xb9";
  EXPECT_EQ(clean(persian), persian.substr(0, 600) + "…");
}

TEST(Oversize, UsageCountersAddOnlyPositiveWholeNumbers) {
  const struct {
    std::string usage;
    int64_t want;
  } cases[] = {
      {R"({"input_tokens":100,"cache_read_input_tokens":200000,"cache_creation_input_tokens":1})", 200101},
      {R"({"input_tokens":"100","cache_read_input_tokens":-5,"cache_creation_input_tokens":2.5})", 0},
      {R"({"input_tokens":7,"output_tokens":1000})", 7},
      {"null", 0},
  };
  for (const auto& c : cases) {
    auto ev = json::ParseJSON(R"({"type":"assistant","message":{"usage":)" + c.usage + "}}");
    ASSERT_TRUE(ev);
    EXPECT_EQ(contextTokens(*ev->IfObj()), c.want) << c.usage;
  }
}

TEST(Oversize, HandoffAndActionEvents) {
  const struct {
    std::string event;
    bool handoff;
    std::string reason;
    bool action;
  } cases[] = {
      {R"({"action":"clear","reason":"size"})", true, "size", true},
      {R"({"action":"clear","reason":""})", false, "", true},
      {R"({"action":"compact","reason":"tokens"})", false, "tokens", true},
      {R"({"action":"clear","reason":5})", false, "", true},
      {R"({"action":false})", false, "", false},
      {R"({"action":0,"reason":"x"})", false, "x", false},
      {R"({"quiet":true})", false, "", false},
      {"[1]", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHandoff(c.event), c.handoff) << c.event;
    EXPECT_EQ(eventReason(c.event), c.reason) << c.event;
    auto v = c.event.empty() ? json::Value() : json::ParseJSON(c.event).value_or(json::Value());
    EXPECT_EQ(actionEvent(v), c.action) << c.event;
  }
  EXPECT_FALSE(actionEvent(json::Value::Invalid(Error("bad"))));
}

TEST(Oversize, HandoffsFirst) {
  auto msg = [](int64_t id, json::Value ev) {
    store::Message m;
    m.ID = id;
    m.Event = std::move(ev);
    return m;
  };
  const json::Obj handoff{{"action", "clear"}, {"reason", "oversize"}};
  std::vector<store::Message> in{msg(1, nullptr), msg(2, handoff), msg(3, json::Obj{{"quiet", true}}), msg(4, handoff)};
  std::vector<int64_t> ids;
  for (const auto& m : handoffOrdered(in)) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 4, 1, 3}));
  std::vector<store::Message> plain{msg(5, nullptr), msg(6, nullptr)};
  ids.clear();
  for (const auto& m : handoffOrdered(plain)) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 6}));
}

TEST(Oversize, RaiseOOMScore) {
  const auto path = std::filesystem::temp_directory_path() / ("orim-oom-" + std::to_string(::getpid()));
  std::ofstream(path) << "0";
  ASSERT_TRUE(raiseOOMScore(path.string()));
  std::ifstream in(path);
  std::string got;
  in >> got;
  EXPECT_EQ(got, "500");
  std::filesystem::remove(path);
  EXPECT_FALSE(raiseOOMScore(path.string()));  // it must exist
  EXPECT_FALSE(std::filesystem::exists(path));
  if (std::filesystem::exists("/proc/self/oom_score_adj")) {
    // A child of its own: raising this process's score would outlive the test.
    const pid_t pid = ::fork();
    if (pid == 0) _exit(raiseOOMScore("/proc/self/oom_score_adj") ? 0 : 1);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

class OversizeRuns : public RunnerTest {};

TEST_F(OversizeRuns, CompactIsQueuedAsAQuietSystemTurn) {
  auto r = NewRunner();
  const int64_t id = AddTask("chat", "hi");
  auto p = std::make_shared<Proc>();
  p->TaskID = id;
  RunnerAccess::queueCompact(*r, *p, 200001);
  auto msgs = st_->Messages(ctx_, id);
  ASSERT_TRUE(msgs);
  const store::Message& m = msgs->back();
  EXPECT_EQ(m.Role, "system");
  EXPECT_EQ(m.Text, "/compact " + std::string(kCompactFocus));
  EXPECT_EQ(*m.Event.MarshalJSON(), R"({"action":"compact","focus":")" + std::string(kCompactFocus) +
                                        R"(","auto":true,"reason":"tokens"})");
  const auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      fmt::format("task {}: the last turn's context was 200001 tokens (over 200000); queueing a "
                                  "quiet /compact",
                                  id)),
            logs.end());
}

TEST_F(OversizeRuns, ResetOnlyPlainOversizedRuns) {
  auto r = NewRunner();
  struct Call {
    int64_t task;
    std::vector<int64_t> ids;
    std::string reason;
  };
  std::vector<Call> calls;
  std::optional<Error> fail;
  r->ResetChat = [&](const base::Context&, int64_t task, const std::vector<int64_t>& ids, const std::string& why) {
    calls.push_back({task, ids, why});
    return fail ? Result<void>(*fail) : Ok();
  };
  const struct {
    std::string name;
    void (*mark)(Proc&);
    bool want;
  } cases[] = {
      {"plain", [](Proc&) {}, true},
      {"not oversize", [](Proc& p) { p.oversize = false; }, false},
      {"paused", [](Proc& p) { p.paused = true; }, false},
      {"stopping", [](Proc& p) { p.stopping = true; }, false},
      {"limited", [](Proc& p) { p.limited = true; }, false},
      {"overflow", [](Proc& p) { p.overflow = true; }, false},
  };
  for (const auto& c : cases) {
    calls.clear();
    Proc p;
    p.TaskID = 9;
    p.oversize = true;
    p.oversizeWhy = "Prompt is too long";
    p.replay = {3, 4};
    c.mark(p);
    EXPECT_EQ(RunnerAccess::resetOversized(*r, p), c.want) << c.name;
    EXPECT_EQ(calls.size(), c.want ? 1u : 0u) << c.name;
    if (c.want) {
      EXPECT_EQ(calls[0].task, 9);
      EXPECT_EQ(calls[0].ids, (std::vector<int64_t>{3, 4}));
      EXPECT_EQ(calls[0].reason, "Prompt is too long");
    }
  }
  fail = Error("busy");
  Proc p;
  p.TaskID = 9;
  p.oversize = true;
  EXPECT_FALSE(RunnerAccess::resetOversized(*r, p));
  const auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "task 9: the session was refused as too large but the automatic reset failed: busy"),
            logs.end());
}

}  // namespace
}  // namespace orim::runner

namespace orim::runner {
namespace {

class OversizeLines : public testing::RunnerTest {
 public:
  std::shared_ptr<Proc> Live(Runner& r, bool resumed) {
    id_ = AddTask("chat", "prompt");
    EXPECT_TRUE(st_->TakePending(ctx_, id_));
    EXPECT_TRUE(st_->UpdateTask(ctx_, id_, {{"status", store::Arg("running")}}));
    auto p = std::make_shared<Proc>();
    p->TaskID = id_;
    p->Kind = "chat";
    p->stdinOpen = true;
    p->resumed = resumed;
    p->turns = 2;
    p->pend.push_back(turnInfo{false, false, {11, 12}});
    p->pend.push_back(turnInfo{false, false, {13}});
    p->exited.Fire();
    RunnerAccess::addProc(r, p);
    return p;
  }
  int Compactions() {
    int n = 0;
    for (const auto& m : st_->Messages(ctx_, id_).value_or(std::vector<store::Message>{})) {
      if (m.Text.starts_with("/compact ")) ++n;
    }
    return n;
  }
  int64_t id_ = 0;
};

TEST_F(OversizeLines, OneCompactionPastTheThreshold) {
  auto r = NewRunner();
  auto p = Live(*r, true);
  RunnerAccess::handleLine(*r, p, R"({"type":"assistant","message":{"usage":{"input_tokens":200001},"content":[]}})");
  RunnerAccess::handleLine(*r, p, R"({"type":"result","subtype":"success","result":"ok"})");
  EXPECT_EQ(Compactions(), 1);
  RunnerAccess::handleLine(*r, p, R"({"type":"assistant","message":{"usage":{"input_tokens":250000},"content":[]}})");
  RunnerAccess::handleLine(*r, p, R"({"type":"result","subtype":"success","result":"ok"})");
  EXPECT_EQ(Compactions(), 1);  // once per run
}

TEST_F(OversizeLines, RefusalMarksTheRunForReset) {
  for (bool can_reset : {true, false}) {
    SCOPED_TRACE(can_reset);
    auto r = NewRunner();
    r->ResetChat = [](const base::Context&, int64_t, const std::vector<int64_t>&, const std::string&) { return Ok(); };
    r->CanReset = [can_reset](int64_t) { return can_reset; };
    auto p = Live(*r, true);
    RunnerAccess::handleLine(*r, p, R"({"type":"result","subtype":"error","is_error":true,"result":"Prompt is too long"})");
    std::lock_guard lock(RunnerAccess::mu(*r));
    EXPECT_EQ(p->oversize, can_reset);
    if (can_reset) {
      EXPECT_FALSE(p->stdinOpen);
      EXPECT_EQ(p->oversizeWhy, "Prompt is too long");
      EXPECT_EQ(p->replay, (std::vector<int64_t>{11, 12}));
    } else {
      const auto logs = Logs();
      EXPECT_NE(std::find(logs.begin(), logs.end(),
                          fmt::format("task {}: the engine refused the session as too large again (Prompt is too "
                                      "long); not resetting it twice in a row, the turn fails (clear the chat to "
                                      "start over)",
                                      id_)),
                logs.end());
    }
  }
}

TEST_F(OversizeLines, NoHistoryNoReset) {
  auto r = NewRunner();
  r->ResetChat = [](const base::Context&, int64_t, const std::vector<int64_t>&, const std::string&) { return Ok(); };
  auto p = Live(*r, false);
  RunnerAccess::handleLine(*r, p, R"({"type":"result","subtype":"error","is_error":true,"result":"Prompt is too long"})");
  std::lock_guard lock(RunnerAccess::mu(*r));
  EXPECT_FALSE(p->oversize);
}

}  // namespace
}  // namespace orim::runner

namespace orim::runner {
namespace {

TEST_F(OversizeLines, AStartedEngineGetsTheRaisedScore) {
  Scenario(R"({"turn": [[{"result": {}}]]})");
  const int64_t id = AddTask();
  auto r = NewRunner();
  const std::string path = cfg_.DataDir + "/oom_score_adj";
  { std::ofstream(path) << "0"; }
  r->oomAdjPath = [&](int) { return path; };
  ASSERT_TRUE(RunnerAccess::start(*r, ctx_, Task(id)));
  ASSERT_TRUE(WaitStatus(id, "done"));
  ASSERT_TRUE(WaitIdle(*r));
  std::ifstream in(path);
  std::string got;
  in >> got;
  EXPECT_EQ(got, "500");
}

}  // namespace
}  // namespace orim::runner
