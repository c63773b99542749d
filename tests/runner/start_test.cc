// Starting a run and watching it: the engine's command line, folder,
// environment and first turn; start failures; the close between start and
// publication; long output lines, the standard-error tail, a grandchild
// holding standard error, a signal death; the bounded store retry.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "runner/runfiles.h"
#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::GroupMembers;
using testing::RunnerPtr;
using testing::RunnerTest;
using testing::WaitGone;

class StartTest : public RunnerTest {
 public:
  // Returns the arguments of the engine started last. The log grows with each start, so a test
  // that starts several engines has to call this after the run it means.
  std::vector<std::string> Argv() {
    auto argv = EngineLog("argv");
    EXPECT_FALSE(argv.empty());
    std::vector<std::string> out;
    // The early return keeps back() from being called on an empty log; the failure is already
    // recorded above.
    if (argv.empty()) return out;
    for (const auto& a : *argv.back().IfList()) out.emplace_back(a.Str());
    return out;
  }
};

TEST_F(StartTest, CommandLineFolderAndFirstTurn) {
  Scenario(R"({"turn": [[{"init": "sess-1"}, {"text": "hi"}, {"result": {"result": "all done"}}]]})");
  // The main chat (not queued) gives a background task its model.
  const int64_t chat = AddTask("chat", "main chat", false, std::nullopt, "chat-model");
  // Marked done, the chat is not in the queue and is not started itself, yet its model still
  // reaches the task below.
  ASSERT_TRUE(st_->UpdateTask(ctx_, chat, {{"status", store::Arg("done")}}));
  const int64_t id = AddTask("task", "do the thing");
  auto r = StartOne(id);
  ASSERT_TRUE(WaitStatus(id, "done"));
  ASSERT_TRUE(WaitIdle(*r));
  const std::string dir = cfg_.TasksRoot + std::to_string(id);
  // Index 12 is the value that follows --append-system-prompt. It is taken from the real command
  // line and put into the expected one, so the list comparison covers the other arguments and the
  // prompt is checked on its own below.
  const std::string prompt = Argv().at(12);
  const std::vector<std::string> want = {"-p",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--mcp-config",
                                         dir + "/.orim-agent-mcp.json",
                                         "--settings",
                                         cfg_.DataDir + "/run/" + std::to_string(id) + ".settings.json",
                                         "--dangerously-skip-permissions",
                                         "--append-system-prompt",
                                         prompt,
                                         "--model",
                                         "chat-model"};
  auto argv = Argv();
  EXPECT_EQ(argv, want);
  // The prompt: the skills text, then the background note.
  const std::string note = std::string("\n\n") + kBackgroundNote;
  // The length includes the two newlines, so a change to the note's text that alters its byte
  // count has to be made here too.
  EXPECT_EQ(note.size(), 1042u);
  // The size is compared first because the subtraction is unsigned and would wrap if the prompt
  // were shorter than the note.
  EXPECT_TRUE(prompt.size() > note.size() && prompt.compare(prompt.size() - note.size(), note.size(), note) == 0);
  EXPECT_EQ(prompt.substr(0, prompt.size() - note.size()), nativeSkillContext());
  EXPECT_EQ(EngineLog("cwd").back().Str(), dir);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The task folder is open to its owner alone: no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first turn and the environment.
  auto in = EngineLog("stdin");
  ASSERT_EQ(in.size(), 1u);
  // The turn is compared as text, so key order and the blanks after colons and commas count.
  EXPECT_EQ(in[0].Str(), R"({"type": "user", "message": {"role": "user", "content": "do the thing"}})");
  const json::Value env = EngineLog("env").back();
  const std::string secret(env.Val("ORIM_AGENT_TASK_SECRET").Str());
  EXPECT_EQ(secret.size(), 43u);
  // These are the characters of URL-safe base64. The padding sign is not among them, so a padded
  // secret would fail here.
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_FALSE(r->TaskForSecret(secret));  // released with the run
  EXPECT_EQ(env.Val("HOME").Str(), cfg_.HomeDir);
  EXPECT_EQ(env.Val("ORIM_AGENT_MCP_URL").Str(), "http://127.0.0.1:8766/mcp");
  // The variable has to be absent from the engine's environment, not merely blank.
  EXPECT_FALSE(env.Get("ANTHROPIC_API_KEY"));
  // The store: running with a start step, then done with the result.
  auto steps = st_->Steps(ctx_, id, 0);
  ASSERT_TRUE(steps);
  ASSERT_FALSE(steps->empty());
  // The start step has to come before whatever the engine's output adds. Its payload says resume
  // false because the task had no session yet.
  EXPECT_EQ(steps->front().Type, "start");
  EXPECT_EQ(steps->front().Payload, R"({"resume":false})");
  const store::Task t = Task(id);
  EXPECT_EQ(t.Result.value_or(""), "all done");
  EXPECT_EQ(t.SessionID.value_or(""), "sess-1");
  EXPECT_EQ(Ends(id), 1);
  // The settings file named on the command line lasts only as long as the run.
  EXPECT_FALSE(std::filesystem::exists(cfg_.DataDir + "/run/" + std::to_string(id) + ".settings.json"));
}

