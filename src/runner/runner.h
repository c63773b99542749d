// The task runner: one engine process per task run, started by the run
// loop under the concurrency cap, the night window, held agents, holds and
// pauses, driven over stream-json and watched to its end.
//
// Runner is a plain record: the wiring fills its configuration, store,
// registry and hooks; the tables below start empty. Core starts Run on a
// thread of its own and calls Shutdown when the server stops.
//
// Files: the run loop and schedule (loop.cc, runner.cc), a run's start and
// environment (start.cc, env*.cc, mcpconfig.cc, settings.cc), the
// stream-json protocol and an output line's decisions (protocol.cc, lines.*),
// outcomes and end records (outcome.cc), delivery, stops, pauses and owner
// questions (deliver.cc), recovery and the settle loop (recover.cc), account
// limits and outages (limits.*, limitstate.cc), oversized sessions
// (oversize.*), the faces the domain services see (seams.h). A message
// written to a run stays marked untaken until the engine's output shows it
// took the turn up, so a crash may send a turn twice but never loses it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "base/wait.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/groups.h"
#include "runner/limits.h"
#include "runner/runenv.h"
#include "runner/seams.h"
#include "store/errors.h"
#include "store/questions.h"
#include "store/store.h"
#include "winproc/child.h"
#include "winproc/winproc.h"

namespace orim::runner {

// Bad input from a caller ("task %d not found", "question %d is not open");
// recognised through Is(err, kErrValue) or As<ValueError>(err).
inline constexpr ErrorKind kErrValue{"runner value"};
struct ValueError {
  std::string Msg;
  const std::string& Message() const { return Msg; }
};
Error MakeValueError(std::string msg);

// One written turn: quiet, slash command, the messages it carries.
struct turnInfo {
  bool quiet = false;
  bool slash = false;
  std::vector<int64_t> ids;
};
struct turn {
  std::string text;
  turnInfo info;
};

// One live engine run. TaskID, Kind, AgentID, Secret, browser, resumed,
// exited and ended are fixed before the run is published; child, pid and
// stdin are set by spawn. The engine's standard input is closed once and
// written under wmu, never under the runner's mu; a Close that comes while a
// write is blocked on a full pipe closes it once that write returns (the
// stop that follows kills the reader, which ends it). Every other field is read and written only under
// the runner's mu.
struct Proc {
  int64_t TaskID = 0;
  std::string Kind;
  std::optional<int64_t> AgentID;
  std::string Secret;

  std::shared_ptr<winproc::Child> child;
  int pid = 0;
  std::shared_ptr<winproc::StdinWriter> stdin_;
  std::mutex wmu;

