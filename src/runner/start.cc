// Starting a run (taking its input, writing its files, building its
// command line and environment, starting the engine, publishing the run,
// writing its first turns) and supervising it to its end.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/latency.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/wait.h"
#include "runner/runfiles.h"
#include "runner/oversize.h"
#include "runner/counting.h"
#include "runner/runner.h"

namespace orim::runner {

// Turns a task into a running engine process and follows it until the process is gone. start
// writes the run's files, takes the input, calls spawn, publishes the run in procs_ and secrets_,
// hands it to watch on another thread and writes the first turns; watch reads the output and calls
// finish at the end. An early exit with messages in hand gives them back through handBack, which
// keeps the ids it could not requeue in owedInput_ for the next start. mu_ guards the shared run
// state, while wmu keeps writes to one process's stdin apart.
const char* const kBackgroundNote =
    "You are running a background task. Before your final answer, save any durable lesson from "
    "this task to the wiki, as your persona's \"Learn while you work\" says (a sub-agent's task: "
    "its own folder; update an existing page rather than duplicating; never secrets or one-off "
    "noise), and say so in one line of the result, naming the page. Nothing learned: say nothing "
    "about it. For repeated work, reuse the workstream's workflows/index.md and tested commands. "
    "New repeatable steps become an executable workflow with checks, not another transcript. "
    "After two attempts at the same blocker return ESCALATE with a short checkpoint and evidence "
    "path; do not loop or retry a write blindly. Before reporting completion, check the required "
    "artifacts and any authorized side effects. In your result distinguish completed, blocked and "
    "unchecked work, name the artifact/evidence paths and checks actually performed, and carry "
    "remaining blockers forward. An ended run does not establish verified delivery; never claim a "
    "check or delivery you did not observe.";

// None means the messages are pending again; otherwise the returned text says which are not, for
// the caller to put in the task's result. For ids 7 and 9 it begins "messages 7, 9 could not be
// put back".
std::optional<std::string> Runner::handBack(const base::Context& ctx, int64_t task,
                                            const std::vector<int64_t>& ids) {
  // Runs without the caller's cancellation, since a start that was cancelled still has to return
  // what it took.
  auto r = dbSetPending(WithoutCancel(ctx), ids);
  if (r) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    std::vector<int64_t>& owed = owedInput_[task];
    // Appended, not assigned: ids still owed from an earlier attempt must stay.
    owed.insert(owed.end(), ids.begin(), ids.end());
  }
  std::vector<std::string> names;
  for (int64_t id : ids) names.push_back(std::to_string(id));
  const std::string note = fmt::format("message{} {} could not be put back in the queue ({}); the task's next start "
                                       "tries again",
                                       ids.size() == 1 ? "" : "s", base::Join(names, ", "), r.error().What());
  logf("task {}: could not requeue its input: {}", task, note);
  return note;
}

// When the messages go back, the task's status is left alone. When they do not, the task is marked
// failed with the reason, and ended is called only if that update was stored.
void Runner::handBackOrFail(const base::Context& ctx, int64_t task, const std::vector<int64_t>& ids) {
  const std::optional<std::string> lost = handBack(ctx, task, ids);
  if (!lost) return;
  const base::Context bg = WithoutCancel(ctx);
  if (auto r = dbUpdate(bg, task, {{"status", store::Arg("failed")}, {"result", store::Arg("the run did not start: " + *lost)}});
      !r) {
    logf("task {}: {}", task, r.error().What());
    return;
  }
  ended(bg, task);
}

Result<void> Runner::handBackOwed(const base::Context& ctx, int64_t task) {
  std::vector<int64_t> owed;
  {
    std::lock_guard lock(mu_);
    auto it = owedInput_.find(task);
    if (it == owedInput_.end()) return Ok();
    // Copied so that the store call below runs without mu_ held.
    owed = it->second;
  }
  // Before the input is taken: the take drops the untaken marks that still
  // keep these messages.
  TRY(Store->SetPending(WithoutCancel(ctx), owed));
  std::lock_guard lock(mu_);
  // Reached only after the store accepted the ids; on an error the entry stays, start fails, and
  // the next start tries again.
  owedInput_.erase(task);
  return Ok();
}