// The first 13 arguments are the same for each case; what follows them depends on model and
// session. An empty tail therefore means that the command line ends right after the prompt.
TEST_F(StartTest, OptionalFlagsAndTheChatPrompt) {
  Scenario(R"({"turn": [[{"result": {}}]]})");
  struct Case {
    const char* name;
    std::string kind;
    std::string model;
    std::string session;
    std::string chat_prompt;
    std::vector<std::string> tail;  // after the appended prompt
    std::string prompt_end;
  } cases[] = {
      {"chat, nothing set", "chat", "", "", "", {}, ""},
      {"chat with a prompt", "chat", "", "", "be brief", {}, "\n\nbe brief"},
      {"model and session", "chat", "m", "s", "", {"--model", "m", "--resume", "s"}, ""},
      {"session only", "task", "", "s2", "", {"--resume", "s2"}, kBackgroundNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = AddTask(c.kind, "x", false, std::nullopt, c.model);
    if (!c.session.empty()) {
      ASSERT_TRUE(st_->UpdateTask(ctx_, id, {{"session_id", store::Arg(c.session)}}));
    }
    auto r = NewRunner();
    // The hook refers to the case by reference. That holds because WaitIdle below lets the run
    // finish before the loop moves on.
    r->ChatPrompt = [&c](const store::Task&) { return c.chat_prompt; };
    ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
    ASSERT_TRUE(WaitIdle(*r));
    auto argv = Argv();
    ASSERT_GE(argv.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 13, argv.end()), c.tail);
    const std::string& prompt = argv[12];
    // A chat's expected ending carries its own blank line, so a chat without a prompt ends with
    // the skills text itself. For a task the blank line is added here, before the background note.
    EXPECT_EQ(prompt, nativeSkillContext() + (c.kind == "chat" ? c.prompt_end : "\n\n" + c.prompt_end));
    auto steps = st_->Steps(ctx_, id, 0);
    ASSERT_TRUE(steps && !steps->empty());
    EXPECT_EQ(steps->front().Payload, c.session.empty() ? R"({"resume":false})" : R"({"resume":true})");
  }
}

TEST_F(StartTest, NoInputEndsTheTaskWithoutAProcess) {
  for (bool session : {true, false}) {
    const int64_t id = AddTask();
    // Taking the message beforehand leaves start with nothing to send.
    auto taken = st_->TakePending(ctx_, id);
    ASSERT_TRUE(taken);
    if (session) {
      ASSERT_TRUE(st_->UpdateTask(ctx_, id, {{"session_id", store::Arg("s")}}));
    }
    auto r = NewRunner();
    // start succeeds although nothing is launched. What the task becomes depends on its past: with
    // a session it is done, without one it has never run and is failed.
    ASSERT_TRUE(RunnerAccess::start(*r, ctx_, Task(id)));
    EXPECT_FALSE(r->Live(id));
    EXPECT_EQ(Task(id).Status, session ? "done" : "failed");
  }
  EXPECT_TRUE(EngineLog("argv").empty());
}