  int turns = 0;
  std::vector<int64_t> delivered;
  bool stdinOpen = false;
  bool stopping = false;
  bool cancelled = false;  // the owner's stop: the run's work is dropped
  bool limited = false;
  bool paused = false;
  std::string pauseNote;
  std::optional<json::Obj> lastResult;
  std::vector<std::string> stderr_;
  bool afterResult = false;
  bool owed = false;
  Time quietSince{};
  bool reaped = false;
  int background = 0;
  bool overflow = false;
  std::map<std::string, std::string> tools;
  std::string glitched;
  int nudges = 0;
  Time exitedAt{};
  int returncode = 0;
  int results = 0;
  std::vector<turnInfo> pend;
  // The engine's output showed that it took pend's first turn up (its
  // messages' untaken marks are dropped in the store).
  bool frontTaken = false;
  // The engine said it started (its init, a reply, a tool result or a
  // result): until then it has read none of the run's input.
  bool began = false;
  std::string browser;
  // When the engine was spawned, and whether it wrote a line since (the
  // engine's start time is counted once; see counting.h).
  std::chrono::steady_clock::time_point spawned{};
  std::atomic<bool> spoke{false};
  bool resumed = false;
  bool oversize = false;
  std::string oversizeWhy;
  std::vector<int64_t> replay;
  bool synthErr = false;
  int64_t ctxTokens = 0;
  int64_t lastTokens = 0;
  bool compacted = false;
  std::optional<Limit> limit;
  bool overload = false;
  bool gaveUp = false;
  std::string gaveUpNote;
  bool settled = false;
  int settledSeq = 0;
  bool notified = false;
  bool toldEmpty = false;
  bool reapKilled = false;  // the settle loop's one kill after the exit
  std::mutex smu;
  base::Signal exited;
  base::Signal ended;
  base::Signal finished;  // the end is recorded (or given up on)
};

// One live run as the status views see it.
struct RunInfo {
  int64_t TaskID = 0;
  std::string Kind;
  std::optional<int64_t> AgentID;
  bool AfterResult = false;
  bool Settled = false;
};

// A per-task start hold after overload or outage failures.
struct taskHold {
  Time until{};
  int count = 0;
  bool kicked = false;  // the run loop was woken once after until passed
};

// Where an owner's answer meets the run that asked: the answer is written
// at most once, before done fires; the run's end fires done with none.
struct answerBox {
  base::Signal done;
  std::optional<std::string> answer;
};

// An owner question a live run waits on.
struct waiter {
  int64_t taskID = 0;
  bool settled = false;
  std::shared_ptr<answerBox> box = std::make_shared<answerBox>();
};

// The longest engine output line, in bytes.
inline constexpr size_t kMaxLine = 16777216;
// The standard-error lines a run keeps.
inline constexpr size_t kStderrKeep = 50;
// The result of a task that was started with no input and no session.
inline constexpr const char* kNoInputResult = "the task had no input to start a run with";
// The note every background task's appended prompt ends with.
extern const char* const kBackgroundNote;

// The engine's account mode.
struct Auth {
  std::string Mode;  // "account" or "none"
  std::map<std::string, std::string> Env;
  std::optional<std::string> Missing;
  std::string BaseURL;
  std::string Helper;  // the LLM token helper's command line (account mode)
  json::Obj ToJSON() const;
};

// What the wiring hands a runner when it makes one.
struct Deps {
  config::Config Cfg;
  store::Store* Store = nullptr;
  registry::Registry* Reg = nullptr;
  base::LogFunc Logf;
  std::string HelperPath;
  std::shared_ptr<BrowserHarness> Harness;
  std::function<bool()> Root;
  // The account manager's tokens, limits and block reason (none: no
  // account).
  std::shared_ptr<KelmoTokens> Kelmo;
  std::shared_ptr<LimitSource> Limits;
  std::function<std::string(const base::Context&)> AccountNote;
  // The note while no engine is found, from whoever installs it (none: the
  // runner's own).
  std::function<std::string()> EngineNote;
  base::Clocks* Clocks = &base::RealClocks();
};

class Runner : public AgentRuns, public Answers {
 public:
  config::Config Cfg;
  store::Store* Store = nullptr;
  registry::Registry* Reg = nullptr;
  base::LogFunc Logf;
  std::function<void(const store::Task&)> OnEnd;
  std::function<std::string(const store::Task&)> ChatPrompt;
  std::function<Result<void>(const base::Context&, int64_t chat, const std::vector<int64_t>& ids,
                             const std::string& reason)>
      ResetChat;
  std::function<bool(int64_t task)> CanReset;
  std::function<Result<json::Obj>(const base::Context&, const std::string& task_dir,
                                  const std::map<std::string, std::string>& env)>
      ExtraServers;
  std::string HelperPath;
  std::function<std::string()> EngineNote;
  std::function<std::string(const base::Context&)> AccountNote;
  std::shared_ptr<KelmoTokens> Kelmo;
  std::shared_ptr<LimitSource> Limits;
  std::chrono::duration<double> LimitProbeEvery{0};
  std::function<std::string(const std::string& name)> Getenv;
  base::Clocks* Clocks = &base::RealClocks();
  std::chrono::duration<double> DBBackoff{0};
  std::function<bool()> Root;

  Runner() = default;
  explicit Runner(Deps d);
  // Ends what still runs (as Shutdown does, without waiting past the stop
  // grace) and joins every thread of the runner.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // ---- loop and lifecycle
  void Run(const base::Context& ctx);
  void Shutdown(const base::Context& ctx);
  void Kick() override;

  // ---- accessors
  bool Live(int64_t task) const override;
  std::vector<int64_t> LiveIDs() const;
  bool StdinOpen(int64_t task) const;
  // (agent id or none, found)
  std::pair<std::optional<int64_t>, bool> RunAgent(int64_t task) const;
  std::optional<int64_t> TaskForSecret(const std::string& secret) const;
  std::function<void()> AddSecret(const std::string& secret, int64_t task);
  std::vector<int64_t> Waiting() const;
  std::optional<int64_t> Blocking(int64_t task) const;
  double PausedUntil() const;
  void SetPausedUntil(double secs);
  std::string Blocked() const;
  std::string Owner(const base::Context& ctx) const;
  Result<bool> Held(const base::Context& ctx, std::optional<int64_t> agent) const;