// An error is returned for failures before the input is taken and for failed store calls that are
// not merely logged. A failed spawn is recorded on the task and returns Ok.
Result<void> Runner::start(const base::Context& ctx, const store::Task& t) {
  TRY(handBackOwed(ctx, t.ID));
  // Everything the run is started with that can fail is made before its
  // input is taken: a failure here (a full disk, say) leaves every message
  // pending, with nothing to hand back.
  const std::string dir = TRY(TaskDir(Cfg, t.ID));
  const std::string secret = newSecret();
  const std::string mcp_path = dir + "/.orim-agent-mcp.json";
  {
    const json::Obj mcp = TRY(MCPConfig(ctx, secret, dir));
    TRY(writeRunFile(mcp_path, mcp));
  }
  // From here on the file holds the secret, so each path that gives up before the run is
  // supervised has to remove it.
  auto drop_mcp = [&] { ::unlink(mcp_path.c_str()); };
  auto fail_mcp = [&](Error err) -> Result<void> {
    drop_mcp();
    return err;
  };
  auto auth = this->Auth(ctx);
  if (!auth) return fail_mcp(auth.error());
  auto settings = WriteRunSettings(ctx, Cfg, Reg, t.ID, auth->Helper, {helperProgram()});
  if (!settings) return fail_mcp(settings.error());
  auto drop_files = [&] {
    RemoveRunSettings(Cfg, t.ID);
    drop_mcp();
  };
  auto fail_files = [&](Error err) -> Result<void> {
    drop_files();
    return err;
  };
  auto model = ModelFor(ctx, t);
  if (!model) return fail_files(model.error());
  auto env = RunEnv(ctx, secret);
  if (!env) return fail_files(env.error());

  // The turning point: past this line the messages are no longer pending, so an exit that still
  // holds some must hand them back.
  auto taken = Store->TakeInput(ctx, t.ID);
  if (!taken) return fail_files(taken.error());
  std::vector<store::Message> msgs = withdrawAuto(ctx, t.ID, std::move(*taken));
  msgs = handoffFirst(std::move(msgs));
  const bool has_session = t.SessionID && !t.SessionID->empty();
  if (msgs.empty()) {
    drop_files();
    // A session that can be resumed with nothing new to say has no work left, so the task is done.
    if (has_session) {
      TRY(Store->UpdateTask(ctx, t.ID, {{"status", store::Arg("done")}}));
      return Ok();
    }
    // Nothing to start a fresh session with: the task fails, and says why,
    // to whoever waits for its end.
    TRY(Store->UpdateTask(ctx, t.ID, {{"status", store::Arg("failed")}, {"result", store::Arg(kNoInputResult)}}));
    ended(WithoutCancel(ctx), t.ID);
    return Ok();
  }
  std::vector<int64_t> ids;
  for (const auto& m : msgs) ids.push_back(m.ID);

  std::string program = ClaudeBin(ctx);
  if (program.empty()) program = "claude";

  std::string prompt = nativeSkillContext();
  if (t.Kind == "chat") {
    if (ChatPrompt) {
      if (std::string extra = ChatPrompt(t); !extra.empty()) prompt += "\n\n" + extra;
    }
  } else {
    prompt += "\n\n";
    prompt += kBackgroundNote;
  }
  // A value already in the environment must not reach a run that gets none of its own below.
  env->erase("ORIM_AGENT_BROWSER_PROFILE");
  const std::string browser = runBrowserEnv(*env, t.ID);
  if (!browser.empty() && t.AgentID && Harness && Harness->AgentProfileDirFor) {
    (*env)["ORIM_AGENT_BROWSER_PROFILE"] = Harness->AgentProfileDirFor(Cfg.DataDir, *t.AgentID);
  }

  std::vector<std::string> args = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--mcp-config",
                                   mcp_path,
                                   "--settings",
                                   *settings,
                                   "--dangerously-skip-permissions",
                                   "--append-system-prompt",
                                   prompt};
  if (!model->empty()) {
    args.push_back("--model");
    args.push_back(*model);
  }
  if (has_session) {
    args.push_back("--resume");
    args.push_back(*t.SessionID);
  }

  // Spares a spawn when the runner is already closing. Closing can still begin after this check,
  // so it is repeated under the lock once the process exists.
  if (isClosing()) {
    drop_files();
    handBackOrFail(ctx, t.ID, ids);
    return Ok();
  }
  // Filled in before spawn, because spawn starts a waiter thread that shares this object.
  auto p = std::make_shared<Proc>();
  p->TaskID = t.ID;
  p->Kind = t.Kind;
  p->AgentID = t.AgentID;
  p->Secret = secret;
  p->delivered = ids;
  p->stdinOpen = true;
  p->resumed = has_session;
  p->quietSince = now();
  p->browser = browser;

  const base::Context bg = WithoutCancel(ctx);
  auto spawned = spawn(p, program, args, dir, *env);
  if (!spawned) {
    drop_files();
    std::string result = "spawn failed: " + spawned.error().What();
    // The result names both failures when the messages could not be requeued either.
    if (std::optional<std::string> lost = handBack(ctx, t.ID, ids)) result += "; " + *lost;
    TRY(Store->UpdateTask(bg, t.ID, {{"status", store::Arg("failed")}, {"result", store::Arg(result)}}));
    ended(bg, t.ID);
    return Ok();
  }
  std::vector<turn> turns = inputTurns(msgs);
  {
    std::unique_lock lock(mu_);
    // Tested under the same lock that publishes the run, so closing_ cannot be set under mu_
    // between the test and the entry in procs_. The lock is released first because discardSpawn
    // waits for the waiter, which needs mu_ itself.
    if (closing_) {
      lock.unlock();
      discardSpawn(p);
      drop_files();
      handBackOrFail(ctx, t.ID, ids);
      return Ok();
    }
    procs_[t.ID] = p;
    secrets_[secret] = t.ID;
    // Turns are counted before they are written, as the supervising thread may read an answer
    // before the write loop below has finished.
    p->turns = static_cast<int>(turns.size());
    for (const auto& tr : turns) p->pend.push_back(tr.info);
    // Balanced by the Done guard in watch, so watch must run once for each published run.
    runs_.Add(1);
  }
  // The process already runs, so a store error here is logged and does not stop it.
  if (auto r = Store->UpdateTask(bg, t.ID, {{"status", store::Arg("running")}}); !r) {
    logf("task {}: {}", t.ID, r.error().What());
  }
  if (auto r = Store->AddStep(bg, t.ID, "start", json::Obj{{"resume", has_session}}); !r) {
    logf("task {}: {}", t.ID, r.error().What());
  }
  if (!tasks_.Go(fmt::format("task {} supervision", p->TaskID),
                 [this, p](const base::Context& c) { watch(c, p); })) {
    // The runner stopped its threads meanwhile: the run is supervised here.
    signalGroup(p->pid, kKill);
    // Blocks until the killed process has been cleaned up; the first turns are not written in this
    // case.
    watch(tasks_.Ctx(), p);
    return Ok();
  }
  for (size_t i = 0; i < turns.size(); ++i) {
    if (writeRaw(p, turns[i].text)) continue;
    // Takes back the turns that did not go out, from the back, since the written ones stand in
    // front. With three turns and a failure at index 1, left is 2, turns drops by 2 and the last
    // two entries go. The empty test covers entries the other thread has removed meanwhile.
    const int left = static_cast<int>(turns.size() - i);
    std::lock_guard lock(mu_);
    p->turns -= left;
    for (int k = 0; k < left && !p->pend.empty(); ++k) p->pend.pop_back();
    if (p->pend.empty()) p->frontTaken = false;
    break;
  }
  return Ok();
}