TEST_F(StartTest, ASpawnFailureFailsTheTaskAndKeepsItsInput) {
  const std::string bad = dir_.File("bin/claude.bin");
  // The file exists and is executable, but its interpreter does not exist. The exec then fails
  // with ENOENT, which is why the message below says that there is no such file while naming a
  // file that is there.
  std::ofstream(bad) << "#!/no/such/interpreter\n";
  ::chmod(bad.c_str(), 0755);
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"claude.bin", bad}}));
  const int64_t id = AddTask();
  auto r = NewRunner();
  // The pass itself succeeds: a failed spawn is the task's result, not an error of the scheduler.
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  EXPECT_FALSE(r->Live(id));
  const store::Task t = Task(id);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Result.value_or(""), "spawn failed: fork/exec " + bad + ": No such file or directory");
  // The input was taken for the start and has to be pending again, or the message would be lost
  // with the failed task.
  EXPECT_TRUE(*st_->HasPending(ctx_, id));
  EXPECT_EQ(Ends(id), 1);
  EXPECT_FALSE(std::filesystem::exists(cfg_.DataDir + "/run/" + std::to_string(id) + ".settings.json"));
}

// Acked messages survive a start that fails: a full disk before the input
// is taken leaves it untouched, and a hand-back the store refuses for a
// while lands later or fails the task naming the messages.
class AckedInputTest : public StartTest {
 public:
  // Every hand-back (a message set pending again) fails while it is on.
  void RefuseHandBacks(bool on) {
    // RAISE(ABORT) undoes the statement and returns the given text as its error. The WHEN clause
    // limits this to updates that set pending to 1, so messages can still be taken and other
    // columns still written.
    const std::string sql = on ? "CREATE TRIGGER no_requeue BEFORE UPDATE OF pending ON messages "
                                 "WHEN NEW.pending = 1 BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                               : "DROP TRIGGER no_requeue";
    ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(ctx_, sql, {}));
  }
  // An engine program whose start fails.
  void BreakEngine() {
    const std::string bad = dir_.File("bin/claude.bin");
    std::ofstream(bad) << "#!/no/such/interpreter\n";
    ::chmod(bad.c_str(), 0755);
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"claude.bin", bad}}));
  }
  void MendEngine() { ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"claude.bin", claude_}})); }
  std::vector<int64_t> Untaken(int64_t id) { return st_->Untaken(ctx_, id).value_or(std::vector<int64_t>{}); }
  // Gives the text of the user turns that engines received, in the order of the log. A line that
  // does not parse adds an empty entry, so the number of turns stays right.
  std::vector<std::string> Turns() {
    std::vector<std::string> out;
    for (const auto& line : EngineLog("stdin")) {
      auto v = json::ParseJSON(line.Str());
      out.emplace_back(v ? v->Val("message").Val("content").Str() : "");
    }
    return out;
  }
  // The task must have at least one message, since front() is called on the list unchecked.
  int64_t FirstMessage(int64_t id) { return st_->Messages(ctx_, id)->front().ID; }
};

TEST_F(AckedInputTest, AFullDiskBeforeTheStartLeavesTheInputPending) {
  Scenario(R"({"turn": [[{"init": "s1"}, {"result": {}}]]})");
  const int64_t id = AddTask();
  auto r = NewRunner();
  // The hook takes the place of writing the run's file and fails as a full disk would.
  r->runFileWriter = [](const std::string& path, const json::Value&) -> Result<void> {
    return Errorf("write {}.tmp: No space left on device", path);
  };
  // Refusing hand-backs at the same time proves the order: had the input been taken before the
  // file was written, it could not have been put back and HasPending below would be false.
  RefuseHandBacks(true);
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  EXPECT_FALSE(r->Live(id));
  // The task stays queued rather than failed, so the second pass can start it without a new
  // message.
  EXPECT_EQ(Task(id).Status, "queued");
  EXPECT_TRUE(*st_->HasPending(ctx_, id));
  EXPECT_TRUE(Untaken(id).empty());
  EXPECT_TRUE(EngineLog("argv").empty());

  RefuseHandBacks(false);
  r->runFileWriter = nullptr;
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  ASSERT_TRUE(WaitStatus(id, "done"));
  ASSERT_TRUE(WaitIdle(*r));
  // Exactly one turn: the message was neither lost nor sent twice by the failed attempt.
  EXPECT_EQ(Turns(), std::vector<std::string>{"hello"});
}

