// The core record: building it with and without a runner or registry, the
// loops Start launches (and which of them safe mode leaves out), the
// persona watcher, the starter wiki and the error types.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/py.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "core/core_fixture.h"

namespace orim::core {
namespace {

using testing::CoreAccess;
using testing::CoreTest;

std::string personaPath(const config::Config& cfg) { return cfg.HomeDir + "/.claude/CLAUDE.md"; }

int count(const std::vector<std::string>& lines, std::string_view prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST_F(CoreTest, NewWithoutRunnerOrRegistryBuildsItsOwn) {
  auto c = New(cfg_, st_.get(), nullptr, nullptr);
  ASSERT_NE(c->Env().Reg(), nullptr);
  EXPECT_NE(CoreAccess::OwnRegistry(*c), nullptr);
  EXPECT_EQ(c->Env().Runner(), nullptr);
  ASSERT_TRUE(c->Tasks().Decider() && c->Tasks().HasBackground() && c->Tasks().Models() && c->Voice().HasTools());
  const Clients real = CloudClients(c->Env().Reg(), nullptr, nullptr);
  EXPECT_TRUE(real.Media && real.Decide && real.Economy && real.Models && real.Audio);
  // Without a runner the catalogue asks for nothing and falls back.
  const modelcat::List l = c->Tasks().Models()->List(ctx_);
  EXPECT_EQ(l.Models.size(), modelcat::Fallback().Models.size());
  EXPECT_EQ(c->Env().TaskForSecret("secret"), std::nullopt);
  c->Shutdown(ctx_);  // nothing to stop
  auto sent = c->Tasks().SendMessage(ctx_, 99, "x");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), kErrNotFound));
  EXPECT_EQ(sent.error().What(), "99");
}

TEST_F(CoreTest, NewWithARunnerTakesItsRegistryAndFillsItsHooks) {
  auto r = NewRunner();
  r->OnEnd = nullptr;
  auto c = New(cfg_, st_.get(), nullptr, r.get());
  EXPECT_EQ(c->Env().Reg(), reg_.get());
  EXPECT_EQ(CoreAccess::OwnRegistry(*c), nullptr);
  EXPECT_TRUE(r->OnEnd && r->ChatPrompt && r->ResetChat && r->CanReset);
  EXPECT_TRUE(r->CanReset(7));
  // The runner's chat prompt hook gives the main chat prompt.
  store::Task t;
  t.Kind = "chat";
  EXPECT_EQ(r->ChatPrompt(t), MainChatPrompt("the owner"));
  EXPECT_EQ(c->Env().TaskForSecret(""), std::nullopt);
  c.reset();
}

TEST_F(CoreTest, SafeModeStartsOnlyThePersonaWatcherTheRunnerLoopAndTheMonitor) {
  const std::string wiki = dir_.File("wiki");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"wiki.path", wiki}}));
  cfg_.SafeMode = true;
  runner_->Cfg.SafeMode = true;
  auto c = MakeCore(runner_.get());
  auto [ctx, cancel] = ctx_.WithCancel();
  auto wait = c->Start(ctx);
  EXPECT_EQ(CoreAccess::Started(*c), (std::vector<std::string>{"persona watcher", "runner", "system monitor"}));
  EXPECT_FALSE(std::filesystem::exists(personaPath(cfg_)));
  EXPECT_FALSE(std::filesystem::exists(wiki));
  // The watcher writes nothing in safe mode either.
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  cancel();
  wait();
  EXPECT_FALSE(std::filesystem::exists(personaPath(cfg_)));
}

TEST_F(CoreTest, TheCoreGoingStopsAndJoinsTheLoopsItStarted) {
  auto c = MakeCore(runner_.get());
  // Started under a context that never ends: only the core's end stops
  // the loops, and its destructor joins them.
  (void)c->Start(ctx_);
  EXPECT_GE(CoreAccess::Loops(*c).Running(), CoreAccess::Started(*c).size());
  c.reset();
}

TEST_F(CoreTest, StartWritesThePersonaSeedsTheWikiAndStartsEveryLoop) {
  const std::string wiki = dir_.File("wiki");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"wiki.path", wiki}, {"owner.name", "Ann"}}));
  auto [ctx, cancel] = ctx_.WithCancel();
  auto wait = core_->Start(ctx);
  EXPECT_EQ(CoreAccess::Started(*core_),
            (std::vector<std::string>{"persona watcher", "runner", "reconcile", "idle reflect", "retention",
                                      "server features", "system monitor"}));
  EXPECT_TRUE(std::filesystem::exists(personaPath(cfg_)));
  EXPECT_TRUE(std::filesystem::exists(wiki + "/Agent"));
  EXPECT_TRUE(LoggedPrefix("starter wiki: created "));

  // A settings event naming owner.name rewrites the persona; one naming
  // only chat.idle_reflect_minutes does not; tools.* does.
  auto written = [&] { return count(Logs(), "persona written to "); };
  const int before = written();
  std::filesystem::remove(personaPath(cfg_));
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"chat.idle_reflect_minutes", 20}}));
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(personaPath(cfg_)); })) << base::Join(Logs(), "\n");
  ASSERT_TRUE(WaitFor([&] { return written() == before + 1; }));
  std::filesystem::remove(personaPath(cfg_));
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"tools.rtk.enabled", false}}));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(personaPath(cfg_)); }));
  EXPECT_EQ(written(), before + 2);
  cancel();
  wait();
}

TEST_F(CoreTest, AWikiThatFollowsARemoteIsSeededOnlyOnceItIsACheckout) {
  const std::string wiki = dir_.File("wiki");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"wiki.path", wiki}, {"wiki.remote", "git@example.invalid:w.git"}}));
  core_->SeedWiki(ctx_);
  EXPECT_FALSE(std::filesystem::exists(wiki + "/Agent"));
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"wiki.remote", ""}}));
  core_->SeedWiki(ctx_);
  EXPECT_TRUE(std::filesystem::exists(wiki + "/Agent"));
}

