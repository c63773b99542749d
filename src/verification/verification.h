// The project verification hooks the engine runs: verify-baseline when the
// owner's prompt arrives records a fingerprint of the working tree, and
// verify-run when the agent wants to stop compares the tree with it and,
// when it changed, runs the project's own checks within a fixed budget and
// either lets the agent stop or sends it back to repair.
//
// Each hook is one short-lived process reading one hook event (JSON) and
// writing one result line; what must outlive a hook lives in one state
// file per workspace and engine session under the state folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"

namespace orim::verification {

// The texts the hooks print.
inline constexpr std::string_view kIncompleteMessage =
    "Orim verification did not complete. Report this limitation; do not claim verified completion.";
inline constexpr std::string_view kSkippedMessage =
    "Orim checks skipped: the current prompt baseline is unavailable or invalid. No automatic project checks were "
    "run; report only checks actually performed.";
inline constexpr std::string_view kNoChecksMessage =
    "Orim checks: no automatic project check was found. Run the relevant tests and report only checks actually "
    "performed.";
inline constexpr std::string_view kLimitMessage =
    "Orim verification repair limit reached. Stop retrying and report the failed checks and remaining blockers.";
inline constexpr std::string_view kPassedMessage =
    "Orim configured checks passed on the final working-tree bytes. Report the commands run; visual QA still "
    "requires a browser check.";
inline constexpr std::string_view kFailureReason =
    "Orim verification failed. Repair the implementation, preserve tests, and rerun. ";
inline constexpr std::string_view kBudgetFailure =
    "Verification time budget exhausted; remaining checks were not completed.";
inline constexpr std::string_view kChangedFailure = "Checks changed source files; verify the final bytes.";
// What the commands print when --state is missing, empty or malformed.
inline constexpr std::string_view kStateUnavailableLine =
    "{\"systemMessage\":\"Orim verification state is unavailable; do not claim verified completion.\"}";

// Variables of the run that the project's checks never see: with them a
// check could reach the run's MCP socket and fetch its LLM token.
inline const std::vector<std::string>& WithheldEnv();

// The hook input (other members are ignored).
struct Event {
  std::string CWD;
  std::string Session;
  std::string Prompt;
};

// The hook output; each member is left out when empty. (The name Result is
// the error model's, so the hook's answer is HookResult here.)
struct HookResult {
  std::string Decision;
  std::string Reason;
  std::string Message;
};

// The state file of one workspace and session.
struct State {
  bool Verified = false;
  int64_t Version = 1;
  std::string CWD;
  std::string Session;
  std::optional<std::string> Baseline;
  int64_t Captured = 0;
  int64_t Failures = 0;
  std::string Passed;
};

// The project's check contract (.kelmo-checks.json).
struct Contract {
  std::vector<std::vector<std::string>> Commands;
  int64_t Timeout = 45;  // seconds per command, 1..90
  int64_t Repairs = 2;   // failed check runs allowed per prompt, 1..5
};

// What tests may change; the defaults are the running system.
struct Options {
  // The one budget for all commands of a stop.
  std::chrono::milliseconds Budget{std::chrono::seconds(90)};
  // The clocks (the wall clock dates the saved state).
  base::Clocks* Clocks = &base::RealClocks();
  // The limit of each git run.
  std::chrono::milliseconds GitLimit{std::chrono::seconds(5)};
};

// The hooks: each always writes exactly one result line.
void BaselineRun(const base::Context& ctx, const std::string& state_dir, std::istream& in, std::ostream& out,
                 const Options& opts = {});
void Run(const base::Context& ctx, const std::string& state_dir, std::istream& in, std::ostream& out,
         const Options& opts = {});

// Capture takes a new baseline for the workspace and session.
Result<void> Capture(const base::Context& ctx, const std::string& state_dir, const std::string& cwd,
                     const std::string& session, const std::string& prompt, const Options& opts = {});
// Check is the decision at a stop.
Result<HookResult> Check(const base::Context& ctx, const std::string& state_dir, const std::string& cwd,
                         const std::string& session, const std::string& prompt, const Options& opts = {});

// The pieces, exposed for tests.
struct LoadedContract {
  Contract contract;
  bool found = false;
};
Result<LoadedContract> loadContract(const std::string& workspace);
// fingerprint: the SHA-256 of HEAD's commit id (empty when unborn), git's
// status of the tree and the changed files' bytes, as 64 hex digits.
Result<std::string> fingerprint(const base::Context& ctx, const std::string& workspace, const Options& opts = {});
bool validFingerprint(std::string_view fp);
Result<std::string> statePath(const std::string& state_dir, const std::string& workspace, const std::string& session);
Result<void> saveState(const std::string& path, const State& st);
Result<std::string> workspace(const std::string& cwd, const std::string& session, const std::string& prompt);
// commandArgs: the program and arguments to start (here: as written).
Result<std::vector<std::string>> commandArgs(const std::vector<std::string>& command);
// EncodeLine: the result as one JSON line with < > & escaped.
std::string EncodeLine(const HookResult& r);

// limitedBuffer: bytes up to Max; a write that would pass it stores nothing
// and fails with "output limit".
struct limitedBuffer {
  size_t Max = 0;
  std::string Data;
  Result<void> Write(std::string_view b);
};

inline const std::vector<std::string>& WithheldEnv() {
  static const std::vector<std::string> names{"ORIM_AGENT_TASK_SECRET", "ORIM_AGENT_MCP_SOCKET",
                                               "ORIM_AGENT_MCP_URL"};
  return names;
}

}  // namespace orim::verification
