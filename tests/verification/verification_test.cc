/*
 * Runs the prompt and stop hooks against real git workspaces in a temporary folder and compares
 * the JSON line they answer with. The prompt hook saves a fingerprint of the workspace in a state
 * file for that folder and session; the stop hook compares the workspace with it and, if it
 * changed, runs the configured or derived checks. The failure count and the fingerprint that last
 * passed live in the same file, so the order of calls within a test matters: a prompt, a change,
 * then one or more stops. Other tests call the contract loader, the fingerprint and the state
 * functions directly.
 */
#include "verification/verification.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/clocks.h"
#include "json/json.h"
#include "winproc/winproc.h"

namespace orim::verification {
namespace {

namespace fs = std::filesystem;

// Git without the machine's configuration, with a fixed identity.
void QuietGit() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "t", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "t@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "t", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "t@example.invalid", 1);
}

// A workspace (a git repository unless asked otherwise) and a state folder
// beside it, both removed at the end.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    QuietGit();
    // The process id and the test's name keep test processes running side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("orim-verify-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "ws");
    // The resolved path is used because the state file stores the folder as text and a test
    // compares it with ws; a temporary folder reached through a link would have two spellings.
    ws = fs::canonical(root_ / "ws").string();
    // Lies beside the workspace and not in it, so writing the state does not change the
    // fingerprint. It is only named here; the hook creates it with its own rights.
    state = (root_ / "state").string();
    GitInit();
  }
  void TearDown() override { fs::remove_all(root_); }

  void GitInit() { Git({"init", "-q", "-b", "main"}); }
  // A failed assertion leaves this helper only, so the test goes on with the failure recorded.
  void Git(std::vector<std::string> args) {
    winproc::Cmd c = winproc::Command("git", std::move(args));
    c.Dir = ws;
    ASSERT_TRUE(winproc::Run(c)) << "git failed";
  }
  void Commit() {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "x"});
  }
  void Write(const std::string& name, const std::string& data) {
    fs::create_directories((fs::path(ws) / name).parent_path());
    std::ofstream(fs::path(ws) / name, std::ios::binary) << data;
  }
  // The contract is part of the workspace's bytes. Write it before the prompt, or the contract
  // itself counts as the change.
  void Contract(const std::string& json) { Write(".kelmo-checks.json", json); }

  // opts is read at each call, so a test sets its clock or budget before the prompt or stop it is
  // meant for.
  std::string Hook(bool baseline, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    if (baseline) {
      BaselineRun(base::Context::Background(), state, in, out, opts);
    } else {
      // The namespace is needed: inside a fixture the plain name would find the test framework's
      // own Run member.
      verification::Run(base::Context::Background(), state, in, out, opts);
    }
    return out.str();
  }
  std::string Event() const { return R"({"cwd":")" + ws + R"(","session_id":"s1","prompt_id":"p"})"; }
  std::string Prompt() { return Hook(true, Event()); }
  std::string Stop() { return Hook(false, Event()); }

  // Expected lines go through the same encoder as the hook's output, so these comparisons do not
  // test the encoding; the Encode test below pins it with literal text.
  static std::string Line(std::string_view message) { return EncodeLine(HookResult{"", "", std::string(message)}); }
  static std::string Block(const std::string& failures) {
    return EncodeLine(HookResult{"block", std::string(kFailureReason) + failures, ""});
  }

  fs::path root_;
  std::string ws, state;
  fakes::ManualClocks clocks;
  Options opts;
};

TEST(Encode, LineFormAndHTMLSafeEscapes) {
  // Empty fields are left out, so a hook with nothing to say answers an empty object.
  EXPECT_EQ(EncodeLine({}), "{}\n");
  EXPECT_EQ(EncodeLine({"block", "a<b>&c", "m"}),
            "{\"decision\":\"block\",\"reason\":\"a\\u003cb\\u003e\\u0026c\",\"systemMessage\":\"m\"}\n");
}

