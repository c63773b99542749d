// Reading one engine output line, in three steps: ParseLine turns the line
// into a LineEvent; StepRun and DecideActions decide, from the event and a
// plain snapshot of the run (RunState), the run's new state and what to
// store, send and settle (LineActions); Runner::handleLine takes the
// snapshot, runs the account-limit step between the two decisions (it owns
// the runner-wide limit state) and carries the actions out. The decisions
// are pure: no store, no clock, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "runner/limits.h"
#include "runner/runner.h"

namespace orim::runner {

// Retry nudges a run gets for tool calls that reached the engine empty.
inline constexpr int kMaxNudges = 2;

// One decoded engine line and what its content says.
struct LineEvent {
  json::Obj ev;             // the decoded object
  std::string raw;          // the line without its surrounding white space
  std::string type;         // "type" ("" when it is no text)
  std::string kind;         // the step kind: type, then "/" and a set subtype
  bool assistant = false;   // an assistant message
  bool originResult = false;  // a result for a background task (non-empty origin.kind)
  bool synthetic = false;   // message.model is "<synthetic>"
  bool isError = false;     // is_error truthy
  bool success = false;     // subtype "success" without is_error
  // The assistant's text blocks (unwrapped, non-empty) and tool calls
  // (id, name: "a tool" without one).
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> calls;
  // The texts a refusal may be in: the texts, then a result's text.
  std::vector<std::string> errors;
  int64_t ctxSize = 0;       // an assistant message's context tokens
  std::string oversizeText;  // the first error that says the session is too large
  bool limitNotice = false;  // an error is an engine limit notice
  std::optional<int> background;  // system/background_tasks_changed: the tasks listed
  std::string sessionID;     // system/init: a non-empty session_id
};

// Exactly one JSON object on the line, read; else none.
std::optional<LineEvent> ParseLine(std::string_view line);

// What the decisions read of a run and of the runner; the run's part is
// written back after each step.
struct RunState {
  // Fixed for the line (read only).
  bool chat = false;          // Kind "chat"
  bool hadHistory = false;    // resumed, or a result seen before
  bool resetAllowed = false;  // an oversized chat may be handed to core's reset
  bool limits = false;        // an account limit source is wired
  bool closing = false;       // the runner is shutting down
  bool outageLimit = false;   // the limit in force is an overload or unreachable one
  Time now{};
  // The run's fields.
  int turns = 0;
  int background = 0;
  int nudges = 0;
  int results = 0;
  bool stdinOpen = false;
  bool limited = false;
  bool stopping = false;
  bool paused = false;
  bool oversize = false;
  bool compacted = false;
  bool synthErr = false;
  bool settled = false;
  bool afterResult = false;
  bool owed = false;
  Time quietSince{};
  int64_t ctxTokens = 0;
  int64_t lastTokens = 0;
  std::string oversizeWhy;
  std::string glitched;
  std::map<std::string, std::string> tools;
  std::optional<turnInfo> current;  // the oldest pending turn when the line came
  std::optional<turnInfo> following;  // and the one after it
  bool frontTaken = false;  // the engine's output showed it took the oldest turn up
};

// The bookkeeping of one line, before the limit step.
struct LineStep {
  RunState next;
  bool popTurn = false;            // the oldest pending turn is done
  std::vector<int64_t> taken;      // messages of the turns the engine took up with this line
  std::vector<int64_t> replay;     // messages to hand to the reset as well
  bool clearHold = false;          // a success ends the task's outage hold
  bool endOutage = false;          // and the overload or unreachable limit in force
  bool quiet = false;              // the line's messages are quiet
  bool refusedAgain = false;       // a reset chat was refused as too large again
  int64_t compactSize = 0;         // queue one compaction at this size
};

// What the account-limit step made of the line.
struct LimitStep {
  bool limitedNow = false;            // the line limited the run
  bool limited = false;               // the run is limited (now or before)
  std::optional<Limit> limit;         // the run's limit (with a source)
  bool gaveUp = false;                // the outage back-off gave up on the run
  std::string gaveUpNote;
  bool failOverload = false;          // the line showed an outage
  std::string limitText;              // without a source: the notice that limited the run
  double pausedUntil = 0;             // the runner's pause after the step
};

// One write to the store, in the order given; the first failure ends the rest.
struct StoreAction {
  enum class Kind { kSessionID, kMessage, kStep, kLimit };
  Kind kind = Kind::kStep;
  std::string role;     // kMessage
  std::string text;     // kMessage: the text; kSessionID: the id; kStep: the type
  json::Value value;    // kMessage: the event; kStep: the payload
  Limit limit;          // kLimit
  double until = 0;     // kLimit
};

// Everything the line leads to.
struct LineActions {
  RunState next;                      // the run's state after the line
  std::optional<json::Obj> lastResult;  // the run's last result is now this
  bool closeInput = false;
  bool settle = false;
  std::vector<StoreAction> store;
  // Messages whose turns the engine took up: recorded before the writes
  // (a failure is logged on its own and ends nothing).
  std::vector<int64_t> taken;
  bool nudge = false;   // send the retry nudge (its turn is counted in next)
  std::optional<turnInfo> pushTurn;  // the nudge's pending turn
  int nudgeNo = 0;
  std::string nudgeTool;
  bool refusedAgain = false;
  std::string oversizeText;
  int64_t compactSize = 0;
};

// The bookkeeping decision: activity, tool calls, the glitch seen, context
// size, and at a result the oversize and compaction choices and the turn
// count.
LineStep StepRun(const LineEvent& e, const RunState& s);
// The rest, once the limit step ran: the notice that replaces refusals,
// the retry nudge, closing the input, settling and the writes.
LineActions DecideActions(const LineEvent& e, const LineStep& step, const LimitStep& lim);

}  // namespace orim::runner