// Seeding makes a plain wiki folder a checkout of its own with the starter
// files as its first commit, by the agent's own name kept in the
// checkout; a checkout, and a folder inside another repository, stay as
// they are.
TEST_F(CoreTest, SeedingMakesAPlainWikiFolderACheckoutOfItsOwn) {
  auto sh = [&](const std::string& cmd) {
    const std::string full = "HOME=" + dir_.File("nohome") + " GIT_CONFIG_NOSYSTEM=1 sh -c '" + cmd + "' 2>&1";
    FILE* f = ::popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int rc = f != nullptr ? ::pclose(f) : -1;
    return rc == 0 ? out : "failed: " + out;
  };
  const std::string id = "git -c user.name=Owner -c user.email=owner@example.invalid";
  struct Case {
    std::string name;
    std::string folder;                // below the test folder
    std::string prepare;               // run in the test folder first
    std::string want_log;              // the folder's log afterwards, author:subject
    bool own_checkout;                 // the folder holds a .git of its own afterwards
  };
  const Case cases[] = {
      {"a plain folder", "plain", "mkdir -p plain && echo mine > plain/mine.txt",
       "Orim AI:Orim AI: starter workspace files\n", true},
      {"a checkout", "checkout", "git init -q checkout && cd checkout && " + id + " commit -q --allow-empty -m first",
       "Owner:first\n", true},
      {"inside another repository", "outer/wiki",
       "git init -q outer && mkdir -p outer/wiki && cd outer && " + id + " commit -q --allow-empty -m outer",
       "Owner:outer\n", false},
  };
  for (const Case& c : cases) {
    const std::string root = dir_.File("seed-" + std::to_string(&c - cases));
    std::filesystem::create_directories(root);
    ASSERT_EQ(sh("cd " + root + " && " + c.prepare).rfind("failed", 0), std::string::npos) << c.name;
    const std::string wiki = root + "/" + c.folder;
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"wiki.path", wiki}}));
    for (int round = 0; round < 2; ++round) {
      core_->SeedWiki(ctx_);
      EXPECT_EQ(sh("git -C " + wiki + " log --format=%an:%s"), c.want_log) << c.name << ", round " << round;
    }
    EXPECT_EQ(std::filesystem::exists(wiki + "/.git"), c.own_checkout) << c.name;
    EXPECT_TRUE(std::filesystem::exists(wiki + "/Autopilot.md")) << c.name;
  }
  // The made checkout carries the agent's identity and nothing of the
  // owner's own files.
  const std::string made = dir_.File("seed-0/plain");
  EXPECT_EQ(sh("git -C " + made + " config --local user.name"), "Orim AI\n");
  EXPECT_EQ(sh("git -C " + made + " ls-files mine.txt Autopilot.md Agent/.starter.json"),
            "Agent/.starter.json\nAutopilot.md\n");
  EXPECT_EQ(sh("git -C " + made + " status --porcelain"), "?? mine.txt\n");
  EXPECT_TRUE(LoggedPrefix("wiki: " + dir_.File("seed-2/outer/wiki") + " lies inside the git checkout "));
}

TEST_F(CoreTest, ShutdownKeepsTheCallersDeadline) {
  auto [ctx, cancel] = ctx_.WithTimeout(std::chrono::seconds(5));
  const auto start = base::Clock::now();
  core_->Shutdown(ctx);
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  cancel();
}

TEST(CoreErrors, TextsAndKinds) {
  struct Case {
    Error err;
    const ErrorKind* kind;
    std::string text;
  };
  const Case cases[] = {
      {MakeValueError("bad"), &kErrCoreValue, "bad"},
      {MakeNotFoundError(json::Value(int64_t{42})), &kErrNotFound, "42"},
      {MakeNotFoundError(json::Value("x")), &kErrNotFound, "x"},
      {MakePermissionError("no"), &kErrPermission, "no"},
      {MakeAgentStateError("Sara is archived: resume it first"), &kErrAgentState,
       "Sara is archived: resume it first"},
      {MakeAgentNotFoundError(json::Value("sara")), &kErrAgentNotFound, "sara"},
      {MakeOSError("/a/b", base::PathErrno("open", "/a/b", ENOENT)), &kErrOS,
       "[Errno 2] No such file or directory: '/a/b'"},
      {MakeOSError("/a/it's", base::PathErrno("open", "/a/it's", EACCES)), &kErrOS,
       "[Errno 13] Permission denied: \"/a/it's\""},
      {MakeOSError("/a/it's \"q\"", base::PathErrno("open", "/x", EPERM)), &kErrOS,
       "[Errno 13] Permission denied: '/a/it\\'s \"q\"'"},
      {MakeOSError("C:\\d", base::PathErrno("read", "C:\\d", EISDIR)), &kErrOS, "is a directory: 'C:\\\\d'"},
      {MakeOSError("/p", Error("disk on fire")), &kErrOS, "disk on fire"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.What(), c.text);
    EXPECT_TRUE(Is(c.err, *c.kind)) << c.text;
  }
  const Error os = MakeOSError("/a", base::PathErrno("open", "/a", ENOENT));
  ASSERT_NE(As<OSError>(os), nullptr);
  EXPECT_EQ(As<OSError>(os)->Path, "/a");
  EXPECT_TRUE(base::IsNotExist(*os.Cause()));  // unwraps to Err
  EXPECT_EQ(base::PyReprRawDouble(""), "''");
  EXPECT_EQ(base::PyReprRawDouble("a\\b"), "'a\\\\b'");
}

}  // namespace
}  // namespace orim::core
