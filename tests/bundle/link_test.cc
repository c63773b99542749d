/*
 * Checks the launchers that link creates in the bin folder of a data directory, with GOOS set to
 * windows and then to linux. The quoting helpers and both shim texts are first pinned as literals;
 * the Windows rows then compare files on disk with what cmdShim and shShim return. Each platform
 * test calls link repeatedly on one bin folder, so its closing listing depends on the earlier
 * calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "bundle/bundle.h"
#include "bundle/testutil.h"

namespace orim::bundle {
namespace {

using namespace testutil;

Tool ToolNamed(const std::string& command) {
  Tool t;
  t.ID = command;
  t.Command = command;
  return t;
}

TEST(Shims, Quoting) {
  // A single-quoted sh string cannot hold a single quote, so the string is closed, the quote is
  // added in double quotes, and a new string is opened.
  EXPECT_EQ(base::ShQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(base::ShQuote("plain"), "'plain'");
  EXPECT_EQ(cmdQuote("plain"), "plain");
  EXPECT_EQ(cmdQuote(""), "\"\"");
  EXPECT_EQ(cmdQuote("C:\\Program Files\\x.exe"), "\"C:\\Program Files\\x.exe\"");
  for (char c : std::string(" \t&()[]{}^=;!'+,`~%")) {
    EXPECT_EQ(cmdQuote(std::string("a") + c), std::string("\"a") + c + "\"") << c;
  }
  const std::vector<std::string> cg = {"C:\\t\\codegraph\\node.exe", "--liftoff-only",
                                       "--disable-warning=ExperimentalWarning", "C:\\t\\codegraph.js"};
  EXPECT_EQ(cmdShim(cg),
            "@C:\\t\\codegraph\\node.exe --liftoff-only \"--disable-warning=ExperimentalWarning\" C:\\t\\codegraph.js %*\r\n");
  EXPECT_EQ(shShim(cg), "#!/bin/sh\n# written by orim-agent (bundle)\nexec 'C:\\t\\codegraph\\node.exe' "
                        "'--liftoff-only' '--disable-warning=ExperimentalWarning' 'C:\\t\\codegraph.js' \"$@\"\n");
  EXPECT_EQ(Base36(0), "0");
  // 36 * 36 - 1 is 1295, or 35 * 36 + 35, the largest two-digit value.
  EXPECT_EQ(Base36(36 * 36 - 1), "zz");
  EXPECT_TRUE(tmpName("/b/rtk").starts_with("/b/.rtk.tmp-"));
}

TEST(Shims, WindowsRows) {
  TempDir d;
  Options o;
  o.DataDir = d / "data";
  o.GOOS = "windows";
  Write(d / "t/rtk.exe", "MZ exe");
  ASSERT_TRUE(link(o, {d / "t/rtk.exe"}, ToolNamed("rtk")));
  const std::string bin = BinDir(o.DataDir);
  EXPECT_EQ(Read(bin + "/rtk.exe"), "MZ exe");
  EXPECT_EQ(Mode(bin + "/rtk.exe"), 0755u);
  struct stat before{}, after{};
  ::stat((bin + "/rtk.exe").c_str(), &before);
  ASSERT_TRUE(link(o, {d / "t/rtk.exe"}, ToolNamed("rtk")));
  ::stat((bin + "/rtk.exe").c_str(), &after);
  // A replacement through a temporary file and a rename would give a new inode.
  EXPECT_EQ(before.st_ino, after.st_ino);  // nothing was written

  // The extension is matched without regard to case, and the launcher gets it in lower case.
  Write(d / "t/UP.EXE", "MZ up");
  ASSERT_TRUE(link(o, {d / "t/UP.EXE"}, ToolNamed("up")));
  EXPECT_EQ(Read(bin + "/up.exe"), "MZ up");

  Write(d / "t/run.bat", "@echo");
  ASSERT_TRUE(link(o, {d / "t/run.bat"}, ToolNamed("run")));
  EXPECT_EQ(Read(bin + "/run.cmd"), cmdShim({d / "t/run.bat"}));
  EXPECT_EQ(Read(bin + "/run"), shShim({d / "t/run.bat"}));
  EXPECT_EQ(Mode(bin + "/run"), 0755u);
  EXPECT_EQ(Mode(bin + "/run.cmd"), 0755u);

  // An unchanged script keeps its time.
  const std::string cmd = bin + "/run.cmd";
  // A time far in the past also exposes a rewrite in place, which would leave the inode unchanged.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cmd.c_str(), old_times, 0), 0);
  ASSERT_TRUE(link(o, {d / "t/run.bat"}, ToolNamed("run")));
  ::stat(cmd.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"rtk.exe", "run", "run.cmd", "up.exe"}));
}

TEST(Shims, PosixRows) {
  TempDir d;
  Options o;
  o.DataDir = d / "data";
  o.GOOS = "linux";
  const std::string bin = BinDir(o.DataDir);
  // The test creates nothing under /opt/rtk, so the link must not depend on its target existing.
  ASSERT_TRUE(link(o, {"/opt/rtk/1/rtk"}, ToolNamed("rtk")));
  EXPECT_EQ(fs::read_symlink(bin + "/rtk").string(), "/opt/rtk/1/rtk");
  struct stat before{}, after{};
  ::lstat((bin + "/rtk").c_str(), &before);
  ASSERT_TRUE(link(o, {"/opt/rtk/1/rtk"}, ToolNamed("rtk")));
  ::lstat((bin + "/rtk").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(link(o, {"/opt/rtk/2/rtk"}, ToolNamed("rtk")));
  EXPECT_EQ(fs::read_symlink(bin + "/rtk").string(), "/opt/rtk/2/rtk");

  // A symlink cannot carry an extra argument, so two exec elements give a script.
  ASSERT_TRUE(link(o, {"/opt/cg/node", "it's"}, ToolNamed("cg")));
  EXPECT_EQ(Read(bin + "/cg"), "#!/bin/sh\n# written by orim-agent (bundle)\nexec '/opt/cg/node' 'it'\"'\"'s' \"$@\"\n");
  EXPECT_EQ(Mode(bin + "/cg"), 0755u);
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"cg", "rtk"}));
}

}  // namespace
}  // namespace orim::bundle