TEST_F(AckedInputTest, AHandBackRefusedAFewTimesLands) {
  BreakEngine();
  const int64_t id = AddTask();
  auto r = NewRunner();
  RefuseHandBacks(true);
  int refusals = 0;
  r->Logf = [&](std::string_view line) {
    // The counter moves only on lines about the hand-back, because && stops at the first false
    // part. The first two tries are refused, the trigger is dropped while the second refusal is
    // being logged, and the third try lands, so the count stays at 2.
    if (line.starts_with("store set_pending failed") && ++refusals == 2) RefuseHandBacks(false);
  };
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  EXPECT_EQ(refusals, 2);
  const store::Task t = Task(id);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_TRUE(t.Result.value_or("").starts_with("spawn failed: ")) << t.Result.value_or("");
  // A hand-back that lands in the end is not mentioned in the result, which then speaks of the
  // failed spawn alone.
  EXPECT_EQ(t.Result.value_or("").find("queue"), std::string::npos) << t.Result.value_or("");
  EXPECT_TRUE(*st_->HasPending(ctx_, id));
  EXPECT_EQ(Ends(id), 1);
}

TEST_F(AckedInputTest, AHandBackThatKeepsFailingNamesTheMessagesAndLandsAtTheNextStart) {
  Scenario(R"({"turn": [[{"init": "s1"}, {"result": {}}]]})");
  BreakEngine();
  const int64_t id = AddTask();
  const int64_t first = FirstMessage(id);
  auto r = NewRunner();
  RefuseHandBacks(true);
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  const store::Task t = Task(id);
  EXPECT_EQ(t.Status, "failed");
  // The match stops at the opening bracket, since the store's error text follows it.
  EXPECT_NE(t.Result.value_or("").find(fmt::format("; message {} could not be put back in the queue (", first)),
            std::string::npos)
      << t.Result.value_or("");
  EXPECT_EQ(Ends(id), 1);
  // The message is not pending, but its mark still keeps it.
  EXPECT_FALSE(*st_->HasPending(ctx_, id));
  // Untaken still lists the id, and this is what the next start relies on to find the message
  // again.
  EXPECT_EQ(Untaken(id), std::vector<int64_t>{first});

  RefuseHandBacks(false);
  MendEngine();
  // The task has failed, so a new message is needed to queue it again. The next start collects the
  // marked message and the new one.
  ASSERT_TRUE(r->Send(ctx_, id, "again"));
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  ASSERT_TRUE(WaitStatus(id, "done"));
  ASSERT_TRUE(WaitIdle(*r));
  // Both messages go out in one turn, the older first, with a blank line between them.
  EXPECT_EQ(Turns(), std::vector<std::string>{"hello\n\nagain"});
}

// An engine that ends before it says it started has read none of its input
// (an interpreter that found no script, an update under way): the input
// stays pending for the next good run, and the task fails without being
// queued again at once.
TEST_F(AckedInputTest, AnEngineThatDiesBeforeItStartsKeepsItsInput) {
  // The first engine dies while starting, the second when its turn comes. Neither has written an
  // init line, and that is what makes their input count as unread.
  const char* deaths[] = {
      R"({"start": [{"stderr": "can't open file '/opt/engine/cli.js'"}, {"exit": 2}]})",
      R"({"turn": [[{"exit": 2}]]})",
  };
  for (const char* death : deaths) {
    SCOPED_TRACE(death);
    // The log is removed so that the turns read below belong to this round only.
    std::filesystem::remove(engine_log_);
    Scenario(death);
    const int64_t id = AddTask();
    auto r = StartOne(id);
    ASSERT_TRUE(WaitStatus(id, "failed"));
    ASSERT_TRUE(WaitIdle(*r));
    EXPECT_EQ(Task(id).Status, "failed");
    EXPECT_TRUE(*st_->HasPending(ctx_, id));
    EXPECT_EQ(Ends(id), 1);

    Scenario(R"({"turn": [[{"init": "s1"}, {"result": {}}]]})");
    ASSERT_TRUE(r->Send(ctx_, id, "again"));
    ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
    ASSERT_TRUE(WaitStatus(id, "done"));
    ASSERT_TRUE(WaitIdle(*r));
    // Only the last turn is compared: an engine that died may already have logged the first
    // message on its own.
    EXPECT_EQ(Turns().back(), "hello\n\nagain");
    EXPECT_FALSE(*st_->HasPending(ctx_, id));
  }
}