TEST(Fingerprints, Valid) {
  // Valid is either nothing at all or exactly 64 hex digits in upper or lower case. The last row
  // has the right length but a letter outside the range.
  const struct {
    std::string fp;
    bool ok;
  } cases[] = {
      {"", true},
      {std::string(64, 'a'), true},
      {std::string(64, 'F'), true},
      {std::string(63, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(63, 'a') + "g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validFingerprint(c.fp), c.ok) << c.fp;
}

TEST(Limited, WriteOverCapStoresNothing) {
  // Three of the four bytes are used. "de" would make five, and the write is refused whole instead
  // of storing the "d" that still fits.
  limitedBuffer b{4, {}};
  ASSERT_TRUE(b.Write("abc"));
  auto r = b.Write("de");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "output limit");
  EXPECT_EQ(b.Data, "abc");
}

TEST_F(Workspace, CleanTreeAtPromptAndStopRunsNothing) {
  // The command would fail and block if it ran, so the empty answer at the stop proves that no
  // check was started.
  Contract(R"({"commands":[["false"]]})");
  Commit();
  EXPECT_EQ(Prompt(), "{}\n");
  EXPECT_EQ(Stop(), "{}\n");
}

TEST_F(Workspace, FailingCheckBlocksWithItsFailure) {
  Contract(R"({"commands":[["false"]]})");
  EXPECT_EQ(Prompt(), "{}\n");
  Write("a.txt", "changed");
  EXPECT_EQ(Stop(), Block("[\"false\"]: exit status 1\n"));
}

TEST_F(Workspace, OutputTailAndEscapes) {
  // Prints 5000 x and three characters that the encoder escapes, then fails with status 3.
  Contract(R"({"commands":[["sh","-c","head -c 5000 /dev/zero | tr '\\0' x; printf '<&>'; exit 3"]]})");
  ASSERT_EQ(Prompt(), "{}\n");
  Write("a.txt", "changed");
  const std::string out = Stop();
  auto v = json::ParseJSON(out);
  ASSERT_TRUE(v) << out;
  const std::string reason(v->Val("reason").Str());
  EXPECT_NE(out.find("\\u003c\\u0026\\u003e"), std::string::npos);
  // Of the 5003 bytes printed the last 3000 are kept: 2997 x and the three characters. Parsing has
  // turned the escapes back, so the plain characters are expected here.
  const std::string tail = std::string(2997, 'x') + "<&>";
  EXPECT_EQ(reason.substr(reason.size() - tail.size()), tail);
  EXPECT_NE(reason.find(": exit status 3\n"), std::string::npos);
  // Adds up the whole reason: the fixed opening, the quoted command up to ": exit", the status
  // line and 3000 bytes of output. An equal size means that nothing else was put in.
  EXPECT_EQ(reason.size(), kFailureReason.size() + reason.find(": exit") - kFailureReason.size() +
                               std::string(": exit status 3\n").size() + 3000);
}

TEST_F(Workspace, NotARepository) {
  fs::remove_all(fs::path(ws) / ".git");
  // The prompt cannot take a fingerprint and says so. No baseline is saved, so the stop has
  // nothing to compare with and is skipped.
  EXPECT_EQ(Prompt(), Line(kIncompleteMessage));
  EXPECT_EQ(Stop(), Line(kSkippedMessage));
}

TEST_F(Workspace, BadInputAndMissingSession) {
  EXPECT_EQ(Hook(true, "not json"), Line(kIncompleteMessage));
  EXPECT_EQ(Hook(false, "[1]"), Line(kIncompleteMessage));
  // A missing session is reported differently by the two hooks: incomplete at the prompt, skipped
  // at the stop. Unreadable input is incomplete for both.
  EXPECT_EQ(Hook(true, R"({"cwd":")" + ws + R"("})"), Line(kIncompleteMessage));
  EXPECT_EQ(Hook(false, R"({"cwd":")" + ws + R"("})"), Line(kSkippedMessage));
  EXPECT_EQ(Hook(false, Event()), Line(kSkippedMessage));  // no baseline yet
}

TEST_F(Workspace, DerivedChecks) {
  // Only a vitest "test" script and nothing else: no checks.
  Write("package.json", R"({"scripts":{"test":"vitest run"}})");
  ASSERT_EQ(Prompt(), "{}\n");
  Write("a.txt", "changed");
  EXPECT_EQ(Stop(), Line(kNoChecksMessage));
  // A check script is found and it alone runs.
  Write("package.json", R"({"scripts":{"test":"vitest run","check":"echo checked > ../ran"}})");
  EXPECT_EQ(Stop(), Line(kPassedMessage));
  std::ifstream ran(root_ / "ran");
  std::string got;
  std::getline(ran, got);
  EXPECT_EQ(got, "checked");
}

TEST_F(Workspace, LoadContractTable) {
  // Without a contract file the checks are derived from the project's files. A vitest test script
  // and a watch script are passed over, typecheck goes before test, and go.mod before Cargo.toml.
  // The defaults are 45 seconds and two repairs; given values are clamped to 1 to 90 and 1 to 5,
  // so 500 seconds becomes 90. The oversized file is one byte more than 1 MiB.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::vector<std::string>> commands;
    int64_t timeout, repairs;
    bool found;
    std::string error;
  } cases[] = {
      {"none", {}, {}, 45, 2, false, ""},
      {"vitest only", {{"package.json", R"({"scripts":{"test":"vitest"}})"}}, {}, 45, 2, false, ""},
      {"watch skipped",
       {{"package.json", R"({"scripts":{"check":"tsc --watch","test":"jest"}})"}},
       {{"npm", "run", "test"}},
       45, 2, true, ""},
      {"order", {{"package.json", R"({"scripts":{"test":"t","typecheck":"tc"}})"}}, {{"npm", "run", "typecheck"}}, 45, 2, true, ""},
      {"bad package", {{"package.json", "{"}}, {}, 45, 2, false, "invalid package"},
      {"go", {{"go.mod", "module x"}, {"Cargo.toml", ""}}, {{"go", "test", "./..."}}, 45, 2, true, ""},
      {"cargo", {{"Cargo.toml", ""}}, {{"cargo", "test"}}, 45, 2, true, ""},
      {"clamped low", {{".kelmo-checks.json", R"({"commands":[["a"]],"timeout_seconds":0,"max_repairs":0})"}}, {{"a"}}, 1, 1, true, ""},
      {"clamped high", {{".kelmo-checks.json", R"({"commands":[["a"]],"timeout_seconds":500,"max_repairs":9})"}}, {{"a"}}, 90, 5, true, ""},
      {"no commands", {{".kelmo-checks.json", R"({"timeout_seconds":5})"}}, {}, 0, 0, false, "invalid commands"},
      {"empty list", {{".kelmo-checks.json", R"({"commands":[]})"}}, {}, 0, 0, false, "invalid commands"},
      {"empty command", {{".kelmo-checks.json", R"({"commands":[[]]})"}}, {}, 0, 0, false, "empty command"},
      {"empty argument", {{".kelmo-checks.json", R"({"commands":[["a",""]]})"}}, {}, 0, 0, false, "empty argument"},
      {"oversized", {{".kelmo-checks.json", std::string(1048577, ' ')}}, {}, 0, 0, false, "oversized contract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(ws)) {
      // The repository stays and everything else goes, so one row's files cannot decide the next
      // row's checks.
      if (e.path().filename() != ".git") fs::remove_all(e.path());
    }
    for (const auto& [name, data] : c.files) Write(name, data);
    auto got = loadContract(ws);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->found, c.found);
    EXPECT_EQ(got->contract.Commands, c.commands);
    // Rows without checks list the defaults too, but those two values are compared only when a
    // check was found.
    if (c.found) {
      EXPECT_EQ(got->contract.Timeout, c.timeout);
      EXPECT_EQ(got->contract.Repairs, c.repairs);
    }
  }
  // 21 commands are too many.
  std::string many = R"({"commands":[)";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"(["true"])";
  Write(".kelmo-checks.json", many + "]}");
  auto got = loadContract(ws);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "invalid commands");
}

