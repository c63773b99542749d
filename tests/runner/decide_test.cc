// The decisions over one engine line (StepRun, then DecideActions after the
// limit step), as a table: each case is a line of the engine, the run's
// state before it and what the limit step made of it; the outcome is
// written as one line of what the run does and stores.
#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "runner/lines.h"
#include "runner/oversize.h"

namespace orim::runner {
namespace {

// One line of what the actions say: the store writes in order, then the
// run's choices and the state the decisions changed.
std::string Describe(const LineStep& step, const LineActions& a) {
  std::vector<std::string> out;
  for (const auto& w : a.store) {
    // A kind without a case here would add nothing to the text, so a new kind of store write needs
    // its own case before the table can check it.
    switch (w.kind) {
      case StoreAction::Kind::kSessionID:
        out.push_back("session " + w.text);
        break;
      case StoreAction::Kind::kMessage:
        // A null value adds nothing after the text; a quiet message reads assistant "hi"
        // {"quiet":true}.
        out.push_back(w.role + " \"" + w.text + "\"" + (w.value.IsNull() ? "" : " " + json::Marshal(w.value).value_or("?")));
        break;
      case StoreAction::Kind::kStep: {
        std::string payload = json::Marshal(w.value).value_or("?");
        // Only a rate_limit step shows its payload, because there the payload carries the decision
        // (text and until). For other steps the name is enough, which keeps the expected strings
        // short.
        out.push_back("step " + w.text + (w.text == "rate_limit" ? " " + payload : ""));
        break;
      }
      case StoreAction::Kind::kLimit:
        out.push_back(fmt::format("limit {} until {}", w.limit.Kind, w.until));
        break;
    }
  }
  // The state after both calls: StepRun's changes with those of DecideActions on top. A nudge on
  // the last open turn therefore ends at turns 1, one popped and one pushed.
  const RunState& r = a.next;
  if (!a.taken.empty()) {
    std::vector<std::string> ids;
    for (int64_t id : a.taken) ids.push_back(std::to_string(id));
    out.push_back("taken " + base::Join(ids, ","));
  }
  // The pop, the replay and the cleared hold are read from StepRun's result, the other choices
  // from DecideActions. That is why both structs are passed in.
  if (step.popTurn) out.push_back("pop");
  if (a.pushTurn) out.push_back(a.pushTurn->quiet ? "push quiet" : "push");
  if (!step.replay.empty()) out.push_back(fmt::format("replay {}", step.replay.size()));
  if (step.clearHold) out.push_back(step.endOutage ? "clear hold and outage" : "clear hold");
  if (a.closeInput) out.push_back("close");
  if (a.settle) out.push_back("settle");
  if (a.nudge) out.push_back(fmt::format("nudge {} {}/{}", a.nudgeTool, a.nudgeNo, kMaxNudges));
  if (a.refusedAgain) out.push_back("refused again");
  if (a.compactSize > 0) out.push_back(fmt::format("compact {}", a.compactSize));
  if (r.oversize) out.push_back("oversize: " + r.oversizeWhy);
  if (r.synthErr) out.push_back("synthetic error");
  if (!r.glitched.empty()) out.push_back("glitched " + r.glitched);
  if (r.owed) out.push_back("owed");
  // Written whatever the line did, so a description is never empty and a wrong turn count fails
  // even a case that expects no other action.
  out.push_back(fmt::format("turns {}", r.turns));
  return base::Join(out, "; ");
}

// One row of the table. The limit step itself is not run: its outcome is given by hand, so a row
// can pair a line with any limit state.
struct Case {
  std::string name;
  std::string line;
  // May be nullptr, which leaves the starting state untouched; the loop tests for that, since
  // calling an empty std::function throws.
  std::function<void(RunState&)> before;  // from a background run with one open turn
  LimitStep limit;
  std::string want;
};

// Has no retry time, so the 1000 in the expected "limit five_hour until 1000" comes from the limit
// step's pausedUntil.
Limit FiveHour() {
  Limit l;
  l.Kind = "five_hour";
  return l;
}

// Carries its own retry time. The outage step sets no pausedUntil, so the expected "until 2000"
// can only come from here.
Limit Overload() {
  Limit l;
  l.Kind = "overload";
  l.RetryAt = Time(std::chrono::seconds(2000));
  return l;
}

// A chat with earlier history. Both flags matter for a "too long" refusal: the fresh chat case
// sets chat alone and expects neither an oversize nor "refused again".
void Chat(RunState& s) {
  s.chat = true;
  s.hadHistory = true;
}

const char* const kInit = R"({"type":"system","subtype":"init","session_id":"s1"})";
const char* const kSuccess = R"({"type":"result","subtype":"success","result":"done"})";
// The same refusal comes in two shapes: here as an assistant message, which leaves the turn open,
// and below as a result, which pops it.
const char* const kSyntheticTooLong =
    R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"Prompt is too long"}]}})";