TEST_F(StartTest, ClosingBetweenSpawnAndPublicationDiscardsTheRun) {
  // The grandchild keeps standard output open for 60 seconds. Waiting for the end of the output
  // instead of ending the whole group would outlast the 10 seconds allowed below.
  Scenario(R"({"start": [{"grandchild": {"hold": "stdout", "seconds": 60, "pidfile": "gc.pid"}}],
               "turn": [[]]})");
  const int64_t id = AddTask();
  auto r = NewRunner();
  int pid = 0;
  // The score hook runs right after the process started: the shutdown
  // begins there.
  r->oomAdjPath = [&](int p) {
    // At this point the process exists but the runner has not made the run visible. Setting the
    // closing flag here makes start find it set just before publication. The returned path takes
    // the score write and discards it.
    pid = p;
    RunnerAccess::setClosing(*r);
    return std::string("/dev/null");
  };
  ASSERT_TRUE(RunnerAccess::start(*r, ctx_, Task(id)));
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(r->Live(id));
  // The task looks as if it had never been started: queued, input pending and no start step.
  EXPECT_EQ(Task(id).Status, "queued");
  EXPECT_TRUE(*st_->HasPending(ctx_, id));
  EXPECT_TRUE(st_->Steps(ctx_, id, 0)->empty());
  EXPECT_TRUE(WaitGone(pid, std::chrono::seconds(10)));
  // The engine's pid is also its group's id, so an empty group shows that the grandchild is gone
  // as well.
  EXPECT_TRUE(GroupMembers(pid).empty());
  EXPECT_FALSE(groupLive(pid));
}

TEST_F(StartTest, ALineAtTheLimitIsReadAndOneByteMoreEndsTheGroup) {
  // 16777216 is 16 * 1024 * 1024, and a line of exactly that length is still accepted.
  Scenario(R"({"turn": [[{"line_bytes": 16777216}, {"result": {}}]]})");
  const int64_t ok = AddTask();
  auto r = StartOne(ok);
  ASSERT_TRUE(WaitStatus(ok, "done"));
  ASSERT_TRUE(WaitIdle(*r));
  for (const auto& l : Logs()) EXPECT_EQ(l.find("over"), std::string::npos) << l;

  // One byte more is too long. The engine then sleeps and its grandchild holds standard output, so
  // the run can end soon only if the runner ends the group.
  Scenario(R"({"turn": [[{"pidfile": "engine.pid"},
                         {"grandchild": {"hold": "stdout", "seconds": 60, "pidfile": "gc.pid"}},
                         {"line_bytes": 16777217}, {"sleep": 60}]]})");
  const int64_t big = AddTask();
  r = StartOne(big);
  const int pid = ReadPid(big, "engine.pid");
  const int gc = ReadPid(big, "gc.pid");
  ASSERT_TRUE(WaitStatus(big, "failed"));
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_EQ(Task(big).Result.value_or(""), "the agent engine wrote an output line over 16 MB; the run was ended");
  const std::string line = fmt::format(
      "task {}: the agent engine wrote a line over 16777216 bytes; ending its process group", big);
  const auto logs = Logs();
  // The line is logged once for the run, however much output follows.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), line), 1);
  EXPECT_TRUE(WaitGone(gc, std::chrono::seconds(10)));
  EXPECT_TRUE(GroupMembers(pid).empty());
  EXPECT_EQ(Ends(big), 1);
}

TEST_F(StartTest, TheStandardErrorTailAndTheExitCode) {
  Scenario(R"({"turn": [[{"stderr_lines": 60}, {"stderr": "last  \t"}, {"exit": 1}]]})");
  const int64_t id = AddTask();
  auto r = StartOne(id);
  // The process record is fetched while the run is live, because its fields are read below after
  // the run has ended.
  auto p = RunnerAccess::proc(*r, id);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitStatus(id, "failed"));
  ASSERT_TRUE(WaitIdle(*r));
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    ASSERT_EQ(p->stderr_.size(), 50u);
    EXPECT_EQ(p->stderr_.front(), "err line 12");
    EXPECT_EQ(p->stderr_.back(), "last");
    EXPECT_EQ(p->returncode, 1);
  }
  std::string want;
  // The result shows the last ten lines: 52 to 60 are nine, and "last" is the tenth.
  for (int i = 52; i <= 60; ++i) want += fmt::format("err line {}\n", i);
  EXPECT_EQ(Task(id).Result.value_or(""), want + "last");

  // A signal death is return code -1.
  Scenario(R"({"turn": [[{"kill_self": 9}]]})");
  const int64_t killed = AddTask();
  r = StartOne(killed);
  ASSERT_TRUE(WaitStatus(killed, "failed"));
  ASSERT_TRUE(WaitIdle(*r));
  // This engine wrote nothing to standard error, so the result falls back to the exit code.
  EXPECT_EQ(Task(killed).Result.value_or(""), "exit -1");
}