TEST_F(Workspace, BrokenContractsGiveTheIncompleteMessage) {
  for (const std::string& contract : std::vector<std::string>{R"({"max_repairs":1})", R"({"commands":[]})", "{"}) {
    SCOPED_TRACE(contract);
    Contract(contract);
    // The prompt accepts a broken contract without complaint; the trouble shows at the stop, when
    // the checks are needed.
    ASSERT_EQ(Prompt(), "{}\n");
    // The contract's own text serves as content, so the file differs from what it held at this
    // round's prompt and the stop does not end early as unchanged.
    Write("a.txt", contract);
    EXPECT_EQ(Stop(), Line(kIncompleteMessage));
  }
}

TEST_F(Workspace, CheckThatReformatsFails) {
  // The command exits with success, so the block comes from comparing the workspace before and
  // after the checks: "still ugly" became "formatted".
  Contract(R"({"commands":[["sh","-c","echo formatted > src.txt"]]})");
  Write("src.txt", "ugly");
  ASSERT_EQ(Prompt(), "{}\n");
  Write("src.txt", "still ugly");
  EXPECT_EQ(Stop(), Block(std::string(kChangedFailure)));
}

TEST_F(Workspace, PassedBytesAreNotCheckedTwice) {
  // Each run adds a line outside the workspace, so the runs can be counted without the check
  // changing what it checks.
  Contract(R"({"commands":[["sh","-c","echo run >> ../runs"]]})");
  ASSERT_EQ(Prompt(), "{}\n");
  Write("a.txt", "one");
  EXPECT_EQ(Stop(), Line(kPassedMessage));
  // Still differs from the baseline, but equals the bytes that passed, so the check is not run
  // again. The edit below makes the saved pass useless, which gives two runs in three stops.
  EXPECT_EQ(Stop(), "{}\n");
  Write("a.txt", "two");
  EXPECT_EQ(Stop(), Line(kPassedMessage));
  std::ifstream runs(root_ / "runs");
  std::stringstream all;
  all << runs.rdbuf();
  EXPECT_EQ(all.str(), "run\nrun\n");
}