// The subtype says success, but is_error decides: the cases with this line expect no "clear hold",
// unlike those with kSuccess.
const char* const kResultTooLong = R"({"type":"result","subtype":"success","is_error":true,"result":"Prompt is too long"})";
const char* const kLimitResult =
    R"({"type":"result","subtype":"success","is_error":true,"result":"You've hit your session limit · resets 5pm"})";

// Each case starts from a fresh RunState, so cases do not depend on their order. The whole
// description is compared, so an unexpected extra action fails a case just as a missing one does.
TEST(DecideLine, Table) {
  const LimitStep none;
  LimitStep noticed;  // without an account source: the engine's notice limited the run
  noticed.limitedNow = noticed.limited = true;
  noticed.limitText = "You've hit your session limit · resets 5pm";
  noticed.pausedUntil = 1000;
  // The copy keeps pausedUntil at 1000. With the text cleared and a limit set, the outcome is a
  // stored limit instead of a rate_limit step.
  LimitStep account = noticed;  // with one: the account's limit
  account.limitText.clear();
  account.limit = FiveHour();
  LimitStep outage;
  outage.limitedNow = outage.limited = true;
  outage.limit = Overload();
  outage.failOverload = true;
  // Neither limited flag is set, so the run goes on as unlimited: the note is stored as a system
  // message and the result still settles the run.
  LimitStep gave_up;
  gave_up.gaveUp = true;
  gave_up.gaveUpNote = "gave up";
  gave_up.failOverload = true;
  const auto limits = [](RunState& s) { s.limits = true; };

  // The parts of each expected string follow the order in which Describe appends them: store
  // writes first, turns last. It is not the order in which the run acts on them.
  const std::vector<Case> cases = {
      {"system/init records the session", kInit, nullptr, none, "session s1; step system/init; turns 1"},
      {"system/init without a session id", R"({"type":"system","subtype":"init","session_id":""})", nullptr, none,
       "step system/init; turns 1"},
      {"assistant texts become messages, a tool call is remembered",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"tool_use","id":"t1","name":"Bash"},{"type":"text","text":""}]}})",
       nullptr, none, "assistant \"one\"; step assistant; turns 1"},
      {"the texts of a quiet turn are quiet",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})",
       [](RunState& s) { s.current = turnInfo{true, false, {}}; }, none,
       "assistant \"hi\" {\"quiet\":true}; step assistant; turns 1"},
      {"a tool result with missing arguments is a glitch",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"InputValidationError: Bash failed: required parameter command is missing"}]}})",
       [](RunState& s) { s.tools["t1"] = "Bash"; }, none, "step user; glitched Bash; turns 1"},
      {"the last result settles and closes the input", kSuccess, nullptr, none,
       "step result/success; pop; clear hold; close; settle; turns 0"},
      {"a success ends an outage limit in force", kSuccess, [](RunState& s) { s.outageLimit = true; }, none,
       "step result/success; pop; clear hold and outage; close; settle; turns 0"},
      {"with background tasks the input stays open", kSuccess, [](RunState& s) { s.background = 2; }, none,
       "step result/success; pop; clear hold; settle; turns 0"},
      {"a result with turns still written settles nothing", kSuccess, [](RunState& s) { s.turns = 2; }, none,
       "step result/success; pop; clear hold; turns 1"},
      {"a settled run whose input is closed settles again", kSuccess,
       [](RunState& s) {
         // One turn remains after the pop (2 to 1), which would normally hold back the settling.
         // No "close" is expected, as the input is closed already.
         s.turns = 2;
         s.settled = true;
         s.stdinOpen = false;
       },
       none, "step result/success; pop; clear hold; settle; turns 1"},
      {"a result for a background task counts no turn",
       R"({"type":"result","subtype":"success","result":"bg","origin":{"kind":"task"}})", nullptr, none,
       "step result/success; clear hold; owed; turns 1"},
      {"an error result ends the turn without clearing the hold",
       R"({"type":"result","subtype":"error_during_execution","is_error":true})", nullptr, none,
       "step result/error_during_execution; pop; close; settle; turns 0"},
      {"success with is_error is an error", R"({"type":"result","subtype":"success","is_error":true,"result":"x"})",
       nullptr, none, "step result/success; pop; close; settle; turns 0"},
      {"a glitched turn's success nudges", kSuccess, [](RunState& s) { s.glitched = "Bash"; }, none,
       "step result/success; pop; push; clear hold; nudge Bash 1/2; turns 1"},
      {"no nudge past the last one", kSuccess,
       [](RunState& s) {
         // All nudges are used up, so the glitched turn ends like a plain success, with no push
         // and turns at 0.
         s.glitched = "Bash";
         s.nudges = kMaxNudges;
       },
       none, "step result/success; pop; clear hold; close; settle; turns 0"},
      {"no nudge while shutting down", kSuccess,
       [](RunState& s) {
         s.glitched = "Bash";
         s.closing = true;
       },
       none, "step result/success; pop; clear hold; close; settle; turns 0"},
      {"an engine limit notice without an account source", kLimitResult, nullptr, noticed,
       "step result/success; step rate_limit {\"text\":\"You've hit your session limit · resets 5pm\",\"until\":1000.0}; "
       "pop; close; settle; turns 0"},
      {"the account's limit is recorded and replaces the refusal",
       R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"You've hit your session limit · resets 5pm"}]}})",
       limits, account, "step assistant; limit five_hour until 1000; close; turns 1"},
      {"an outage limit is recorded until its retry", R"({"type":"system","subtype":"api_retry","attempt":1})",
       limits, outage, "step system/api_retry; limit overload until 2000; close; turns 1"},
      {"the outage back-off's give-up note", R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 529 overloaded"})",
       limits, gave_up, "step result/success; system \"gave up\"; pop; close; settle; turns 0"},
      {"a limited run's result closes the input", kSuccess, [](RunState& s) {
         // Compare the case of two written turns without a limit: there the input stays open, here
         // it is closed although one turn is left, and nothing settles.
         s.turns = 2;
         s.limited = true;
       },
       LimitStep{false, true, std::nullopt, false, "", false, "", 0},
       "step result/success; pop; clear hold; close; turns 1"},
      {"api_retry is a step", R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10})", nullptr, none,
       "step system/api_retry; turns 1"},
      {"a synthetic refusal of a chat about to be reset is quiet", kSyntheticTooLong,
       [](RunState& s) {
         // The message is marked quiet because the reset is allowed. An assistant line pops no
         // turn, so turns stays 1.
         Chat(s);
         s.resetAllowed = true;
       },
       none, "assistant \"Prompt is too long\" {\"quiet\":true}; step assistant; synthetic error; turns 1"},
      {"an oversized chat is handed to the reset", kResultTooLong,
       [](RunState& s) {
         // Both message ids are reported as taken and both are replayed, hence "replay 2". There
         // is no "settle", because the reset takes over.
         Chat(s);
         s.resetAllowed = true;
         s.current = turnInfo{false, false, {7, 8}};
       },
       none, "step result/success; taken 7,8; pop; replay 2; close; oversize: Prompt is too long; turns 0"},
      {"a quiet turn's messages are not replayed", kResultTooLong,
       [](RunState& s) {
         // Id 7 is still reported as taken, but the turn is quiet, so no replay is expected.
         Chat(s);
         s.resetAllowed = true;
         s.current = turnInfo{true, false, {7}};
       },
       none, "step result/success; taken 7; pop; close; oversize: Prompt is too long; turns 0"},
      {"refused again without a reset", kResultTooLong, Chat, none,
       "step result/success; pop; close; settle; refused again; turns 0"},
      {"a fresh chat's refusal is no oversize", kResultTooLong, [](RunState& s) { s.chat = true; }, none,
       "step result/success; pop; close; settle; turns 0"},
      {"a big chat is compacted once", kSuccess,
       [](RunState& s) {
         // One token over the threshold, and the expected text shows this full size, 200001,
         // rather than the excess.
         Chat(s);
         s.ctxTokens = kCompactTokens + 1;
       },
       none, "step result/success; pop; clear hold; close; settle; compact 200001; turns 0"},
      {"a chat compacted before is not compacted again", kSuccess,
       [](RunState& s) {
         Chat(s);
         s.ctxTokens = kCompactTokens + 1;
         s.compacted = true;
       },
       none, "step result/success; pop; clear hold; close; settle; turns 0"},
      {"background tasks changed", R"({"type":"system","subtype":"background_tasks_changed","tasks":[1,2]})", nullptr,
       none, "step system/background_tasks_changed; turns 1"},
      {"tool progress", R"({"type":"tool_progress"})", nullptr, none, "step tool_progress; turns 1"},
      {"the engine's reply shows it took the turn up", R"({"type":"assistant","message":{"content":[]}})",
       [](RunState& s) { s.current = turnInfo{false, false, {5}}; }, none, "step assistant; taken 5; turns 1"},
      {"a turn is taken up once", kInit,
       [](RunState& s) {
         // With frontTaken already set, id 5 is not reported a second time.
         s.current = turnInfo{false, false, {5}};
         s.frontTaken = true;
       },
       none, "session s1; step system/init; turns 1"},
      {"a result takes up its turn and the next written one", kSuccess,
       [](RunState& s) {
         // The result ends the turn holding 5 and moves on to the one holding 6 and 7, so all
         // three ids are reported at once while turns drops from 2 to 1.
         s.turns = 2;
         s.current = turnInfo{false, false, {5}};
         s.following = turnInfo{false, false, {6, 7}};
       },
       none, "step result/success; taken 5,6,7; pop; clear hold; turns 1"},
      {"a background task's result takes nothing up", R"({"type":"result","subtype":"success","origin":{"kind":"task"}})",
       [](RunState& s) { s.current = turnInfo{false, false, {5}}; }, none,
       "step result/success; clear hold; owed; turns 1"},
      {"an unknown type is only a step", R"({"type":"something_new","x":1})", nullptr, none,
       "step something_new; turns 1"},
      {"no type at all", R"({"x":1})", nullptr, none, "step ; turns 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ParseLine(c.line);
    // Stops the whole table, since the parsed line is dereferenced below.
    ASSERT_TRUE(e) << c.line;
    RunState s;
    s.turns = 1;
    s.stdinOpen = true;
    // A turn that is not quiet and holds no message ids, so "taken" shows up only in cases that
    // set ids themselves.
    s.current = turnInfo{};
    s.now = Time(std::chrono::seconds(100));
    // Runs after the defaults, so a case can override any of them.
    if (c.before) c.before(s);
    const LineStep step = StepRun(*e, s);
    EXPECT_EQ(Describe(step, DecideActions(*e, step, c.limit)), c.want);
  }
}