// The end of a run must not wait for standard error to close, since a leftover child can hold it
// open for long. The test ends that child itself.
TEST_F(StartTest, AGrandchildHoldingStandardErrorDoesNotHoldTheEnd) {
  Scenario(R"({"turn": [[{"grandchild": {"hold": "stderr", "seconds": 60, "pidfile": "gc.pid"}},
                         {"result": {}}]]})");
  const int64_t id = AddTask();
  auto r = StartOne(id);
  const int gc = ReadPid(id, "gc.pid");
  ASSERT_GT(gc, 0);
  ASSERT_TRUE(WaitStatus(id, "done"));
  ASSERT_TRUE(WaitIdle(*r));
  // The run is over while the grandchild still holds the stream.
  EXPECT_FALSE(WaitGone(gc, std::chrono::milliseconds(0)));
  ::kill(gc, SIGKILL);
  EXPECT_TRUE(WaitGone(gc, std::chrono::seconds(10)));
}

TEST_F(StartTest, StoreRetries) {
  const int64_t id = AddTask();
  auto r = NewRunner();
  // While this trigger stands, updates to the tasks table are refused, so each try of dbUpdate
  // fails in the same way.
  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(
      ctx_, "CREATE TRIGGER no_updates BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'held by the test'); END",
      {}));
  auto res = RunnerAccess::dbUpdate(*r, ctx_, id, {{"status", store::Arg("done")}});
  ASSERT_FALSE(res);
  std::vector<std::string> retries;
  for (const auto& l : Logs()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (l.rfind("store update_task failed (", 0) == 0) retries.push_back(l);
  }
  ASSERT_EQ(retries.size(), 4u);
  // Four retries after the first try make five in all. The error of the last one is returned, and
  // its text is the same as in the logged lines.
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(retries[k - 1], fmt::format("store update_task failed ({}); retry {}/4", res.error().What(), k));
  }
  // A value error returns at once.
  const size_t before = Logs().size();
  // An unknown column would fail on each try, so the call returns without waiting and without a
  // log line.
  auto bad = RunnerAccess::dbUpdate(*r, ctx_, id, {{"no_such_column", store::Arg("x")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), store::kErrValue));
  EXPECT_EQ(Logs().size(), before);
  auto gone = RunnerAccess::dbTask(*r, ctx_, 9999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), "task 9999 is gone");
}

}  // namespace
}  // namespace orim::runner

namespace orim::runner {
namespace {

// The fake has to answer the two one-off calls like a real engine: a version line, and a prompt
// given on the command line answered with one JSON object.
TEST_F(StartTest, TheFakeEngineAnswersItsChecks) {
  const config::Config cfg = cfg_;
  auto version = RunCmd(ctx_, cfg, {claude_, "--version"});
  ASSERT_FALSE(version.Err) << version.Err->What();
  EXPECT_EQ(version.Res.Output, "2.1.358 (Claude Code)\n");
  // Only standard output is collected, so nothing from standard error can get into the JSON that
  // is parsed below.
  auto check = RunCmd(ctx_, cfg,
                      {claude_, "-p", "Reply with the word ok.", "--max-turns", "1", "--output-format", "json"},
                      {.StdoutOnly = true});
  ASSERT_FALSE(check.Err);
  EXPECT_EQ(check.Res.Code, 0);
  auto v = json::ParseJSON(check.Res.Output);
  ASSERT_TRUE(v) << check.Res.Output;
  EXPECT_EQ(v->Val("result").Str(), "ok");
  EXPECT_EQ(v->Val("type").Str(), "result");
}

}  // namespace
}  // namespace orim::runner
