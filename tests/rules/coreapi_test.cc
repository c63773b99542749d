/*
 * Drives CoreAPI through a recording seam, a replaceable command runner and, in one test, a real
 * store in a temporary folder. The seam writes down its agent, chat, task and notice calls in
 * order, so a test can compare the whole path of a request at once. Checks run a real sh first;
 * the choice of shell per system is then tested with a fake runner that starts no process. The
 * last test opens a store and lends it to the seam before the first call that needs it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "registry/registry.h"
#include "rules/coreapi.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::rules {
namespace {

// The core seam over a real store; chats, tasks and notices are recorded.
class FakeCore : public CoreSeam {
 public:
  config::Config cfg;
  // Borrowed, and null until a test opens a store and sets it.
  store::Store* st = nullptr;
  // Unset means ClaudeEnv has nothing to offer; a test can set either a map or an error.
  std::optional<Result<std::map<std::string, std::string>>> env;
  // One line for each recorded call, in order. A test compares the whole list, so an extra or
  // missing call fails it too.
  std::vector<std::string> calls;

  const config::Config& Cfg() const override { return cfg; }
  store::Store* Store() const override { return st; }
  const registry::Registry* Reg() const override { return nullptr; }
  std::optional<Result<std::map<std::string, std::string>>> ClaudeEnv(const base::Context&) override { return env; }
  // Id 4 is the one agent that exists. The call is recorded before the id is judged, so failed
  // lookups show in the list as well.
  Result<store::Agent> AgentRow(const base::Context&, int64_t id) override {
    calls.push_back("agent " + std::to_string(id));
    if (id != 4) return Error("agent not found: " + std::to_string(id));
    store::Agent a;
    a.ID = 4;
    a.Slug = "ann";
    return a;
  }
  // The agent's chat is task 40 and the main one is task 1, so a later notify line shows which
  // chat was picked.
  Result<store::Task> ChatTask(const base::Context&, const std::optional<store::Agent>& a) override {
    calls.push_back("chat " + (a ? a->Slug : std::string("main")));
    store::Task t;
    t.ID = a ? 40 : 1;
    return t;
  }
  Result<store::Task> CreateTask(const base::Context&, const std::string& prompt, const std::string& title, bool batch,
                                 const std::optional<store::Agent>& a, const std::string& model) override {
    calls.push_back("create " + prompt + "|" + title + "|" + (batch ? "batch" : "now") + "|" +
                    (a ? a->Slug : "main") + "|" + model);
    store::Task t;
    t.ID = 7;
    return t;
  }
  Result<store::Message> Notify(const base::Context&, int64_t task, const std::string& text) override {
    calls.push_back("notify " + std::to_string(task) + " " + text);
    store::Message m;
    m.ID = 3;
    m.TaskID = task;
    return m;
  }
  // Answers with success and no task, which differs from an error; it is not recorded.
  Result<std::optional<TaskInfo>> GetTask(const base::Context&, int64_t) override {
    return std::optional<TaskInfo>();
  }
};

// port_ holds a pointer to core_, so core_ is declared first and outlives it.
class CoreAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checks start in this folder, as the pwd case below shows.
    core_.cfg.HomeDir = dir_.path();
    core_.cfg.DataDir = dir_.File("data");
    port_.Core = &core_;
  }
  store::testing::TempDir dir_;
  FakeCore core_;
  CoreAPI port_;
  base::Context ctx_;
};

TEST_F(CoreAPITest, ChecksRunInSh) {
  // Standard error is left out of the output and does not change the code. A byte that is not
  // UTF-8 (octal 377) comes back as U+FFFD, and a command past its limit gives code 124 with a
  // message as its output.
  struct {
    const char* cmd;
    double timeout;
    int code;
    std::string output;
  } cases[] = {
      {"echo out; exit 3", 10, 3, "out\n"},
      {"echo only-errors >&2", 10, 0, ""},
      {"printf '\\377ok'", 10, 0, "\xEF\xBF\xBDok"},
      {"sleep 30", 0.3, 124, "timed out: sh -c sleep 30"},
      {"pwd", 10, 0, ""},
  };
  // The temporary folder is known only at run time, so the pwd answer is filled in here.
  cases[4].output = dir_.path() + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = port_.RunCheck(ctx_, c.cmd, Seconds(c.timeout));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->Shell, "sh");
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Output, c.output);
  }
}

TEST_F(CoreAPITest, ShellPerSystem) {
  std::vector<std::vector<std::string>> argvs;
  winproc::CmdOptions seen;
  // Stands in for the process runner: keeps the arguments and the latest options, and answers exit
  // code 0 with output "x".
  port_.RunCmd = [&](const base::Context&, const config::Config&, const std::vector<std::string>& argv,
                     const winproc::CmdOptions& opt) {
    argvs.push_back(argv);
    seen = opt;
    return winproc::CmdOutcome{{0, "x"}, std::nullopt};
  };
  // PATH from this map is where bash is looked for, and HOME becomes the working folder.
  core_.env = Result<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"PATH", "C:\\bin"}, {"HOME", "C:\\Users\\ann"}});
  std::string looked;
  // Empty means no bash was found, which makes Windows fall back to PowerShell.
  std::string bash;
  port_.FindGitBash = [&](const std::string& path) {
    looked = path;
    return bash;
  };
  port_.goos = "windows";
  auto r = port_.RunCheck(ctx_, "dir", Seconds(7));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Shell, "powershell");
  EXPECT_EQ(argvs.back(), (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", "dir"}));
  EXPECT_EQ(looked, "C:\\bin");
  EXPECT_TRUE(seen.StdoutOnly);
  EXPECT_EQ(seen.Dir, "C:\\Users\\ann");
  EXPECT_EQ(seen.Timeout.count(), 7);
  EXPECT_FALSE(seen.Input.has_value());
  EXPECT_EQ(seen.Env->at("PATH"), "C:\\bin");
  bash = "C:\\Git\\bin\\bash.exe";
  r = port_.RunCheck(ctx_, "ls", Seconds(7));
  EXPECT_EQ(r->Shell, "bash");
  EXPECT_EQ(argvs.back(), (std::vector<std::string>{"C:\\Git\\bin\\bash.exe", "-c", "ls"}));
  // bash is still set here, yet a system other than Windows takes plain sh.
  port_.goos = "darwin";
  r = port_.RunCheck(ctx_, "ls", Seconds(7));
  EXPECT_EQ(r->Shell, "sh");
  EXPECT_EQ(argvs.back(), (std::vector<std::string>{"sh", "-c", "ls"}));
  // The engine's environment failing stops the check.
  core_.env = Result<std::map<std::string, std::string>>(Error("settings unreadable"));
  auto failed = port_.RunCheck(ctx_, "ls", Seconds(7));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "settings unreadable");
  // Still the three earlier runs: the error came back before the runner was called.
  EXPECT_EQ(argvs.size(), 3u);
}

TEST_F(CoreAPITest, CoreCalls) {
  // An empty slug never reaches the store (there is none here).
  auto none = port_.FindAgent(ctx_, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With no SendToGroupFunc set, the call fails with a plain message.
  auto g = port_.SendToGroup(ctx_, "Team", "hi", std::nullopt);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().What(), "group posting is not available");
  port_.SendToGroupFunc = [](const base::Context&, const std::string& group, const std::string&,
                             const std::optional<std::string>& bridge) -> Result<json::Obj> {
    return json::Obj{{"sent", true}, {"bridge", bridge.value_or("any")}, {"title", group}};
  };
  EXPECT_EQ(port_.SendToGroup(ctx_, "Team", "hi", "bale")->Val("bridge"), json::Value("bale"));

  ASSERT_TRUE(port_.Notify(ctx_, "hello", std::nullopt));
  ASSERT_TRUE(port_.Notify(ctx_, "to ann", 4));
  // Agent 9 does not exist, so the call ends at the lookup: the list below has "agent 9" with no
  // chat or notify after it.
  EXPECT_FALSE(port_.Notify(ctx_, "gone", 9));
  ASSERT_TRUE(port_.CreateTask(ctx_, "p", "t", true, std::nullopt, ""));
  ASSERT_TRUE(port_.CreateTask(ctx_, "p", "", false, 4, "opus"));
  // An agent id is first turned into a row, then into its chat, then the notice is sent: 4 gives
  // "agent 4", "chat ann", "notify 40". Without an id the lookup is skipped.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"chat main", "notify 1 hello", "agent 4", "chat ann",
                                                   "notify 40 to ann", "agent 9", "create p|t|batch|main|",
                                                   "agent 4", "create p||now|ann|opus"}));
  EXPECT_EQ(port_.OwnerName(ctx_), "the owner");
}

TEST_F(CoreAPITest, AlertsAndAgentsInTheStore) {
  auto st = store::Store::Open(ctx_, dir_.File("data/orim-agent.db"));
  ASSERT_TRUE(st) << st.error().What();
  // The seam borrows the pointer; st owns the store and must live as long as the calls below.
  core_.st = st->get();
  store::NewAgent na;
  na.Slug = "ann";
  na.Name = "Ann";
  auto a = (*st)->AddAgent(ctx_, na);
  ASSERT_TRUE(a) << a.error().What();
  auto found = port_.FindAgent(ctx_, "ann");
  // Two layers: the lookup succeeded, and it found a row. An unknown slug, as with bob, is a
  // success with nothing in it.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, a->ID);
  EXPECT_FALSE(*port_.FindAgent(ctx_, "bob"));
  auto item = port_.AddAlert(ctx_, a->ID, "Disk", "full", json::Obj{{"rule_id", "w"}});
  ASSERT_TRUE(item) << item.error().What();
  EXPECT_EQ(item->Kind, "alert");
  EXPECT_EQ(item->AgentID, std::optional<int64_t>(a->ID));
  EXPECT_EQ(item->Title, "Disk");
  EXPECT_EQ(item->Body, "full");
  EXPECT_EQ(item->Ref, json::Value(json::Obj{{"rule_id", "w"}}));
  auto tasks = port_.ListTasks(ctx_, 0);
  ASSERT_TRUE(tasks);
  // Adding an agent and an alert creates no task.
  EXPECT_TRUE(tasks->empty());
}

}  // namespace
}  // namespace orim::rules