  // ---- delivery, stop, pause and owner questions
  Result<void> Send(const base::Context& ctx, int64_t task, const std::string& text, const std::string& role = "",
                    const json::Value& event = json::Value()) override;
  Result<void> Stop(const base::Context& ctx, int64_t task);
  void PauseAll();
  // Holds new starts back (queued work waits, nothing is stopped) until
  // released; taking the hold waits for a start under way, so that LiveIDs
  // afterwards names every run that will live.
  void HoldStarts(bool on);
  void PauseAgent(int64_t agent, const std::string& note) override;
  Result<void> ResumePaused(const base::Context& ctx);
  Result<void> ResumeAgent(const base::Context& ctx, int64_t agent) override;
  Result<void> Apply(const base::Context& ctx, bool before, bool after);
  // Blocks until the owner answers, the run ends or ctx ends.
  Result<std::string> Ask(const base::Context& ctx, int64_t task, const std::string& kind, const std::string& text,
                          const json::Value& options, const json::Value& payload);
  // When the answer could not be sent on as a message, the error comes
  // back and `closed` (when given) still receives the closed question.
  Result<store::Question> Answer(const base::Context& ctx, int64_t question, const std::string& answer,
                                 std::optional<store::Question>* closed);
  Result<store::Question> Answer(const base::Context& ctx, int64_t question, const std::string& answer) override {
    return Answer(ctx, question, answer, nullptr);
  }

  // ---- recovery, reconcile and the live-run views
  Result<void> Recover(const base::Context& ctx);
  Result<std::vector<int64_t>> Reconcile(const base::Context& ctx);
  std::vector<RunInfo> Runs() const;
  std::optional<RunInfo> RunOf(int64_t task) const;
  // Enters a run record without a process (for benchmarks and tests): the
  // first function sets its afterResult, the second removes it.
  std::pair<std::function<void(bool)>, std::function<void()>> AddRun(const RunInfo& info);

  // ---- shared operations
  Result<std::string> ModelFor(const base::Context& ctx, const store::Task& t) const;
  void ModelChanged(int64_t task);
  std::string Gateway() const;

  // ---- engine executable, auth and environment
  std::string ClaudeBin(const base::Context& ctx) const;
  Result<std::string> BlockedReason(const base::Context& ctx) const;
  Result<std::map<std::string, std::string>> ClaudeEnv(const base::Context& ctx) const;
  Result<std::map<std::string, std::string>> RunEnv(const base::Context& ctx, const std::string& secret) const;
  Result<runner::Auth> Auth(const base::Context& ctx) const;
  // The run's MCP configuration.
  Result<json::Obj> MCPConfig(const base::Context& ctx, const std::string& secret, const std::string& dir) const;

  // ---- run environment: tools, browser, helpers, tokens
  // The browser harness (none when empty), filled by the wiring.
  std::shared_ptr<BrowserHarness> Harness;
  // Replaces the real stop of a browser daemon (tests).
  std::function<void(const std::string& name)> BrowserStop;
  // What the run's tools need: their folders and the browser harness.
  ToolDeps ToolNeeds() const;
  std::string CredentialsPath() const;
  std::string TokenHelperCmd() const;
  std::string LLMHelperCmd() const;
  json::Obj LocalMCPEntry(const std::string& secret, const std::string& path) const;
  bool SignedIn(const base::Context& ctx) const;
  Result<std::string> LLMToken(const base::Context& ctx) const;
  // The token source's LLMTokenStamp (0 without one: LLMToken then always
  // fails alike).
  std::optional<uint64_t> LLMTokenStamp() const;
  Result<std::string> MediaToken(const base::Context& ctx) const;
  std::optional<std::string> KelmoKey(const base::Context& ctx) const;
  // Everything to run the engine once outside a task (the engine check).
  struct CheckSessionResult {
    std::map<std::string, std::string> Env;
    std::vector<std::string> Args;
    std::function<void()> Cleanup;
  };
  Result<CheckSessionResult> CheckSession(const base::Context& ctx, const std::vector<std::string>& args);

