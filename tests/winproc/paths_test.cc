/*
 * Checks the Windows path rules, the program lookups and the process attributes without asking a
 * real Windows machine for variables or files. FakeHost keeps both in plain containers and hands
 * them out through the two callbacks of a Host, which the lookup functions take as an argument. A
 * test fills the containers, passes Get() along and compares the path that comes back. The join,
 * split and HasDir tests work on strings alone, and the last test looks only at the attributes of
 * a Cmd that is never started.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "winproc/winproc.h"

namespace orim::winproc {
namespace {

// A Windows machine made of an environment and a set of files.
struct FakeHost {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  mutable std::vector<std::string> asked;

  // Both callbacks hold a pointer to this object, so it must outlive the Host. They read the
  // containers at each call, so later changes to env or files show through.
  Host Get() const {
    return Host{[this](const std::string& k) {
                  auto it = env.find(k);
                  // An unset variable and an empty one look the same to the caller.
                  return it == env.end() ? std::string() : it->second;
                },
                [this](const std::string& p) {
                  asked.push_back(p);
                  // The match is exact, case included, and a folder counts as absent unless it is
                  // listed.
                  return files.count(p) > 0;
                }};
  }
};

TEST(WinPath, JoinDirBaseSplit) {
  EXPECT_EQ(WinJoin({"C:\\Program Files", "Git", "bin", "bash.exe"}), "C:\\Program Files\\Git\\bin\\bash.exe");
  EXPECT_EQ(WinJoin({"C:/tools/", "git.exe"}), "C:\\tools\\git.exe");
  EXPECT_EQ(WinJoin({".", "git"}), "git");
  // The ".." takes "b" away before "c" is added.
  EXPECT_EQ(WinJoin({"a\\b\\..", "c"}), "a\\c");
  EXPECT_EQ(WinJoin({"\\\\srv\\share", "x"}), "\\\\srv\\share\\x");
  EXPECT_EQ(WinDir("C:\\Git\\cmd\\git.exe"), "C:\\Git\\cmd");
  // The root keeps its backslash, as "C:" alone would mean something else.
  EXPECT_EQ(WinDir("C:\\git.exe"), "C:\\");
  EXPECT_EQ(WinDir("git.exe"), ".");
  EXPECT_EQ(WinBase("C:\\Git\\cmd"), "cmd");
  EXPECT_EQ(WinBase("C:\\Git\\cmd\\"), "cmd");
  // Quotes shield the semicolon in "C:\b;c" and are dropped; the empty item between two semicolons
  // stays.
  EXPECT_EQ(WinSplitList("C:\\a;\"C:\\b;c\";;D:\\d"),
            (std::vector<std::string>{"C:\\a", "C:\\b;c", "", "D:\\d"}));
  EXPECT_TRUE(WinSplitList("").empty());
}

TEST(PathExt, Lists) {
  FakeHost h;
  EXPECT_EQ(PathExt(h.Get()), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  // The missing dot is added, blanks are trimmed and empty items are dropped.
  h.env["PATHEXT"] = "exe; .cmd ;;";
  EXPECT_EQ(PathExt(h.Get()), (std::vector<std::string>{".exe", ".cmd"}));
}

TEST(Executable, Lookups) {
  FakeHost h;
  h.files = {"C:\\t\\tool.exe", "C:\\t\\APP.EXE", "C:\\t\\run.cmd", "C:\\t\\data.txt"};
  struct Case {
    const char* path;
    const char* want;
    bool found;
  };
  // A failed lookup returns the path unchanged. data.txt exists but is not found, because .txt is
  // not in the extension list; APP.EXE passes though the list is in lower case.
  const Case cases[] = {
      {"C:\\t\\tool", "C:\\t\\tool.exe", true},
      {"C:\\t\\APP.EXE", "C:\\t\\APP.EXE", true},
      {"C:\\t\\run", "C:\\t\\run.cmd", true},
      {"C:\\t\\data.txt", "C:\\t\\data.txt", false},
      {"C:\\t\\missing", "C:\\t\\missing", false},
      {"C:\\t\\folder", "C:\\t\\folder", false},
  };
  for (const auto& c : cases) {
    auto f = Executable(c.path, h.Get());
    EXPECT_EQ(f.path, c.want) << c.path;
    EXPECT_EQ(f.found, c.found) << c.path;
  }
  // "tool.x" has an extension outside the list: the list is appended.
  h.files.insert("C:\\t\\v1.2.exe");
  EXPECT_EQ(Executable("C:\\t\\v1.2", h.Get()).path, "C:\\t\\v1.2.exe");
  // A "." in a folder name is no extension.
  h.files.insert("C:\\t.d\\x.bat");
  EXPECT_EQ(Executable("C:\\t.d\\x", h.Get()).path, "C:\\t.d\\x.bat");
}

TEST(WinLookPath, OrderAndCurrentFolder) {
  FakeHost h;
  h.files = {"C:\\b\\git.exe", "git.exe", "C:\\a b\\git.cmd"};
  // The bare git.exe exists too, but the current folder is not searched unless the list has an
  // empty item.
  EXPECT_EQ(WinLookPath("git", "C:\\none;C:\\b", h.Get()), "C:\\b\\git.exe");
  // An empty item is the current folder, in its place in the list.
  EXPECT_EQ(WinLookPath("git", "C:\\none;;C:\\b", h.Get()), "git.exe");
  // Folder order comes before extension order: git.cmd in the first folder beats git.exe in the
  // second.
  EXPECT_EQ(WinLookPath("git", "\"C:\\a b\";C:\\b", h.Get()), "C:\\a b\\git.cmd");
  EXPECT_EQ(WinLookPath("git", "C:\\none", h.Get()), "");
  // An empty list has no items at all, so even the bare git.exe is not found.
  EXPECT_EQ(WinLookPath("git", "", h.Get()), "");
}

TEST(HasDir, Names) {
  // A drive prefix counts as a folder even without a slash.
  EXPECT_TRUE(HasDir("C:git"));
  EXPECT_TRUE(HasDir("bin\\git"));
  EXPECT_TRUE(HasDir("./git"));
  EXPECT_FALSE(HasDir("git.exe"));
}

TEST(GitBash, Candidates) {
  const std::string bash = "C:\\Program Files\\Git\\bin\\bash.exe";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    const char* path;
    std::string want;
  };
  // In the first two cases no variable is set and the path leads to git.exe: bash is one level up
  // from cmd, two up from MinGW64\Bin, then in bin.
  const std::vector<Case> cases = {
      {"git in cmd", {}, {"C:\\Program Files\\Git\\cmd\\git.exe", bash}, "C:\\Program Files\\Git\\cmd", bash},
      {"git in mingw64 bin",
       {},
       {"C:\\Program Files\\Git\\MinGW64\\Bin\\git.exe", bash},
       "C:\\Program Files\\Git\\MinGW64\\Bin",
       bash},
      {"variable wins", {{"CLAUDE_CODE_GIT_BASH_PATH", "D:\\b.exe"}}, {"D:\\b.exe", bash}, "", "D:\\b.exe"},
      {"missing variable file goes on",
       {{"CLAUDE_CODE_GIT_BASH_PATH", "D:\\gone.exe"}, {"ProgramFiles", "C:\\Program Files"}},
       {bash},
       "",
       bash},
      {"program files x86",
       {{"ProgramFiles", "C:\\PF"}, {"ProgramFiles(x86)", "C:\\PF86"}},
       {"C:\\PF86\\Git\\bin\\bash.exe"},
       "",
       "C:\\PF86\\Git\\bin\\bash.exe"},
      {"local app data",
       {{"LOCALAPPDATA", "C:\\Users\\o\\AppData\\Local"}},
       {"C:\\Users\\o\\AppData\\Local\\Programs\\Git\\bin\\bash.exe"},
       "",
       "C:\\Users\\o\\AppData\\Local\\Programs\\Git\\bin\\bash.exe"},
      {"none", {{"ProgramFiles", "C:\\PF"}}, {}, "C:\\x", ""},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.env = c.env;
    h.files = c.files;
    EXPECT_EQ(GitBash(c.path, h.Get()), c.want) << c.name;
  }
}

TEST(Command, Attributes) {
  Cmd c = Command("git", {"status"});
  ASSERT_TRUE(c.SysProcAttr);
  EXPECT_TRUE(c.SysProcAttr->HideWindow);
  EXPECT_EQ(c.SysProcAttr->CreationFlags, CREATE_NO_WINDOW);
  Prepare(c);
  // Prepare adds to the flags Command set. A process created suspended does not run until its
  // thread is resumed, so the code that starts it must do that.
  EXPECT_EQ(c.SysProcAttr->CreationFlags, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED);
  Cmd bare;
  bare.Path = "x";
  Prepare(bare);
  ASSERT_TRUE(bare.SysProcAttr);
  EXPECT_TRUE(bare.SysProcAttr->HideWindow);
  Cmd kept;
  kept.SysProcAttr = ProcAttr{false, 0x10};
  Prepare(kept);
  // The caller's own 0x10 survives, since the new flags are combined with it and do not replace
  // it.
  EXPECT_EQ(kept.SysProcAttr->CreationFlags, 0x10 | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED);
}

}  // namespace
}  // namespace orim::winproc
