/*
 * Checks how the wiki turns page names into files on disk and lists what is there. Page names pass
 * a rule on their form first and a rule on links second, and a resolver made once for a request
 * must answer just as the single call does. The tests share the WikiTest fixture: a workspace
 * folder, the wiki over it, and the registry and store that hold wiki.path. The wiki reads that
 * setting as it is used, so a test can move or break the root midway. Pure helpers for paths, text
 * and hashes are tested on their own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "fakes/small_stack.h"
#include "wiki_fixture.h"

namespace orim::wiki::testing {
namespace {

namespace fs = std::filesystem;

// What one resolver made for a request answers for rel: the same as
// ResolvePage.
void ExpectSameAsResolvePage(const Result<std::string>& once, const Result<std::string>& page,
                             const std::string& rel) {
  // A failed ASSERT leaves only this helper, not the calling test, but that is enough to keep the
  // lines below from reading a value or an error that is not there.
  ASSERT_EQ(once.has_value(), page.has_value()) << rel;
  if (page) {
    EXPECT_EQ(*once, *page) << rel;
  } else {
    EXPECT_EQ(once.error().What(), page.error().What()) << rel;
  }
}

TEST_F(WikiTest, ResolvePagePolicy) {
  fs::create_directories(ws_ + "/Agent");
  fs::create_directories(ws_ + "/Brain");
  const std::string only = kMsgOnlyPages;
  // The name with a NUL byte needs its length spelled out: 7 bytes before it, the NUL and 3 after
  // make 11. Without the length the string would end at Agent/x.
  struct Case {
    std::string rel;
    std::string err;  // "" when the path resolves
  } cases[] = {
      {"Agent/a/b/c.md", ""},
      {"Brain/./x.md", ""},
      {"Brain/Memory.md", ""},
      {"Autopilot.md", ""},
      {"Agent/missing/deeper/new.md", ""},
      {"Agent/x.txt", only},
      {"agent/x.md", only},
      {"Agent/.cache/x.md", only},
      {"Agent/.obsidian/x.md", only},
      {"Agent/../Brain/x.md", only},
      {"Agent.md", only},
      {"Brain/Sub/x.md", only},
      {"./Autopilot.md", only},
      {"Agent/x.MD", only},
      {"", kMsgBadPath},
      {"/Agent/x.md", kMsgBadPath},
      {"Agent\\x.md", kMsgBadPath},
      {std::string("Agent/x\0.md", 11), kMsgBadPath},
  };
  // One resolver serves all the cases, so whatever it keeps from an earlier name, refused or not,
  // must not change a later answer.
  auto resolve = w_->PageResolver(ctx_);
  for (const Case& c : cases) {
    auto r = w_->ResolvePage(ctx_, c.rel);
    ExpectSameAsResolvePage(resolve(c.rel), r, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().What();
      // A dot part is accepted below a folder and dropped from the answer: Brain/./x.md resolves
      // to Brain/x.md in the workspace.
      EXPECT_EQ(*r, fs::path(ws_ + "/" + c.rel).lexically_normal().string()) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().What(), c.err) << c.rel;
      ASSERT_NE(AsBadPath(r.error()), nullptr);
      EXPECT_EQ(AsBadPath(r.error())->Msg, c.err);
    }
  }
}

TEST_F(WikiTest, ResolvePageLinks) {
  std::string outside = dir_.File("outside");
  fs::create_directories(outside);
  Put("Agent/keep.md", "x");
  // The file o.md is never created, so this link dangles; it must be judged by where its text
  // leads, not by whether the target exists.
  fs::create_symlink(outside + "/o.md", ws_ + "/Agent/out.md");
  fs::create_symlink(outside, ws_ + "/Agent/linked");
  // A Brain folder that is a link, even one pointing inside the workspace.
  fs::create_directories(ws_ + "/Notes");
  // Brain has to be absent up to here, since a link cannot be created over an existing folder.
  fs::create_symlink(ws_ + "/Notes", ws_ + "/Brain");
  Put("Real.md", "r");
  fs::create_symlink(ws_ + "/Real.md", ws_ + "/Autopilot.md");

  struct Case {
    const char* rel;
    const char* err;
  } cases[] = {
      {"Agent/out.md", kMsgLeavesAgent},
      {"Agent/linked/x.md", kMsgLeavesAgent},
      {"Brain/Memory.md", kMsgLeavesWiki},
      {"Autopilot.md", kMsgLeavesWiki},
  };
  auto resolve = w_->PageResolver(ctx_);
  for (const Case& c : cases) {
    auto r = w_->ResolvePage(ctx_, c.rel);
    ExpectSameAsResolvePage(resolve(c.rel), r, c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().What(), c.err) << c.rel;
  }
  // After the refusals the same resolver must still answer for a good page.
  ExpectSameAsResolvePage(resolve("Agent/keep.md"), w_->ResolvePage(ctx_, "Agent/keep.md"), "Agent/keep.md");
  // The Agent folder itself may be a link; its pages lie below its target.
  std::string ws2 = dir_.File("ws2");
  fs::create_directories(ws2);
  fs::create_directories(outside + "/agent-store");
  fs::create_symlink(outside + "/agent-store", ws2 + "/Agent");
  // The root changes under the same wiki object, so the resolver made above belongs to the old
  // root and is not used again.
  auto up = reg_->Update(ctx_, json::Obj{{"wiki.path", ws2}});
  ASSERT_TRUE(up) << up.error().What();
  EXPECT_TRUE(w_->ResolvePage(ctx_, "Agent/x.md"));
}

TEST_F(WikiTest, TreeOrderAndRegularFilesOnly) {
  for (const char* p : {"Agent/b.md", "Agent/a/x.md", "Agent/.git/y.md", "Agent/a.md", "Brain/z.md", "Autopilot.md"}) {
    Put(p, "content");
  }
  Put("Agent/notes.txt", "no");
  Put("Brain/deep/skip.md", "no");
  // Opening a pipe for reading waits until a writer appears, so a walk that opened this one would
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ws_ + "/Agent/pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((ws_ + "/Brain/pipe.md").c_str(), 0600), 0);
  fs::create_symlink(dir_.File("elsewhere"), ws_ + "/Agent/linkdir");
  std::vector<std::string> got;
  for (const Entry& e : w_->Tree(ctx_)) got.push_back(e.path);
  EXPECT_EQ(got, (std::vector<std::string>{"Agent/a.md", "Agent/b.md", "Agent/a/x.md", "Brain/z.md", "Autopilot.md"}));
  EXPECT_EQ(w_->Tree(ctx_)[0].size, 7);

  // A pipe at a page path is refused at once, never waited on.
  auto r = w_->GetPage(ctx_, "Agent/pipe.md");
  EXPECT_FALSE(r);
}

// Folders as deep as a name can reach are walked on a small stack.
TEST_F(WikiTest, TreeOfDeepFolders) {
  // The margin of 8 leaves room for the file name: with a PATH_MAX of 4096 the loop stops at 4088
  // or 4089 characters, and /p.md brings that to 4094 at most, plus the closing NUL.
  std::string deep = ws_ + "/Agent";
  while (deep.size() + 8 < PATH_MAX) deep += "/d";
  // One level at a time: the library's own walk gives up on such a name.
  for (size_t at = ws_.size(); (at = deep.find('/', at + 1)) != std::string::npos;) {
    ::mkdir(deep.substr(0, at).c_str(), 0700);
  }
  // The loop makes only folders that are followed by a slash, so the last one is made here. Its
  // result also covers the unchecked calls before it, because mkdir fails when a parent is
  // missing.
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  std::ofstream(deep + "/p.md") << "deep";
  Put("Agent/z.md", "top");
  std::vector<std::string> got;
  // The path is some two thousand folders deep, so a walk that used a call level for each would
  // run out of stack here.
  orim::fakes::OnSmallStack([&] {
    for (const Entry& e : w_->Tree(ctx_)) got.push_back(e.path);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"Agent/z.md", deep.substr(ws_.size() + 1) + "/p.md"}));
}

TEST_F(WikiTest, DirKindOfEntries) {
  fs::create_directories(ws_ + "/d");
  fs::create_symlink(ws_ + "/d", ws_ + "/dl");
  Put("f.md", "x");
  fs::create_symlink(ws_ + "/f.md", ws_ + "/fl");
  // The target is never created: a link counts as a folder link only if it leads to an existing
  // folder.
  fs::create_symlink(ws_ + "/gone", ws_ + "/dangling");
  struct {
    const char* name;
    DirKind want;
  } cases[] = {{"d", DirKind::kDir},   {"dl", DirKind::kDirLink},     {"f.md", DirKind::kNone},
               {"fl", DirKind::kNone}, {"dangling", DirKind::kNone}, {"missing", DirKind::kNone}};
  for (const auto& c : cases) EXPECT_EQ(DirKindOf(ws_ + "/" + c.name), c.want) << c.name;
}

TEST_F(WikiTest, EmptyWorkspaceTree) {
  EXPECT_TRUE(w_->Tree(ctx_).empty());
  EXPECT_EQ(json::Marshal(json::Value(json::Obj{{"files", json::List{}}})).value(), R"({"files":[]})");
}

TEST_F(WikiTest, BlobSHAAndDecode) {
  // Git hashes a header with the type and length before the content, so this is not the plain
  // SHA-1 of abc, and even empty content has a hash of its own.
  EXPECT_EQ(BlobSHA("abc"), "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
  EXPECT_EQ(BlobSHA(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  Put("Agent/h.md", "hash me\n");
  // The command prints a newline after the hash, which has to go before the comparison.
  EXPECT_EQ(BlobSHA("hash me\n"), base::TrimSpace(Sh("git hash-object " + Abs("Agent/h.md"))));
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(Decode("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // Each invalid byte gets its own replacement character; a run of them is not merged into one.
  EXPECT_EQ(Decode("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(Decode("ok é"), "ok é");
}

TEST_F(WikiTest, PageReadAndRel) {
  Put("Brain/Memory.md", "mem\xff");
  auto p = w_->GetPage(ctx_, "Brain/Memory.md");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->path, "Brain/Memory.md");
  EXPECT_EQ(p->content, "mem\xef\xbf\xbd");
  // The hash is taken from the bytes on disk, not from the decoded content, which differs as soon
  // as a byte was replaced.
  EXPECT_EQ(p->sha, BlobSHA("mem\xff"));
  EXPECT_GT(p->mtime, 1e9);
  auto missing = w_->GetPage(ctx_, "Agent/none.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(w_->Rel(ctx_, "/elsewhere/x.md"), "/elsewhere/x.md");
  EXPECT_EQ(w_->Rel(ctx_, ws_ + "/Agent/x.md"), "Agent/x.md");
}

// Resolve of paths that exist only in part: the rest kept as written,
// dangling links followed through their text, and no call level per part,
// so thousands of missing parts resolve on a small stack.
TEST_F(WikiTest, ResolveMissingParts) {
  // The temporary folder may itself lie below a link, which Resolve would follow, so the expected
  // paths start from the canonical root.
  const std::string root = fs::canonical(ws_).string();
  fs::create_directories(root + "/dir/sub");
  fs::create_directory_symlink(root + "/dir", root + "/link");
  fs::create_symlink(root + "/gone/x", root + "/dangling");
  // The text is relative to the folder holding the link: from dir it leads to away beside dir,
  // which does not exist either.
  fs::create_symlink("../away", root + "/dir/rel");
  // A link to itself has no end to reach; Resolve must stop and keep the path as written.
  fs::create_symlink("loop", root + "/loop");
  std::string many = root + "/dir";
  // 3000 parts of 2 characters make 6000, more than a PATH_MAX of 4096, so the system refuses this
  // path when asked about it whole.
  for (int i = 0; i < 3000; ++i) many += "/a";
  std::string huge = root + "/dir/sub";
  for (int i = 0; i < 100000; ++i) huge += "/b";
  const std::pair<std::string, std::string> cases[] = {
      {root + "/dir/sub", root + "/dir/sub"},
      {root + "/link/sub/new/x.md", root + "/dir/sub/new/x.md"},
      {root + "/dir/../dir//sub/./y/", root + "/dir/sub/y"},
      {root + "/dangling/y.md", root + "/gone/x/y.md"},
      {root + "/dir/rel/z", root + "/away/z"},
      {root + "/loop/z", root + "/loop/z"},
      {many, many},
      {huge, huge},
  };
  for (const auto& [path, want] : cases) {
    std::string got;
    orim::fakes::OnSmallStack([&] { got = Resolve(path); });
    // The message is cut because the longest path has over 200,000 characters.
    EXPECT_EQ(got, want) << path.substr(0, 200);
  }
}

TEST(WikiHelpers, ResolveWithinParts) {
  EXPECT_TRUE(Within("/a/b", "/a"));
  EXPECT_TRUE(Within("/a", "/a"));
  // Containment goes by whole parts, not by a common text prefix.
  EXPECT_FALSE(Within("/ab", "/a"));
  EXPECT_FALSE(Within("/a/../b", "/a"));
  EXPECT_EQ(Parts("a//./b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Resolve("/nonexistent-root-x/a/b"), "/nonexistent-root-x/a/b");
  struct Case {
    std::string in;
    std::string out;
  } tails[] = {{"  short  ", "short"}, {std::string(600, 'x'), std::string(500, 'x')}};
  for (const Case& c : tails) EXPECT_EQ(Tail(c.in), c.out);
  std::string many;
  for (int i = 0; i < 501; ++i) many += "é";
  // The input has 502 code points, and the last 500 are all two bytes long. Keeping the first 500
  // would include the a and give 999 bytes.
  std::string t = Tail("a" + many);
  EXPECT_EQ(t.size(), 1000u);  // 500 two-byte code points
}

}  // namespace
}  // namespace orim::wiki::testing

namespace orim::wiki::testing {
namespace {

TEST_F(WikiTest, SettingErrorsAreLoggedAndReadAsEmpty) {
  std::vector<std::string> lines;
  w_->Logf = [&](std::string_view l) { lines.emplace_back(l); };
  // With the store closed, reading the setting fails, which is the error the log line must report.
  ASSERT_TRUE(st_->Close());
  EXPECT_FALSE(w_->Root(ctx_));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(base::HasPrefix(lines[0], "wiki: setting wiki.path: ")) << lines[0];
  EXPECT_TRUE(w_->Tree(ctx_).empty());
  EXPECT_EQ(w_->OwnerName(ctx_), "the owner");
  // A wiki with nothing set up must give the same fallbacks instead of crashing.
  Wiki bare;
  EXPECT_FALSE(bare.Root(ctx_));
  EXPECT_EQ(bare.OwnerName(ctx_), "the owner");
}

// An unset or relative wiki folder is refused, so no page, skill or tree is
// ever looked up relative to the process's working folder.
TEST_F(WikiTest, AnEmptyOrRelativeRootIsRefused) {
  Put("Agent/page.md", "kept");
  // Stored values as the store holds them: the settings form refuses a
  // relative folder before it is stored, and the registry never answers
  // one, but an empty value is what an unset wiki reads.
  for (const std::string stored : {"", "wiki", "./ws"}) {
    // Writing to the store directly goes around the checks that reg_->Update makes.
    auto set = st_->SetSettings(ctx_, {{"wiki.path", json::Value(stored)}});
    ASSERT_TRUE(set) << set.error().What();
    auto root = w_->Root(ctx_);
    // Root may answer with an absolute folder in place of the stored value; then the refusal
    // checks below do not apply.
    if (root) {
      EXPECT_EQ(root->front(), '/') << stored << " read as " << *root;
      continue;
    }
    EXPECT_TRUE(root.error().What() == kMsgNoRoot ||
                base::HasPrefix(root.error().What(), kMsgRelativeRoot))
        << root.error().What();
    auto page = w_->ResolvePage(ctx_, "Agent/page.md");
    ASSERT_FALSE(page) << stored << " resolved to " << *page;
    // ResolvePage passes on the root's own message, so the reader learns that the setting is at
    // fault and not the page name.
    EXPECT_EQ(page.error().What(), root.error().What());
    EXPECT_TRUE(w_->Tree(ctx_).empty()) << stored;
    // Skills from other sources may remain without a root; the first entry must not come from the
    // wiki.
    EXPECT_TRUE(w_->Skills(ctx_).empty() || w_->Skills(ctx_).front().Source != "wiki") << stored;
    // With no root to cut off, Rel gives the path back unchanged.
    EXPECT_EQ(w_->Rel(ctx_, ws_ + "/Agent/page.md"), ws_ + "/Agent/page.md");
  }
  // The loop accepts either message and skips a root that answers, so the empty value is checked
  // again for its exact message.
  auto empty = st_->SetSettings(ctx_, {{"wiki.path", json::Value("")}});
  ASSERT_TRUE(empty) << empty.error().What();
  auto none = w_->Root(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), kMsgNoRoot);

  // A valid folder brings the same wiki object back to work, and the page written at the start is
  // reachable again.
  auto up = reg_->Update(ctx_, json::Obj{{"wiki.path", ws_}});
  ASSERT_TRUE(up) << up.error().What();
  auto root = w_->Root(ctx_);
  ASSERT_TRUE(root) << root.error().What();
  EXPECT_EQ(*root, ws_);
  EXPECT_TRUE(w_->ResolvePage(ctx_, "Agent/page.md"));
}

}  // namespace
}  // namespace orim::wiki::testing