  // ---- account limits (limitstate.cc)
  // A copy of the limit in force (the record's Limit; a member of that name
  // would hide the type here), and its JSON form or null.
  std::optional<Limit> CurrentLimit() const;
  json::Value LimitJSON() const;
  // The owner's "try again": the limit still in force, and whether the
  // account probe answered.
  std::pair<std::optional<Limit>, bool> Resume(const base::Context& ctx);
  // One pass of the limit loop: re-checks a limit due; the wait until the
  // next pass.
  std::chrono::duration<double> LimitTick(const base::Context& ctx);
  // A uniform draw from [0, 1) for the re-check jitter; absent: the
  // system's random source.
  std::function<double()> Rand;

 private:
  friend struct RunnerAccess;

  // ---- run environment (env_claude.cc, mcpconfig.cc, tools.cc)
  std::string childPath() const;
  // The helper program: HelperPath, else the running program.
  std::string helperProgram() const;
  std::optional<json::Obj> kelmoEntry(const base::Context& ctx, const std::string& secret) const;
  Result<json::Obj> extraServers(const base::Context& ctx, const std::string& dir) const;
  void stopBrowser(const std::string& name);
  void sweepBrowsers(Time now);
  void sweepOnce(Time now);
  // Waits for a sweep thread still running.
  void waitSweeps() const;

  // ---- internals shared by the runner's files
  Result<void> schedule(const base::Context& ctx);
  bool busyTask(int64_t task) const;
  bool isClosing() const;
  Result<void> start(const base::Context& ctx, const store::Task& t);
  Result<void> spawn(const std::shared_ptr<Proc>& p, const std::string& program,
                        const std::vector<std::string>& args, const std::string& dir,
                        const std::map<std::string, std::string>& env);
  void discardSpawn(const std::shared_ptr<Proc>& p);
  void watch(const base::Context& ctx, std::shared_ptr<Proc> p);
  void closeStdin(const std::shared_ptr<Proc>& p);
  bool writeRaw(const std::shared_ptr<Proc>& p, const std::string& text);
  bool write(const std::shared_ptr<Proc>& p, const std::string& text, bool quiet, bool slash,
             const std::vector<int64_t>& ids);
  void stopRun(const std::shared_ptr<Proc>& p, winSignal sig);
  void waitExit(const std::shared_ptr<Proc>& p, winSignal sig);
  void handleLine(const std::shared_ptr<Proc>& p, std::string_view line);
  // The run's settle loop; returns once stop is closed.
  void settle(const std::shared_ptr<Proc>& p, const base::Signal& stop);
  std::vector<store::Message> withdrawAuto(const base::Context& ctx, int64_t task, std::vector<store::Message> msgs);
  void settleTask(const std::shared_ptr<Proc>& p);
  void finish(const std::shared_ptr<Proc>& p);
  // Drops the untaken marks of the run's messages once its end is recorded.
  void dropUntaken(const std::shared_ptr<Proc>& p);
  Result<bool> recordEnd(const base::Context& ctx, const std::shared_ptr<Proc>& p);
  void ended(const base::Context& ctx, int64_t task);
  void interrupt(const std::function<bool(const Proc&)>& filter, const std::string& note);
  Result<void> requeue(const base::Context& ctx, const std::vector<store::Task>& tasks,
                       const std::function<Result<bool>(const store::Task&)>& decide);
  Result<void> requeueOrphan(const base::Context& ctx, const store::Task& t);
  void reap(const std::shared_ptr<Proc>& p, int background);
  void nudge(const std::shared_ptr<Proc>& p, const std::string& tool, int number);
  // Marks the run limited by an engine limit notice; mu must be held.
  bool checkLimitLocked(Proc& p, const std::string& text, const std::string& zone);
  // Queues a cancelled task again when input arrived while it was stopped.
  Result<bool> requeueParked(const base::Context& ctx, int64_t task);

  template <class F>
  auto retry(std::string_view op, F&& fn) -> decltype(fn());
  Result<store::Task> dbTask(const base::Context& ctx, int64_t id);
  Result<void> dbUpdate(const base::Context& ctx, int64_t id, const store::Changes& fields);
  Result<void> dbSetPending(const base::Context& ctx, const std::vector<int64_t>& ids);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    if (Logf) {
      Logf(line);
    } else {
      base::StderrLine("runner: " + line);
    }
  }
  std::string getenv(const std::string& name) const;
  static void retrySleep(std::chrono::duration<double> d);
  Time now() const;
  double epoch() const;

