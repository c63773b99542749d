#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"
#include "wiki_fixture.h"

namespace orim::wiki::testing {
namespace {

namespace fs = std::filesystem;

std::string Trim(const std::string& s) { return std::string(base::TrimSpace(s)); }

class SaveTest : public WikiTest {
 protected:
  void SetUp() override {
    WikiTest::SetUp();
    InitRepo();
  }
  std::string RemoteSubject() { return Trim(Sh("git --git-dir=" + remote_ + " log -1 --format=%s main")); }
  void Hook(const std::string& body) {
    std::string p = remote_ + "/hooks/pre-receive";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  bool RebaseLeft() { return fs::exists(ws_ + "/.git/rebase-merge") || fs::exists(ws_ + "/.git/rebase-apply"); }
  // Swaps PATH for the test's life.
  void SetPath(const std::string& path) {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", path.c_str(), 1);
    path_set_ = true;
  }
  void TearDown() override {
    if (path_set_) ::setenv("PATH", old_path_.c_str(), 1);
    WikiTest::TearDown();
  }
  // Puts a git first on PATH that only logs its arguments; the log's path.
  std::string FakeGit() {
    std::string bin = dir_.File("fakebin");
    fs::create_directories(bin);
    std::string log = dir_.File("git.log");
    std::ofstream(bin + "/git") << "#!/bin/sh\necho \"$@\" >> " << log << "\nexit 0\n";
    ::chmod((bin + "/git").c_str(), 0755);
    SetPath(bin + ":" + std::string(std::getenv("PATH")));
    return log;
  }
  std::string old_path_;
  bool path_set_ = false;
};

TEST_F(SaveTest, NewPageConflictsAndTokens) {
  auto r = w_->SavePage(ctx_, "Agent/x.md", "one\n", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->saved && r->committed && r->pushed);
  EXPECT_EQ(r->sha, BlobSHA("one\n"));
  ASSERT_TRUE(r->commit);
  EXPECT_EQ(*r->commit, Trim(Sh("git -C " + ws_ + " rev-parse --short HEAD")));
  EXPECT_FALSE(r->error);
  EXPECT_EQ(RemoteSubject(), "the owner via UI: edit Agent/x.md");
  auto st = fs::status(Abs("Agent/x.md"));
  EXPECT_EQ(static_cast<int>(st.permissions() & fs::perms::all), 0600);

  // Again with no base: the stored file comes back in the conflict.
  auto again = w_->SavePage(ctx_, "Agent/x.md", "two\n", std::nullopt);
  ASSERT_FALSE(again);
  const ConflictError* c = AsConflict(again.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(again.error().What(), "conflict: Agent/x.md");
  EXPECT_EQ(json::Marshal(json::Value(c->Body())).value(),
            R"({"error":"conflict","path":"Agent/x.md","content":"one\n","sha":")" + BlobSHA("one\n") + R"("})");

  // The token of the last save works; an older one conflicts.
  SetOwner("  Sam  ");
  auto two = w_->SavePage(ctx_, "Agent/x.md", "two\n", r->sha);
  ASSERT_TRUE(two) << two.error().What();
  EXPECT_TRUE(two->committed);
  EXPECT_EQ(RemoteSubject(), "Sam via UI: edit Agent/x.md");
  auto old = w_->SavePage(ctx_, "Agent/x.md", "three\n", r->sha);
  ASSERT_FALSE(old);
  ASSERT_NE(AsConflict(old.error()), nullptr);
  EXPECT_EQ(AsConflict(old.error())->Content, "two\n");
  EXPECT_EQ(Slurp(Abs("Agent/x.md")), "two\n");

  // A change from a second clone arrives by the pull and conflicts.
  std::string other = dir_.File("other");
  Sh("git clone -q " + remote_ + " " + other + " && cd " + other +
     " && echo remote > Agent/x.md && git commit -qam remote && git push -q");
  auto stale = w_->SavePage(ctx_, "Agent/x.md", "mine\n", two->sha);
  ASSERT_FALSE(stale);
  ASSERT_NE(AsConflict(stale.error()), nullptr);
  EXPECT_EQ(AsConflict(stale.error())->Content, "remote\n");
  EXPECT_EQ(AsConflict(stale.error())->SHA, BlobSHA("remote\n"));
}

TEST_F(SaveTest, IdenticalBytesCommitNothing) {
  auto r = w_->SavePage(ctx_, "Brain/Memory.md", "same", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  auto same = w_->SavePage(ctx_, "Brain/Memory.md", "same", r->sha);
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_TRUE(same->saved);
  EXPECT_FALSE(same->committed);
  EXPECT_FALSE(same->pushed);
  EXPECT_FALSE(same->commit);
  EXPECT_FALSE(same->error);
  EXPECT_EQ(json::Marshal(json::Value(same->ToJSON())).value(),
            R"({"saved":true,"committed":false,"pushed":false,"sha":")" + r->sha + R"(","commit":null,"error":null})");
}

TEST_F(SaveTest, UnchangedSaveAfterACleanPullRunsNoGit) {
  auto r = w_->SavePage(ctx_, "Agent/same.md", "same\n", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  std::string log = FakeGit();

  auto same = w_->SavePage(ctx_, "Agent/same.md", "same\n", r->sha);
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_EQ(json::Marshal(json::Value(same->ToJSON())).value(),
            R"({"saved":true,"committed":false,"pushed":false,"sha":")" + r->sha + R"(","commit":null,"error":null})");
  EXPECT_FALSE(fs::exists(log));

  // The same bytes with a version other than the page's still go the whole
  // way and conflict.
  for (const std::optional<std::string>& base : {std::optional<std::string>(), std::optional(BlobSHA("older\n"))}) {
    fs::remove(log);
    auto stale = w_->SavePage(ctx_, "Agent/same.md", "same\n", base);
    ASSERT_FALSE(stale);
    ASSERT_NE(AsConflict(stale.error()), nullptr);
    EXPECT_EQ(AsConflict(stale.error())->SHA, r->sha);
    EXPECT_TRUE(fs::exists(log));
  }
}

TEST_F(SaveTest, UnchangedSaveAfterAFailedPullPullsAndWarns) {
  auto r = w_->SavePage(ctx_, "Agent/same.md", "one\n", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  fs::rename(remote_, remote_ + ".gone");
  auto two = w_->SavePage(ctx_, "Agent/same.md", "two\n", r->sha);
  ASSERT_TRUE(two && two->error) << (two ? "no warning" : two.error().What());
  auto same = w_->SavePage(ctx_, "Agent/same.md", "two\n", two->sha);
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_FALSE(same->committed);
  ASSERT_TRUE(same->error);
  EXPECT_EQ(same->error->find("push failed"), std::string::npos) << *same->error;
}

TEST_F(SaveTest, RefusedPush) {
  Hook("echo refused by policy >&2\nexit 1\n");
  auto r = w_->SavePage(ctx_, "Autopilot.md", "rules", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->committed);
  EXPECT_FALSE(r->pushed);
  ASSERT_TRUE(r->error);
  EXPECT_TRUE(base::HasPrefix(*r->error, "push failed: ")) << *r->error;
  EXPECT_NE(r->error->find("refused by policy"), std::string::npos);
}

TEST_F(SaveTest, LongGitOutputKeepsItsLast500) {
  Hook("i=0; while [ $i -lt 40 ]; do echo \"line $i ééééééééééééééééééééé\" >&2; i=$((i+1)); done\nexit 1\n");
  auto r = w_->SavePage(ctx_, "Agent/long.md", "x", std::nullopt);
  ASSERT_TRUE(r && r->error);
  std::string tail = r->error->substr(std::string("push failed: ").size());
  EXPECT_EQ(base::RuneCount(tail), 500u);
  EXPECT_TRUE(base::HasSuffix(tail, "error: failed to push some refs to '" + remote_ + "'")) << tail;
}

TEST_F(SaveTest, FailedPullAndPushAreJoined) {
  // Diverged histories on the same line: the rebase stops, is aborted, and
  // the push is refused as not fast-forward.
  Put("Agent/d.md", "base\n");
  Sh("cd " + ws_ + " && git add . && git commit -qm base && git push -q");
  std::string other = dir_.File("other");
  Sh("git clone -q " + remote_ + " " + other + " && cd " + other +
     " && echo theirs > Agent/d.md && git commit -qam theirs && git push -q");
  Sh("cd " + ws_ + " && echo ours > Agent/d.md && git commit -qam ours");
  auto r = w_->SavePage(ctx_, "Agent/other.md", "new", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->committed);
  EXPECT_FALSE(r->pushed);
  ASSERT_TRUE(r->error);
  size_t sep = r->error->find("; push failed: ");
  ASSERT_NE(sep, std::string::npos) << *r->error;
  EXPECT_GT(sep, 0u);
  EXPECT_FALSE(RebaseLeft());
  EXPECT_EQ(Slurp(Abs("Agent/d.md")), "ours\n");
}

TEST_F(SaveTest, NotACheckout) {
  ASSERT_NO_FATAL_FAILURE(DropCheckout());
  Put("Agent/x.md", "keep");
  auto r = w_->SavePage(ctx_, "Agent/x.md", "new", BlobSHA("keep"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), kMsgNotCheckout);
  EXPECT_EQ(Slurp(Abs("Agent/x.md")), "keep");
}

TEST_F(SaveTest, NoGitOnPath) {
  std::string empty = dir_.File("nobin");
  fs::create_directories(empty);
  SetPath(empty);
  auto r = w_->SavePage(ctx_, "Agent/x.md", "data", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->committed);
  ASSERT_TRUE(r->error);
  size_t sep = r->error->find("; commit failed: ");
  ASSERT_NE(sep, std::string::npos) << *r->error;
  std::string pull = r->error->substr(0, sep);
  EXPECT_TRUE(base::HasPrefix(pull, "git")) << pull;
  EXPECT_EQ(r->error->substr(sep + 17), pull);
  EXPECT_EQ(Slurp(Abs("Agent/x.md")), "data");
}

TEST_F(SaveTest, RefusedPathRunsNoGit) {
  std::string log = FakeGit();
  for (const char* p : {"agent/x.md", "../x.md", "Agent/x.txt"}) {
    auto r = w_->SavePage(ctx_, p, "x", std::nullopt);
    ASSERT_FALSE(r) << p;
    EXPECT_NE(AsBadPath(r.error()), nullptr) << p;
  }
  EXPECT_FALSE(fs::exists(log));
  // The same fake proves a valid path does run git.
  ASSERT_TRUE(w_->SavePage(ctx_, "Agent/x.md", "x", std::nullopt));
  EXPECT_TRUE(fs::exists(log));
}

TEST_F(SaveTest, WriteNeverFollowsALinkOutOfPlace) {
  std::string outside = dir_.File("outside.md");
  std::ofstream(outside) << "secret";
  fs::create_directories(ws_ + "/Agent");
  fs::create_symlink(outside, ws_ + "/Agent/swapped.md");
  fs::create_symlink(dir_.File("dangling.md"), ws_ + "/Agent/dangling.md");
  for (const char* p : {"Agent/swapped.md", "Agent/dangling.md"}) {
    auto r = w_->Save(ctx_, Abs(p), "overwrite", std::nullopt, "m", false);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().What(), kMsgLeavesAgent) << p;
  }
  EXPECT_EQ(Slurp(outside), "secret");
  EXPECT_FALSE(fs::exists(dir_.File("dangling.md")));
  // New folders are private.
  ASSERT_TRUE(w_->SavePage(ctx_, "Agent/new/deep/p.md", "x", std::nullopt));
  EXPECT_EQ(static_cast<int>(fs::status(ws_ + "/Agent/new").permissions() & fs::perms::all), 0700);
  EXPECT_EQ(static_cast<int>(fs::status(ws_ + "/Agent/new/deep").permissions() & fs::perms::all), 0700);
}

TEST_F(SaveTest, ConcurrentSavesAreSerialised) {
  int before = std::stoi(Trim(Sh("git -C " + ws_ + " rev-list --count HEAD")));
  std::vector<std::thread> threads;
  std::vector<Result<SaveResult>> results(16, Error("unset"));
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      results[i] = w_->SavePage(ctx_, fmt::format("Agent/p{}.md", i), fmt::format("page {}\n", i), std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_TRUE(r->committed && r->pushed);
    EXPECT_FALSE(r->error) << *r->error;
  }
  EXPECT_EQ(std::stoi(Trim(Sh("git -C " + ws_ + " rev-list --count HEAD"))), before + 16);
  EXPECT_EQ(std::stoi(Trim(Sh("git --git-dir=" + remote_ + " rev-list --count main"))), before + 16);
}

}  // namespace
}  // namespace orim::wiki::testing