TEST_F(Workspace, RepairLimit) {
  Contract(R"({"commands":[["false"]],"max_repairs":2})");
  ASSERT_EQ(Prompt(), "{}\n");
  Write("a.txt", "x");
  const std::string block = Block("[\"false\"]: exit status 1\n");
  EXPECT_EQ(Stop(), block);
  EXPECT_EQ(Stop(), block);
  // Two failures have used up the limit of two, so the third stop gives a message instead of
  // another block.
  EXPECT_EQ(Stop(), Line(kLimitMessage));
  // A new prompt starts over.
  ASSERT_EQ(Prompt(), "{}\n");
  // The new baseline already contains "x", so without another edit the stop would find nothing
  // changed.
  Write("a.txt", "y");
  EXPECT_EQ(Stop(), block);
}

TEST_F(Workspace, UnusableStates) {
  Contract(R"({"commands":[["true"]]})");
  const int64_t now = 1'800'000'000;
  clocks.SetUnix(now);
  opts.Clocks = &clocks;
  // Each row spoils one field of a state that is otherwise usable. A capture time 120 seconds
  // ahead is refused while the 60 used below is accepted; 25 hours is too old, and six failures
  // are one more than the highest accepted count.
  const struct {
    std::string name;
    int64_t captured, failures, version;
    std::string passed;
  } cases[] = {
      {"future", now + 120, 0, 1, ""},         {"stale", now - 25 * 3600, 0, 1, ""},
      {"failures", now, 6, 1, ""},             {"version", now, 0, 2, ""},
      {"negative", now, -1, 1, ""},            {"passed", now, 0, 1, "zz"},
      {"zero time", 0, 0, 1, ""},
  };
  auto path = statePath(state, ws, "s1");
  ASSERT_TRUE(path);
  Write("a.txt", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st;
    st.Version = c.version;
    st.CWD = ws;
    st.Session = "s1";
    st.Baseline = std::string(64, '0');
    st.Captured = c.captured;
    st.Failures = c.failures;
    st.Passed = c.passed;
    // Saving takes these values as they are. They are refused when the stop reads them, and the
    // state then counts as missing.
    ASSERT_TRUE(saveState(*path, st));
    EXPECT_EQ(Stop(), Line(kSkippedMessage));
  }
  // The same state within bounds is used.
  State st;
  st.CWD = ws;
  st.Session = "s1";
  st.Baseline = std::string(64, '0');
  st.Captured = now + 60;
  st.Failures = 5;
  ASSERT_TRUE(saveState(*path, st));
  EXPECT_EQ(Stop(), Line(kLimitMessage));  // 5 failures spend the default two repairs
}

TEST_F(Workspace, StateFileLayout) {
  clocks.SetUnix(1700000000);
  opts.Clocks = &clocks;
  ASSERT_EQ(Prompt(), "{}\n");
  auto path = statePath(state, ws, "s1");
  ASSERT_TRUE(path);
  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream f(*path);
  std::stringstream text;
  text << f.rdbuf();
  auto v = json::ParseJSON(text.str());
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : *v->IfObj()) keys.push_back(m.Key);
  // Pins the names and their order in the stored file.
  EXPECT_EQ(keys, (std::vector<std::string>{"verified", "version", "cwd", "session_id", "baseline", "captured",
                                            "failures", "passed"}));
  EXPECT_EQ(v->Val("cwd").Str(), ws);
  EXPECT_EQ(v->Val("captured").Int(), 1700000000);
  EXPECT_EQ(v->Val("baseline").Str().size(), 64u);
  // A link in place of the state file is refused.
  fs::remove(*path);
  // A link with the right name must not be followed. The real file has to be removed first, since
  // a link cannot be created over it.
  fs::create_symlink("/etc/passwd", *path);
  auto refused = statePath(state, ws, "s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "invalid state file");
}