  Result<void> writeRunFile(const std::string& path, const json::Value& value) const {
    return runFileWriter ? runFileWriter(path, value) : writeJSONFile(path, value);
  }
  // The live run of a task (nullptr when none).
  std::shared_ptr<Proc> proc(int64_t task) const;
  // The run settings file of a task (removed when its run ends).
  std::string runSettingsPath(int64_t task) const;
  // Makes the input of a run that did not start pending again, with the
  // store's retries. When they all fail, the messages are kept here and
  // handed back first at the task's next start (their untaken marks keep
  // them until then), and the note that names them comes back.
  std::optional<std::string> handBack(const base::Context& ctx, int64_t task, const std::vector<int64_t>& ids);
  // handBack for a start that ends here: a failed hand-back fails the task
  // with its note, so that the owner sees which messages did not go through.
  void handBackOrFail(const base::Context& ctx, int64_t task, const std::vector<int64_t>& ids);
  // Hands back what an earlier start of the task could not; the store's
  // error while it still refuses.
  Result<void> handBackOwed(const base::Context& ctx, int64_t task);
  // Held tasks: holds lasting beyond now. mu must be held.
  std::set<int64_t> heldTasksLocked() const;

  // ---- account limits and outages (limitstate.cc)
  // What an engine event shows; may probe the account (up to 15 s), so it
  // is called without mu.
  std::optional<failure> assessFailure(Proc& p, std::string_view type, const json::Obj& ev,
                                       const std::vector<std::string>& texts, bool oversize);
  // Applies a failure to the run; mu must be held.
  bool applyFailureLocked(Proc& p, const std::optional<failure>& f, const std::string& zone);
  // Puts a limit in force; mu must be held.
  Limit holdLocked(const Limit& l);
  std::pair<std::optional<Limit>, std::optional<Error>> probe(const base::Context& ctx, bool force);
  void limitLoop(const base::Context& ctx);
  std::chrono::duration<double> untilNextProbe(Time now) const;
  void recheck(const base::Context& ctx, const Limit& seen, Time now);
  Result<void> recordLimit(const base::Context& ctx, int64_t task, const Limit& l, double until);
  std::chrono::duration<double> probeEvery() const;

  // ---- oversized sessions (oversize.cc)
  // Queues one quiet /compact turn for a chat past the threshold.
  void queueCompact(Proc& p, int64_t tokens);
  // Hands an oversized run's chat to core's reset; true when it took over.
  bool resetOversized(Proc& p);

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Proc>> procs_;
  std::map<std::string, int64_t> secrets_;
  std::map<int64_t, waiter> waiters_;
  double pausedUntil_ = 0;
  std::mutex startMu_;
  bool startsHeld_ = false;
  std::optional<Limit> limit_;
  std::map<int64_t, taskHold> holds_;
  Time nextProbe_{};
  std::string blocked_;
  std::map<int64_t, bool> finishing_;
  // Per task: the input of a start that could not be handed back yet.
  std::map<int64_t, std::vector<int64_t>> owedInput_;
  bool closing_ = false;
  base::WaitGroup runs_;
  base::Channel<int> wake_{1};
  base::Channel<int> limitWake_{1};
  std::mutex probeMu_;
  bool probeSeen_ = false;
  Time probeAt_{};
  std::optional<Limit> probeRes_;
  std::optional<Error> probeErr_;
  // The idle-browser sweep: the last start (under mu_) and the one-at-a-time flag.
  Time lastSweep_{};
  std::atomic<bool> sweeping_{false};
  base::WaitGroup sweeps_;

 public:
  // Test and tuning hooks: absent in normal operation.
  std::function<std::string(int pid)> oomAdjPath;
  // Writes the run's MCP configuration in place of writeJSONFile (a full
  // disk, in the tests).
  std::function<Result<void>(const std::string& path, const json::Value& value)> runFileWriter;
  std::function<void(const std::string& point, int64_t task)> hook;

