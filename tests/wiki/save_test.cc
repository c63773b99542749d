/*
 * Checks what a page save does to the file, the local repository, its remote and the event bus. A
 * save pulls, compares the caller's version token with the page, writes, commits and pushes; when
 * the bytes and token already match and the last pull was clean, it skips git. Trouble in pull,
 * commit or push leaves the save successful and is told in its error text, while conflicts,
 * refused paths, failed writes and a missing checkout fail the call. The tests force these cases
 * with a second clone, a remote hook, a changed PATH, a failing writer and a full file system.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "base/syserr.h"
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
  // Reads main in the remote itself, so a match proves that the push arrived and not only that a
  // commit was made.
  std::string RemoteSubject() { return Trim(Sh("git --git-dir=" + remote_ + " log -1 --format=%s main")); }
  // git runs pre-receive on the remote before it accepts a push; a non-zero exit refuses the push,
  // and the hook's stderr is passed back to the pusher. The script has to be executable or git
  // ignores it.
  void Hook(const std::string& body) {
    std::string p = remote_ + "/hooks/pre-receive";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  // git keeps one of these two folders while a rebase is unfinished, so finding either means a
  // failed pull was not cleaned up.
  bool RebaseLeft() { return fs::exists(ws_ + "/.git/rebase-merge") || fs::exists(ws_ + "/.git/rebase-apply"); }
  // Swaps PATH for the test's life.
  void SetPath(const std::string& path) {
    // Call this at most once in a test, directly or through FakeGit: a second call would remember
    // the swapped PATH as the old one.
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", path.c_str(), 1);
    path_set_ = true;
  }
  void TearDown() override {
    // PATH belongs to the whole process, so it is put back before the base teardown and before any
    // later test runs.
    if (path_set_) ::setenv("PATH", old_path_.c_str(), 1);
    WikiTest::TearDown();
  }
  // Puts a git first on PATH that only logs its arguments; the log's path.
  std::string FakeGit() {
    std::string bin = dir_.File("fakebin");
    fs::create_directories(bin);
    std::string log = dir_.File("git.log");
    // The log is created by the first call, so its absence proves that git never ran. Each call
    // exits 0 with no output, which callers take as success although nothing was done.
    std::ofstream(bin + "/git") << "#!/bin/sh\necho \"$@\" >> " << log << "\nexit 0\n";
    ::chmod((bin + "/git").c_str(), 0755);
    // The old PATH stays behind the fake folder, so the shell and other tools are still found.
    SetPath(bin + ":" + std::string(std::getenv("PATH")));
    return log;
  }
  std::string old_path_;
  bool path_set_ = false;
};

TEST_F(SaveTest, NewPageConflictsAndTokens) {
  // No base token means that the caller expects no page there yet, which holds for this first
  // save.
  auto r = w_->SavePage(ctx_, "Agent/x.md", "one\n", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->saved && r->committed && r->pushed);
  EXPECT_EQ(r->sha, BlobSHA("one\n"));
  ASSERT_TRUE(r->commit);
  EXPECT_EQ(*r->commit, Trim(Sh("git -C " + ws_ + " rev-parse --short HEAD")));
  EXPECT_FALSE(r->error);
  EXPECT_EQ(RemoteSubject(), "the owner via UI: edit Agent/x.md");
  auto st = fs::status(Abs("Agent/x.md"));
  // A new page is readable and writable by its owner alone.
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
  // r->sha is the version of "one\n", still the stored text, so the save passes. The owner's name
  // is trimmed for the commit subject.
  auto two = w_->SavePage(ctx_, "Agent/x.md", "two\n", r->sha);
  ASSERT_TRUE(two) << two.error().What();
  EXPECT_TRUE(two->committed);
  EXPECT_EQ(RemoteSubject(), "Sam via UI: edit Agent/x.md");
  // The same token is now one version behind: the page holds "two\n", which the conflict returns
  // and the file keeps.
  auto old = w_->SavePage(ctx_, "Agent/x.md", "three\n", r->sha);
  ASSERT_FALSE(old);
  ASSERT_NE(AsConflict(old.error()), nullptr);
  EXPECT_EQ(AsConflict(old.error())->Content, "two\n");
  EXPECT_EQ(Slurp(Abs("Agent/x.md")), "two\n");

  // A change from a second clone arrives by the pull and conflicts.
  std::string other = dir_.File("other");
  Sh("git clone -q " + remote_ + " " + other + " && cd " + other +
     " && echo remote > Agent/x.md && git commit -qam remote && git push -q");
  // two->sha still matches the local file when the call starts. The conflict appears only because
  // the token is compared after the pull has brought in "remote\n".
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
  // The save counts as saved because the page holds the wanted bytes, but there is nothing to
  // commit, so no commit id is given.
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
  // The fake goes in after the first save, which needed the real git to commit and to leave a
  // clean pull behind.
  std::string log = FakeGit();

  auto same = w_->SavePage(ctx_, "Agent/same.md", "same\n", r->sha);
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_EQ(json::Marshal(json::Value(same->ToJSON())).value(),
            R"({"saved":true,"committed":false,"pushed":false,"sha":")" + r->sha + R"(","commit":null,"error":null})");
  // Not even a pull ran: the bytes and the token both match the page.
  EXPECT_FALSE(fs::exists(log));

  // The same bytes with a version other than the page's still go the whole
  // way and conflict.
  for (const std::optional<std::string>& base : {std::optional<std::string>(), std::optional(BlobSHA("older\n"))}) {
    // Removing the log makes each round prove its own git call; in the first round there is no
    // file yet, which fs::remove accepts.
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
  // With the remote moved away, the next save can neither pull nor push, yet it still writes the
  // page and returns a warning.
  fs::rename(remote_, remote_ + ".gone");
  auto two = w_->SavePage(ctx_, "Agent/same.md", "two\n", r->sha);
  ASSERT_TRUE(two && two->error) << (two ? "no warning" : two.error().What());
  // Bytes and token match here too, but the last pull failed, so the short way is not taken and
  // the pull is tried again. Its failure is the warning; no push failure is told.
  auto same = w_->SavePage(ctx_, "Agent/same.md", "two\n", two->sha);
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_FALSE(same->committed);
  ASSERT_TRUE(same->error);
  EXPECT_EQ(same->error->find("push failed"), std::string::npos) << *same->error;
}

TEST_F(SaveTest, RefusedPush) {
  Hook("echo refused by policy >&2\nexit 1\n");
  // The commit is made before the push, so a refusal by the remote leaves it in the local
  // repository.
  auto r = w_->SavePage(ctx_, "Autopilot.md", "rules", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->committed);
  EXPECT_FALSE(r->pushed);
  ASSERT_TRUE(r->error);
  EXPECT_TRUE(base::HasPrefix(*r->error, "push failed: ")) << *r->error;
  EXPECT_NE(r->error->find("refused by policy"), std::string::npos);
}

TEST_F(SaveTest, LongGitOutputKeepsItsLast500) {
  // Forty lines come to well over 500 characters. The two-byte é makes a limit counted in bytes
  // give another result than one counted in characters.
  Hook("i=0; while [ $i -lt 40 ]; do echo \"line $i ééééééééééééééééééééé\" >&2; i=$((i+1)); done\nexit 1\n");
  auto r = w_->SavePage(ctx_, "Agent/long.md", "x", std::nullopt);
  ASSERT_TRUE(r && r->error);
  std::string tail = r->error->substr(std::string("push failed: ").size());
  EXPECT_EQ(base::RuneCount(tail), 500u);
  // The end of the output is what is kept, since git puts its own verdict after the hook's lines.
  // The final newline is gone.
  EXPECT_TRUE(base::HasSuffix(tail, "error: failed to push some refs to '" + remote_ + "'")) << tail;
}

TEST_F(SaveTest, FailedPullAndPushAreJoined) {
  // Diverged histories on the same line: the rebase stops, is aborted, and
  // the push is refused as not fast-forward.
  Put("Agent/d.md", "base\n");
  // This pushed commit is the common base; the clone and the workspace then each change the same
  // line on top of it.
  Sh("cd " + ws_ + " && git add . && git commit -qm base && git push -q");
  std::string other = dir_.File("other");
  Sh("git clone -q " + remote_ + " " + other + " && cd " + other +
     " && echo theirs > Agent/d.md && git commit -qam theirs && git push -q");
  Sh("cd " + ws_ + " && echo ours > Agent/d.md && git commit -qam ours");
  // The save is for another page, so the clash in d.md does not stop it from being written and
  // committed.
  auto r = w_->SavePage(ctx_, "Agent/other.md", "new", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->committed);
  EXPECT_FALSE(r->pushed);
  ASSERT_TRUE(r->error);
  size_t sep = r->error->find("; push failed: ");
  ASSERT_NE(sep, std::string::npos) << *r->error;
  EXPECT_GT(sep, 0u);
  // The aborted rebase leaves no state behind, and the workspace's own commit of d.md is still in
  // place.
  EXPECT_FALSE(RebaseLeft());
  EXPECT_EQ(Slurp(Abs("Agent/d.md")), "ours\n");
  // The same steps, each with git's own text, for a reader that names them.
  ASSERT_EQ(r->problems.size(), 2u);
  EXPECT_EQ(r->problems[0].step, "pull");
  EXPECT_EQ(r->problems[0].output, r->error->substr(0, sep));
  EXPECT_EQ(r->problems[1].step, "push");
  // The separator "; push failed: " is 15 characters long, so the push output starts at sep + 15.
  EXPECT_EQ(r->problems[1].output, r->error->substr(sep + 15));
  json::Obj o = r->ToJSON();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.Key);
  // "problems" comes last and only when there are some; the JSON of a save without trouble,
  // checked in the tests above, ends at "error".
  EXPECT_EQ(keys, (std::vector<std::string>{"saved", "committed", "pushed", "sha", "commit", "error", "problems"}));
  EXPECT_EQ(json::Marshal(o.Val("problems").IfList()->at(1)).value(),
            json::Marshal(json::Value(json::Obj{{"step", "push"}, {"output", r->problems[1].output}})).value());
}

// A checkout of its own (made by hand, no remote) has nothing to pull from
// and nowhere to push to: a save commits and says nothing more.
TEST_F(SaveTest, ACheckoutWithoutARemoteOnlyCommits) {
  // A fatal assertion inside a helper only leaves that helper; the wrapper makes it stop the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(DropCheckout());
  Sh("git init -q " + ws_);
  auto r = w_->SavePage(ctx_, "Agent/x.md", "one\n", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->saved && r->committed);
  EXPECT_FALSE(r->pushed);
  // The streamed text is evaluated only when the expectation fails, which is when error holds a
  // value to read.
  EXPECT_FALSE(r->error) << *r->error;
  EXPECT_TRUE(r->problems.empty());
  auto two = w_->SavePage(ctx_, "Agent/x.md", "two\n", r->sha);
  ASSERT_TRUE(two) << two.error().What();
  EXPECT_TRUE(two->committed);
  EXPECT_FALSE(two->error) << *two->error;
  // The fresh repository starts without commits, so the count of 2 is one for each save.
  EXPECT_EQ(std::stoi(Trim(Sh("git -C " + ws_ + " rev-list --count HEAD"))), 2);
}

// A write that fails part way (a full disk) leaves the page exactly as it
// was acknowledged, and nothing of the refused text beside it.
class FailedWriteTest : public SaveTest {
 protected:
  // Saves an 8 KiB page, then (after `fill`) a 64 KiB one that must fail.
  void ExpectTheFailedSaveKeepsThePage(const std::function<void()>& fill) {
    const std::string first(8 << 10, 'a');
    auto r = w_->SavePage(ctx_, "Agent/big.md", first, std::nullopt);
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_TRUE(r->committed);
    ::chmod(Page().c_str(), 0640);
    fill();
    // The token is the right one, so the refusal comes from the write and not from a conflict.
    auto refused = w_->SavePage(ctx_, "Agent/big.md", std::string(64 << 10, 'b'), r->sha);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(IsNotFound(refused.error())) << refused.error().What();
    const std::string kept = Slurp(Page());
    EXPECT_EQ(kept.size(), first.size());
    // Compared as a bool so that a failure does not print 8 KiB of page text.
    EXPECT_TRUE(kept == first) << "the page holds other bytes than the ones acknowledged";
    EXPECT_EQ(static_cast<int>(fs::status(Page()).permissions() & fs::perms::all), 0640);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fs::path(Page()).parent_path())) {
      left.push_back(e.path().filename().string());
    }
    // A temporary file left behind by the failed write would show up in this list.
    EXPECT_EQ(left, std::vector<std::string>{"big.md"});
    // Once the write goes through again the page is replaced whole, its
    // mode kept.
    w_->WriteBytes = nullptr;
    std::error_code ec;
    // filler_ is empty in the test that uses a failing writer. The error_code form keeps the
    // removal from throwing.
    fs::remove(filler_, ec);
    // The first token is still good, because the failed save did not change the page.
    auto again = w_->SavePage(ctx_, "Agent/big.md", "short\n", r->sha);
    ASSERT_TRUE(again) << again.error().What();
    EXPECT_EQ(Slurp(Page()), "short\n");
    EXPECT_EQ(static_cast<int>(fs::status(Page()).permissions() & fs::perms::all), 0640);
  }
  // Built from root_ and not ws_, because one test moves the workspace to its own mount.
  std::string Page() { return root_ + "/Agent/big.md"; }
  std::string root_;
  std::string filler_;
};

TEST_F(FailedWriteTest, AWriterThatFailsPartWay) {
  root_ = ws_;
  ExpectTheFailedSaveKeepsThePage([&] {
    // For the 64 KiB page this writes 32 KiB, more than the 8 KiB page holds, so a write made
    // straight into the page would show in both its size and its bytes.
    w_->WriteBytes = [](int fd, std::string_view data) -> Result<void> {
      // Half of the bytes land, then the disk is full.
      if (::write(fd, data.data(), data.size() / 2) < 0) return base::PathErrno("write", "page", errno);
      return base::PathErrno("write", "page", ENOSPC);
    };
  });
}

TEST_F(FailedWriteTest, ASmallFileSystemThatFillsUp) {
  // The workspace on a 256 KiB tmpfs, its git folder outside it.
  root_ = dir_.File("small");
  fs::create_directories(root_);
  // Mounting needs privileges that a test run may not have, so the test is skipped without them.
  if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  // The destructor unmounts on each way out of the test body, a failed assertion included.
  // MNT_DETACH lets go of the mount even if something still has it open.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root_};
  // Only a small .git file stays on the tmpfs; the objects go outside, so git can still write when
  // the workspace is full.
  Sh("git init -q --separate-git-dir=" + dir_.File("small.git") + " " + root_);
  // Points the wiki at the small file system in place of the fixture's workspace.
  auto up = reg_->Update(ctx_, json::Obj{{"wiki.path", root_}});
  ASSERT_TRUE(up) << up.error().What();
  filler_ = root_ + "/filler";
  ExpectTheFailedSaveKeepsThePage([&] {
    // Fill the disk to its last byte.
    std::ofstream f(filler_, std::ios::binary);
    const std::string block(4096, 'f');
    // Each 4 KiB block is flushed so that a full disk ends the loop at once; the 256 KiB limit
    // allows at most 64 blocks.
    while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {
    }
  });
}

TEST_F(SaveTest, NotACheckout) {
  ASSERT_NO_FATAL_FAILURE(DropCheckout());
  Put("Agent/x.md", "keep");
  // The token matches the file, so the missing checkout is the only reason to refuse, and the page
  // stays untouched.
  auto r = w_->SavePage(ctx_, "Agent/x.md", "new", BlobSHA("keep"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), kMsgNotCheckout);
  EXPECT_EQ(Slurp(Abs("Agent/x.md")), "keep");
}

TEST_F(SaveTest, NoGitOnPath) {
  std::string empty = dir_.File("nobin");
  fs::create_directories(empty);
  // PATH now names an empty folder, so git cannot be started at all.
  SetPath(empty);
  auto r = w_->SavePage(ctx_, "Agent/x.md", "data", std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->committed);
  ASSERT_TRUE(r->error);
  size_t sep = r->error->find("; commit failed: ");
  ASSERT_NE(sep, std::string::npos) << *r->error;
  std::string pull = r->error->substr(0, sep);
  EXPECT_TRUE(base::HasPrefix(pull, "git")) << pull;
  // "; commit failed: " is 17 characters long. Pull and commit fail for the same reason, so the
  // text after it equals the pull's text.
  EXPECT_EQ(r->error->substr(sep + 17), pull);
  EXPECT_EQ(Slurp(Abs("Agent/x.md")), "data");
}

TEST_F(SaveTest, RefusedPathRunsNoGit) {
  std::string log = FakeGit();
  // A folder name in the wrong case, a step out of the workspace and an ending other than .md are
  // each refused before git is started.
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
    // Calls Save with an absolute path instead of going through SavePage, so the refusal of links
    // is tested in the write path itself.
    auto r = w_->Save(ctx_, Abs(p), "overwrite", std::nullopt, "m", false);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().What(), kMsgLeavesAgent) << p;
  }
  EXPECT_EQ(Slurp(outside), "secret");
  // Following the dangling link would have created its target, so the target must still be
  // missing.
  EXPECT_FALSE(fs::exists(dir_.File("dangling.md")));
  // New folders are private.
  ASSERT_TRUE(w_->SavePage(ctx_, "Agent/new/deep/p.md", "x", std::nullopt));
  EXPECT_EQ(static_cast<int>(fs::status(ws_ + "/Agent/new").permissions() & fs::perms::all), 0700);
  EXPECT_EQ(static_cast<int>(fs::status(ws_ + "/Agent/new/deep").permissions() & fs::perms::all), 0700);
}

// Every file a save writes is told on the bus, with what became of it; a
// save that writes nothing tells nothing.
TEST_F(SaveTest, SavesAreToldOnTheBus) {
  bus::Bus bus;
  w_->Bus = &bus;
  auto sub = bus.Subscribe({"wiki"});
  // TryRecv does not wait, so an event has to be queued by the time SavePage returns; "none"
  // stands for an empty queue.
  auto next = [&]() -> std::string {
    auto ev = sub->C.TryRecv();
    return ev ? ev->JSON() : "none";
  };
  auto made = w_->SavePage(ctx_, "Agent/told.md", "one\n", std::nullopt);
  ASSERT_TRUE(made && made->commit) << (made ? "no commit" : made.error().What());
  EXPECT_EQ(next(), R"({"type":"wiki","change":"created","path":"Agent/told.md","sha":")" + made->sha +
                        R"(","commit":")" + *made->commit + R"("})");
  auto edited = w_->SavePage(ctx_, "Agent/told.md", "two\n", made->sha);
  ASSERT_TRUE(edited && edited->commit) << (edited ? "no commit" : edited.error().What());
  EXPECT_EQ(next(), R"({"type":"wiki","change":"updated","path":"Agent/told.md","sha":")" + edited->sha +
                        R"(","commit":")" + *edited->commit + R"("})");
  // Neither the unchanged save nor the conflicting one may send an event; the single check after
  // both covers the two.
  ASSERT_TRUE(w_->SavePage(ctx_, "Agent/told.md", "two\n", edited->sha));
  ASSERT_FALSE(w_->SavePage(ctx_, "Agent/told.md", "three\n", made->sha));
  EXPECT_EQ(next(), "none");
}

TEST_F(SaveTest, ConcurrentSavesAreSerialised) {
  int before = std::stoi(Trim(Sh("git -C " + ws_ + " rev-list --count HEAD")));
  std::vector<std::thread> threads;
  // The slots exist before the threads start, so each thread fills its own without a lock; a slot
  // left unwritten would show as "unset".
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
  // Sixteen different pages give exactly sixteen commits: none is lost, merged with another or
  // left unpushed.
  EXPECT_EQ(std::stoi(Trim(Sh("git -C " + ws_ + " rev-list --count HEAD"))), before + 16);
  EXPECT_EQ(std::stoi(Trim(Sh("git --git-dir=" + remote_ + " rev-list --count main"))), before + 16);
}

}  // namespace
}  // namespace orim::wiki::testing