TEST_F(Workspace, FingerprintFollowsHeadAndBytes) {
  auto fp = [&] {
    auto r = fingerprint(base::Context::Background(), ws);
    EXPECT_TRUE(r) << r.error().What();
    // A failed fingerprint gives an empty string after recording the failure, so the size checks
    // below fail as well instead of the test crashing.
    return r.value_or("");
  };
  // Taken before the first commit, when HEAD points at nothing yet; a new repository must still
  // give a full fingerprint.
  const std::string unborn = fp();
  EXPECT_EQ(unborn.size(), 64u);
  EXPECT_EQ(fp(), unborn);
  Write("a.txt", "1");
  const std::string dirty = fp();
  EXPECT_NE(dirty, unborn);
  Write("a.txt", "2");
  EXPECT_NE(fp(), dirty);
  Commit();
  const std::string clean = fp();
  EXPECT_EQ(clean.size(), 64u);
  EXPECT_EQ(fp(), clean);
  Write("a.txt", "3");
  Commit();
  // Both trees are clean here, so a different fingerprint can only come from what was committed.
  EXPECT_NE(fp(), clean);
  // Links feed their target text.
  fs::create_symlink("t1", fs::path(ws) / "l");
  // Neither t1 nor t2 exists, so the text of the link is what counts and not a file behind it.
  const std::string l1 = fp();
  fs::remove(fs::path(ws) / "l");
  fs::create_symlink("t2", fs::path(ws) / "l");
  EXPECT_NE(fp(), l1);
}

TEST_F(Workspace, WorkCommittedByTheAgentIsChecked) {
  Contract(R"({"commands":[["false"]]})");
  Commit();
  ASSERT_EQ(Prompt(), "{}\n");
  Write("a.txt", "work");
  // Leaves a clean tree again, and the stop must still see the work, because the commit differs
  // from the one at the prompt.
  Commit();
  EXPECT_EQ(Stop(), Block("[\"false\"]: exit status 1\n"));
}

TEST_F(Workspace, MissingProgramBlocksWithTheSearchError) {
  // A program that cannot be found is reported in the place of an exit status and blocks like a
  // failed check. The second command succeeds and adds nothing to the reason.
  Contract(R"({"commands":[["orim-no-such-program","x"],["true"]]})");
  ASSERT_EQ(Prompt(), "{}\n");
  Write("a.txt", "x");
  EXPECT_EQ(Stop(), Block("[\"orim-no-such-program\" \"x\"]: exec: \"orim-no-such-program\": executable file not "
                          "found in $PATH\n"));
}

TEST_F(Workspace, BudgetEndsTheChecks) {
  // The budget covers the checks of a stop together: the sleep is cut off after about 200
  // milliseconds, and the second command must not start.
  opts.Budget = std::chrono::milliseconds(200);
  Contract(R"({"commands":[["sleep","30"],["sh","-c","echo ran > ../second"]]})");
  ASSERT_EQ(Prompt(), "{}\n");
  Write("a.txt", "x");
  const std::string out = Stop();
  auto v = json::ParseJSON(out);
  ASSERT_TRUE(v) << out;
  EXPECT_EQ(v->Val("decision").Str(), "block");
  const std::string reason(v->Val("reason").Str());
  // Only the start of the signal text is compared; its name is left open.
  EXPECT_TRUE(reason.starts_with(std::string(kFailureReason) + "[\"sleep\" \"30\"]: signal: ")) << reason;
  EXPECT_TRUE(reason.ends_with("\n\n" + std::string(kBudgetFailure))) << reason;
  EXPECT_FALSE(fs::exists(root_ / "second"));
  // No output file is left behind.
  for (const auto& e : fs::directory_iterator(state)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("check-")) << e.path();
  }
}

TEST_F(Workspace, ChecksRunWithoutTheRunsSecrets) {
  // Set in the test's own environment, which child processes inherit unless the hook takes the
  // names out.
  for (const auto& name : WithheldEnv()) ::setenv(name.c_str(), "secret", 1);
  // The three values are joined, so one that got through is enough to make the test command fail
  // and the stop block.
  Contract(R"({"commands":[["sh","-c","test -z \"$ORIM_AGENT_TASK_SECRET$ORIM_AGENT_MCP_SOCKET$ORIM_AGENT_MCP_URL\""]]})");
  ASSERT_EQ(Prompt(), "{}\n");
  Write("a.txt", "x");
  EXPECT_EQ(Stop(), Line(kPassedMessage));
  // Cleared again, because tests in the same process share one environment.
  for (const auto& name : WithheldEnv()) ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace orim::verification