Result<void> Runner::spawn(const std::shared_ptr<Proc>& p, const std::string& program,
                           const std::vector<std::string>& args, const std::string& dir,
                           const std::map<std::string, std::string>& env) {
  winproc::Cmd cmd;
  cmd.Path = program;
  // A bare name is searched on the PATH the run will get, not on the runner's own. If nothing is
  // found, the name is passed on as it is.
  if (program.find('/') == std::string::npos) {
    auto pit = env.find("PATH");
    if (std::string found = LookPath(program, pit != env.end() ? pit->second : DefaultPath()); !found.empty()) {
      cmd.Path = found;
    }
  }
  cmd.Args = args;
  cmd.Dir = dir;
  cmd.Env = EnvList(env);
  std::shared_ptr<winproc::Child> child =
      TRY(winproc::Child::Start(std::move(cmd), {.Stdin = true, .Group = true, .Argv0 = program}));
  p->child = child;
  p->pid = child->Pid();
  p->stdin_ = child->Stdin();
  CountStart(*p);
  // A higher score makes the kernel choose the run sooner when memory runs out. Failing to set it
  // does not fail the start.
  if (oomAdjPath) {
    const std::string path = oomAdjPath(p->pid);
    if (auto r = raiseOOMScore(path); !r) logf("task {}: could not raise its oom_score_adj: {}", p->TaskID, r.error().What());
  }
  // The waiter reaps the process: it waits without a context of its own,
  // since everything that stops the runner ends the process group first.
  auto reaper = [this, p](const base::Context&) {
    auto st = p->child->Wait(base::Context());
    {
      std::lock_guard lock(mu_);
      // Stored before exited fires, so a thread woken by that signal finds the exit code and time
      // in place.
      p->returncode = exitCode(st);
      p->exitedAt = now();
    }
    p->exited.Fire();
  };
  // With no thread to be had, the process is killed first so that waiting for it on this thread
  // comes to an end. spawn still returns Ok, with exited already fired.
  if (!tasks_.Go(fmt::format("task {} waiter", p->TaskID), reaper)) {
    signalGroup(p->pid, kKill);
    base::Guarded(fmt::format("task {} waiter", p->TaskID), Logf, [&] { reaper(base::Context()); });
  }
  return Ok();
}