// The bookkeeping each line leaves in the run's state.
TEST(DecideLine, Bookkeeping) {
  RunState s;
  s.turns = 1;
  s.stdinOpen = true;
  // Starts as true so that a line counted as activity visibly clears it.
  s.afterResult = true;
  s.now = Time(std::chrono::seconds(100));

  // Returns the state after StepRun alone and leaves the one passed in unchanged, so each check
  // below starts from s and not from the previous result.
  auto run = [](const std::string& line, const RunState& s) {
    auto e = ParseLine(line);
    EXPECT_TRUE(e) << line;
    return StepRun(*e, s).next;
  };
  // Tool progress is no activity; any other line is.
  RunState r = run(R"({"type":"tool_progress"})", s);
  EXPECT_TRUE(r.afterResult);
  // Still the default time, although now is 100 seconds: the line did not touch it.
  EXPECT_EQ(r.quietSince, Time{});
  r = run(R"({"type":"assistant","message":{"usage":{"input_tokens":5,"cache_read_input_tokens":7},"content":[{"type":"tool_use","id":"t1"}]}})", s);
  EXPECT_FALSE(r.afterResult);
  EXPECT_EQ(r.quietSince, s.now);
  // Input tokens and tokens read from the cache both count: 5 + 7 = 12.
  EXPECT_EQ(r.ctxTokens, 12);
  // The tool call has no name, so a placeholder is stored under its id.
  EXPECT_EQ(r.tools, (std::map<std::string, std::string>{{"t1", "a tool"}}));
  r = run(R"({"type":"system","subtype":"background_tasks_changed","tasks":[1,2,3]})", s);
  EXPECT_EQ(r.background, 3);

  // A result: the context size is taken and reset, the result counted.
  s.ctxTokens = 40;
  r = run(kSuccess, s);
  EXPECT_TRUE(r.afterResult);
  EXPECT_EQ(r.lastTokens, 40);
  EXPECT_EQ(r.ctxTokens, 0);
  EXPECT_EQ(r.results, 1);

  // The result the run keeps: the line, or with a notice the scrubbed line.
  auto e = ParseLine(kLimitResult);
  ASSERT_TRUE(e);
  LimitStep lim;
  lim.limitedNow = lim.limited = true;
  lim.limit = FiveHour();
  RunState with = s;
  with.limits = true;
  const LineStep step = StepRun(*e, with);
  const LineActions a = DecideActions(*e, step, lim);
  ASSERT_TRUE(a.lastResult);
  // The engine's own wording in the kept result has been replaced by the text made from the
  // account's limit.
  EXPECT_EQ(a.lastResult->Val("result").Str(), kelmoauth::Text(lim.limit));
  EXPECT_TRUE(a.next.glitched.empty() && a.next.tools.empty());
  EXPECT_FALSE(ParseLine("not json"));
  // Valid JSON is not enough, the line must be an object. An object without a type does parse, as
  // the table's last case shows.
  EXPECT_FALSE(ParseLine("[1]"));
}

}  // namespace
}  // namespace orim::runner