 private:
  // Every thread of the runner (supervision, waiters, stderr readers,
  // settles, nudges, reaps, sweeps). Last, so it joins before any member
  // they use goes.
  base::TaskGroup tasks_{[this](std::string_view line) {
    if (Logf) Logf(line);
  }};
};

// The task's working folder "<TasksRoot>/<id>", created (0700) when missing.
Result<std::string> TaskDir(const config::Config& cfg, int64_t task);
// The model a run of the task uses ("" for the engine's default).
Result<std::string> ModelFor(const base::Context& ctx, store::Store& st, const store::Task& t);
// A per-run secret: 32 random bytes, unpadded base64url (43 characters).
std::string newSecret();
// The owner's display name: "owner.name" trimmed, else "the owner".
std::string OwnerName(const base::Context& ctx, const registry::Registry* reg);
// The gateway address over the server's own environment.
std::string Gateway();
// Whether now, in the zone, lies inside the "HH:MM-HH:MM" window.
bool InWindow(const std::string& window, const std::string& zone, Time now);
// {"type": "user", "message": {"role": "user", "content": TEXT}} and "\n".
std::string UserLine(std::string_view text);
// The turns of a run's input messages.
std::vector<turn> inputTurns(const std::vector<store::Message>& msgs);
// The status and result of a run's last result.
std::pair<std::string, std::optional<std::string>> outcome(const std::optional<json::Obj>& last,
                                                           const std::vector<std::string>& tail,
                                                           int code);
// The concurrency cap of a "max_tasks" value: a base-10 integer number,
// anything else 0.
int64_t maxTasksCap(const json::Value& v);
// The message-event flags: "auto" and "quiet" count only as the boolean
// true; "action" counts when truthy.
bool IsAuto(const json::Value& ev);
bool IsQuiet(const json::Value& ev);
bool isAction(const json::Value& ev);
bool autoEvent(const json::Value& ev);
// The truth of a decoded value (a number whose text does not parse: true).
bool truthy(const json::Value* v);
// The text form: "" when absent, a text itself, a number its text as
// written, anything else its compact JSON.
std::string str(const json::Value* v);
// Exactly one JSON object on the line, else none.
std::optional<json::Obj> decodeEvent(std::string_view line);
// The tool whose call failed for missing arguments, or "".
std::string toolGlitch(const json::Obj& ev, const std::map<std::string, std::string>& tools);
// The engine's account-limit notice (at most 300 characters).
bool limitNotice(std::string_view text);
// When an engine limit notice says the limit resets, in seconds of Unix
// time (an hour from now when it does not say).
double ParseReset(std::string_view text, const std::string& zone, Time now);
// A text that is itself a list of text blocks, turned back into its text.
std::string unwrapBlockText(const std::string& text);
std::optional<std::string> blockListText(std::string_view text);
std::string braceRune(std::string_view esc);
// The title of a question: its payload's "title", else its text.
std::string DecisionTitle(const store::Question& q);
// The text with every "{owner}" replaced by the name.
std::string FillOwner(std::string text, const std::string& owner);
// The note a resumed task gets after a restart ({owner} filled in).
std::string RestartNote(const std::string& owner);

// A new message of the task (no files, no notification).
store::NewMessage newMessage(int64_t task, const std::string& role, const std::string& text, bool pending,
                             const json::Value& event = json::Value());

// A context that keeps the caller's values but ignores its cancellation.
base::Context WithoutCancel(const base::Context& ctx);

}  // namespace orim::runner

namespace orim::runner {

// Up to 5 attempts; value and conflict errors of the store end at once.
// Between attempts: "store %s failed (%v); retry %d/%d" and a pause of the
// attempt number times DBBackoff (0.5 s by default).
template <class F>
auto Runner::retry(std::string_view op, F&& fn) -> decltype(fn()) {
  constexpr int kAttempts = 5;
  const auto base = DBBackoff.count() > 0 ? DBBackoff : std::chrono::duration<double>(0.5);
  for (int attempt = 1;; ++attempt) {
    auto r = fn();
    if (r) return r;
    const Error& err = r.error();
    if (attempt == kAttempts || Is(err, store::kErrValue) || Is(err, store::kErrConflict)) return r;
    logf("store {} failed ({}); retry {}/{}", op, err.What(), attempt, kAttempts - 1);
    retrySleep(base * attempt);
  }
}

}  // namespace orim::runner