// For a process that was spawned but not published. The order counts: the kill lets the waiter
// finish, and the child is detached only after exited has fired.
void Runner::discardSpawn(const std::shared_ptr<Proc>& p) {
  signalGroup(p->pid, kKill);
  if (p->stdin_) p->stdin_->Close();
  (void)p->exited.Wait(base::Context());
  p->child->Detach();
}

namespace {

void TrimRight(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

}  // namespace

void Runner::watch(const base::Context& ctx, std::shared_ptr<Proc> p) {
  // Declared first and so destroyed last: runs_ is released after finish has returned, on
  // whichever way this function is left.
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{runs_};
  winproc::Child& child = *p->child;

  // The reader thread is the child's, and ends before this returns: the
  // run outlives it.
  Proc* run = p.get();
  child.ReadLines(winproc::Child::Out::kStderr, kMaxLine, [this, run](std::string& line) {
    std::string clean = ValidUTF8(line);
    TrimRight(clean);
    std::lock_guard lock(mu_);
    run->stderr_.push_back(std::move(clean));
    // Keeps the last kStderrKeep lines, dropping the oldest.
    if (run->stderr_.size() > kStderrKeep) {
      run->stderr_.erase(run->stderr_.begin(), run->stderr_.end() - kStderrKeep);
    }
  });

  auto settle_stop = std::make_shared<base::Signal>();
  auto settle_done = std::make_shared<base::Signal>();
  if (!tasks_.Go(fmt::format("task {} settle", p->TaskID), [this, p, settle_stop, settle_done](const base::Context&) {
        base::Guarded(fmt::format("task {} settle", p->TaskID), Logf, [&] { settle(p, *settle_stop); });
        settle_done->Fire();
      })) {
    // Without a settle thread nobody else would fire this, and the wait further down would not
    // return.
    settle_done->Fire();
  }

  {
    // This thread takes each engine line to the store and the bus: woken
    // by a line on a busy machine, it should not wait out another
    // thread's slice first.
    base::ShortSlice();
    winproc::LineReader r(child.Fd(winproc::Child::Out::kStdout), kMaxLine);
    std::string line, err;
    while (true) {
      auto st = r.Next(ctx, line, err);
      if (st == winproc::LineReader::Status::kLine) {
        handleLine(p, line);
        continue;
      }
      if (st == winproc::LineReader::Status::kTooLong) {
        {
          std::lock_guard lock(mu_);
          // Set before the kill, so the flag is in place by the time this leads to an exit.
          p->overflow = true;
        }
        logf("task {}: the agent engine wrote a line over {} bytes; ending its process group", p->TaskID,
             kMaxLine);
        signalGroup(p->pid, kKill);
      } else if (st == winproc::LineReader::Status::kError) {
        // The runner stopping its threads ends the read too; the group goes
        // the same way, without a line.
        if (!ctx.Done()) logf("task {}: reading the agent engine's output: {}", p->TaskID, err);
        signalGroup(p->pid, kKill);
      }
      // Reached on a plain end of output too, where no signal is sent and the process is left to
      // exit by itself.
      break;
    }
  }
  ::close(child.Take(winproc::Child::Out::kStdout));
  (void)p->exited.Wait(base::Context());
  // Given a time limit, since a process that inherited stderr could keep it open after the engine
  // has exited.
  child.FinishReading(std::chrono::seconds(2));
  // The settle thread is stopped and awaited before the child is detached, so it does not work on
  // a detached child.
  settle_stop->Fire();
  (void)settle_done->Wait(base::Context());
  child.Detach();
  // The MCP configuration carries the run's secret: it goes with the run.
  ::unlink(fmt::format("{}/{}/.orim-agent-mcp.json", Cfg.TasksRoot, p->TaskID).c_str());
  p->ended.Fire();
  finish(p);
}

// The flag is read and cleared in one locked step, so of several callers just one closes the pipe.
void Runner::closeStdin(const std::shared_ptr<Proc>& p) {
  bool was_open;
  {
    std::lock_guard lock(mu_);
    was_open = p->stdinOpen;
    p->stdinOpen = false;
  }
  if (was_open && p->stdin_) p->stdin_->Close();
}

// Returns false when stdin is closed or the write fails, and leaves the turn counts to the caller.
bool Runner::writeRaw(const std::shared_ptr<Proc>& p, const std::string& text) {
  const std::string line = UserLine(text);
  {
    std::lock_guard lock(mu_);
    if (!p->stdinOpen) return false;
  }
  bool ok;
  {
    // A separate lock from mu_: a write can block on a full pipe, and the thread reading the
    // engine's output needs mu_ meanwhile.
    std::lock_guard w(p->wmu);
    ok = p->stdin_ && p->stdin_->Write(line);
  }
  if (ok) return true;
  std::lock_guard lock(mu_);
  // Later writes now fail at once without touching the pipe.
  p->stdinOpen = false;
  return false;
}

bool Runner::write(const std::shared_ptr<Proc>& p, const std::string& text, bool quiet, bool slash,
                   const std::vector<int64_t>& ids) {
  {
    std::lock_guard lock(mu_);
    if (!p->stdinOpen) return false;
    // Registered before the text goes out, because the answer may be read on another thread before
    // writeRaw returns. A failed write undoes both steps below.
    ++p->turns;
    p->pend.push_back(turnInfo{quiet, slash, ids});
  }
  if (writeRaw(p, text)) return true;
  std::lock_guard lock(mu_);
  --p->turns;
  if (!p->pend.empty()) p->pend.pop_back();
  if (p->pend.empty()) p->frontTaken = false;
  return false;
}

Result<store::Task> Runner::dbTask(const base::Context& ctx, int64_t id) {
  auto t = TRY(retry("task", [&] { return Store->Task(ctx, id); }));
  // A row that does not exist becomes an error here, so callers get a task or an error and no
  // empty optional.
  if (!t) return Errorf("task {} is gone", id);
  return *t;
}

Result<void> Runner::dbUpdate(const base::Context& ctx, int64_t id, const store::Changes& fields) {
  auto r = TRY(retry("update_task", [&] { return Store->UpdateTask(ctx, id, fields); }));
  (void)r;
  return Ok();
}

Result<void> Runner::dbSetPending(const base::Context& ctx, const std::vector<int64_t>& ids) {
  return retry("set_pending", [&] { return Store->SetPending(ctx, ids); });
}

}  // namespace orim::runner
