/*
 * Runs the POSIX side of winacl against real files in a fresh temporary folder, checking modes,
 * error texts and error codes. The fixture fixes the umask and makes the folder, and its helpers
 * set up files and read back what the calls left behind. Later tests build on the same rules: a
 * mode applies to what a call creates, existing entries keep theirs, and a link at the end of a
 * path is not followed on creation.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/syserr.h"
#include "fakes/small_stack.h"
#include "winacl/winacl.h"

namespace orim::winacl {
namespace {

namespace fs = std::filesystem;

class PosixTest : public ::testing::Test {
 protected:
  // With the mask fixed at 022, a request for 0755 gives exactly 0755 whatever mask the test run
  // started with.
  void SetUp() override {
    old_mask_ = ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "winacl-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ can take the name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner access is added back first so that the removal can enter the folder. Both calls report
    // through ec instead of throwing, so the old mask is restored even if one fails.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
    ::umask(old_mask_);
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // lstat looks at a link itself, not its target, and the mask drops the file type bits, leaving
  // only the permissions.
  static mode_t Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The mode given to open passes through the umask and counts only for a new file, so the chmod
  // at the end sets the exact bits in both cases.
  static void Touch(const std::string& p, mode_t mode) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old contents", 12), 12);
    ::close(fd);
    ::chmod(p.c_str(), mode);
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  mode_t old_mask_ = 022;
};

TEST_F(PosixTest, MkdirAllCreatesEveryMissingLevelWithTheMode) {
  std::string deep = P("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_EQ(Mode(P("a")), 0700u);
  EXPECT_EQ(Mode(P("a/b")), 0700u);
  EXPECT_EQ(Mode(deep), 0700u);
  // Trailing separators and an existing folder are fine and change nothing.
  ASSERT_EQ(::chmod(P("a").c_str(), 0755), 0);
  // "a" was just loosened to 0755 and must stay so, while the new level "d" gets 0700.
  EXPECT_TRUE(MkdirAll(P("a/"), 0700));
  EXPECT_TRUE(MkdirAll(P("a/b/c/d/"), 0700));
  EXPECT_EQ(Mode(P("a")), 0755u);
  EXPECT_EQ(Mode(P("a/b/c/d")), 0700u);
}

TEST_F(PosixTest, MkdirAllRefusesAFileOnTheWay) {
  Touch(P("f"), 0600);
  auto last = MkdirAll(P("f"), 0700);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().What(), "mkdir " + P("f") + ": not a directory");
  EXPECT_EQ(base::PathErrorCode(last.error()), ENOTDIR);
  auto middle = MkdirAll(P("f/sub"), 0700);
  ASSERT_FALSE(middle);
  // The error names "f", the level that is in the way, not the longer path that was asked for.
  EXPECT_EQ(middle.error().What(), "mkdir " + P("f") + ": not a directory");
}

// As many levels as a name can hold are made on a small stack; a longer
// name is refused before anything is made.
TEST_F(PosixTest, MkdirAllOfManyLevels) {
  // Each turn adds two characters while they still fit. With a PATH_MAX of 4096, the result has
  // 4094 or 4095 characters, which leaves room for the closing null.
  std::string deep = P("m");
  while (deep.size() + 2 < PATH_MAX) deep += "/a";
  Result<void> made;
  // One nested call per level could use up this stack. The result is stored outside so that the
  // assertions run on the normal one.
  fakes::OnSmallStack([&] { made = MkdirAll(deep, 0700); });
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_TRUE(fs::is_directory(deep));
  std::string many = P("n");
  // This gives more than 200000 characters. That "n" does not exist afterwards shows the length is
  // checked before the first level is made.
  for (int i = 0; i < 100000; ++i) many += "/b";
  fakes::OnSmallStack([&] { made = MkdirAll(many, 0700); });
  ASSERT_FALSE(made);
  EXPECT_EQ(base::PathErrorCode(made.error()), ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(P("n")));
}

TEST_F(PosixTest, MkdirAllAndLinks) {
  ASSERT_TRUE(MkdirAll(P("real"), 0700));
  fs::create_directory_symlink(P("real"), P("link"));
  EXPECT_TRUE(MkdirAll(P("link"), 0700));
  EXPECT_TRUE(MkdirAll(P("link/inner"), 0700));
  EXPECT_TRUE(fs::is_directory(P("real/inner")));
  // A dangling link is not silently replaced or followed.
  fs::create_symlink(P("nowhere"), P("dangling"));
  auto r = MkdirAll(P("dangling"), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "mkdir " + P("dangling") + ": file exists");
  EXPECT_FALSE(fs::exists(P("nowhere")));
}

TEST_F(PosixTest, OpenFileCreatesWithTheModeAndKeepsExistingModes) {
  {
    auto f = OpenFile(P("new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->WriteAll("secret"));
    EXPECT_TRUE(f->Sync());
    EXPECT_TRUE(f->Close());
  }
  EXPECT_EQ(Mode(P("new")), 0600u);
  EXPECT_EQ(Read(P("new")), "secret");

  auto again = OpenFile(P("new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "open " + P("new") + ": file exists");

  Touch(P("shared"), 0644);
  {
    // The file exists, so the 0600 asked for is ignored: the contents go, but 0644 stays.
    auto f = OpenFile(P("shared"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(Mode(P("shared")), 0644u);
  EXPECT_EQ(Read(P("shared")), "");

  {
    // The mode governs later opens, so a file can be created for writing and still end up
    // read-only.
    auto f = OpenFile(P("ro"), O_WRONLY | O_CREAT, 0400);
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(Mode(P("ro")), 0400u);

  auto missing = OpenFile(P("absent"), O_RDONLY, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().What(), "open " + P("absent") + ": no such file or directory");
}

TEST_F(PosixTest, CreatingNeverFollowsALinkAtTheLastComponent) {
  Touch(P("target"), 0644);
  fs::create_symlink(P("target"), P("planted"));
  // Truncating, read-write and appending opens are all refused with ELOOP, so no combination tried
  // here reaches the target through the link.
  for (int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_APPEND}) {
    auto f = OpenFile(P("planted"), flags, 0600);
    ASSERT_FALSE(f);
    EXPECT_EQ(base::PathErrorCode(f.error()), ELOOP);
  }
  auto w = WriteFile(P("planted"), "overwritten", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(Read(P("target")), "old contents");
  // A link in a parent folder is the caller's business and still works.
  ASSERT_TRUE(MkdirAll(P("d"), 0700));
  fs::create_directory_symlink(P("d"), P("dlink"));
  EXPECT_TRUE(WriteFile(P("dlink/file"), "x", 0600));
  EXPECT_EQ(Read(P("d/file")), "x");
}

TEST_F(PosixTest, WriteFileCreatesOrTruncates) {
  ASSERT_TRUE(WriteFile(P("w"), "first, longer text", 0600));
  EXPECT_EQ(Mode(P("w")), 0600u);
  // The shorter text proves the truncation: without it the file would read "second longer text".
  // The 0644 has no effect because the file already exists.
  ASSERT_TRUE(WriteFile(P("w"), "second", 0644));
  EXPECT_EQ(Read(P("w")), "second");
  EXPECT_EQ(Mode(P("w")), 0600u);
  ASSERT_TRUE(WriteFile(P("tool"), "#!/bin/sh\n", 0755));
  EXPECT_EQ(Mode(P("tool")), 0755u);

  auto bad = WriteFile(P("no/such/dir/file"), "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::IsNotExist(bad.error()));

  auto f = OpenFile(P("w"), O_RDONLY, 0);
  ASSERT_TRUE(f);
  auto all = f->ReadAll(1024);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "second");
}

TEST_F(PosixTest, CheckProtectAndInspect) {
  ASSERT_TRUE(MkdirAll(P("private"), 0700));
  ASSERT_TRUE(WriteFile(P("private/key"), "k", 0600));
  EXPECT_TRUE(Check(P("private")));
  EXPECT_TRUE(Check(P("private/key")));

  Touch(P("open"), 0644);
  auto c = Check(P("open"));
  ASSERT_FALSE(c);
  // 0644 lets both the group and others read. Only the two ends of the message are compared, since
  // the group between them depends on who runs the test.
  EXPECT_TRUE(c.error().What().starts_with(P("open") + ": it also grants access to group "))
      << c.error().What();
  EXPECT_TRUE(c.error().What().ends_with(", everyone")) << c.error().What();

  auto info = Inspect(P("open"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Protected);
  EXPECT_FALSE(info->Null);
  // The mode is presented as an access list of owner, group and everyone, in that order. S-1-1-0
  // is the well-known SID of Everyone.
  ASSERT_EQ(info->Allowed.size(), 3u);
  EXPECT_EQ(info->Allowed[0], *UserSID());
  EXPECT_EQ(info->Allowed[2], "S-1-1-0");

  // Only the group and other bits go: 0644 becomes 0600 here, and the folder below goes from 0755
  // to 0700.
  ASSERT_TRUE(Protect(P("open")));
  EXPECT_EQ(Mode(P("open")), 0600u);
  EXPECT_TRUE(Check(P("open")));

  ASSERT_TRUE(MkdirAll(P("wide"), 0755));
  ASSERT_TRUE(Protect(P("wide")));
  EXPECT_EQ(Mode(P("wide")), 0700u);

  auto missing = Protect(P("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  fs::create_symlink(P("wide"), P("wlink"));
  // The link is refused although Protect accepted the folder it points to.
  EXPECT_FALSE(Protect(P("wlink")));
}

TEST(PosixSDDLTest, NamesTheCurrentUser) {
  auto sid = UserSID();
  ASSERT_TRUE(sid);
  // The user id is the last part of the SID, so user 1000 gets S-1-22-1-1000.
  EXPECT_EQ(*sid, "S-1-22-1-" + std::to_string(::geteuid()));
  // The folder form carries OICI, which passes the entries on to files and folders made inside.
  // The file form leaves that field empty.
  EXPECT_EQ(*SDDL(true), "D:P(A;OICI;FA;;;" + *sid + ")(A;OICI;FA;;;SY)");
  EXPECT_EQ(*SDDL(false), "D:P(A;;FA;;;" + *sid + ")(A;;FA;;;SY)");
}

}  // namespace
}  // namespace orim::winacl
