/*
 * Checks how build details become a version line, a revision and a dev-mode flag, how a platform
 * is spelled for each peer, and where the stamped date comes from. The first tests pass hand-made
 * stamps and platforms to functions that take them as arguments, so their results don't depend on
 * the machine. ThisBuildIsStamped reads the values compiled into the test itself and so expects a
 * linux/amd64 build made with gcc. The StampDate fixture runs the CMake script in a temporary
 * folder and reads the date back out of the header it writes.
 */
#include "buildinfo/buildinfo.h"
#include "buildinfo/platform.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orim::buildinfo {
namespace {

TEST(BuildInfoTest, VersionLine) {
  Stamp s{"0.0.44", "abc123", "2024-05-01T10:00:00+03:30", "fff", "linux", "amd64", "gcc 12.2.0"};
  EXPECT_EQ(StringOf(s), "orim-agent 0.0.44 (abc123, 2024-05-01T10:00:00+03:30) linux/amd64 gcc 12.2.0");
  // The revision falls back in steps: the commit, then vcs_revision, then the word "unknown". The
  // same stamp is emptied field by field, so the order of these assignments matters.
  s.commit = "";
  EXPECT_EQ(RevisionOf(s), "fff");
  s.vcs_revision = "";
  s.date = "";
  EXPECT_EQ(RevisionOf(s), "unknown");
  // With no date the comma goes too, so the parentheses hold the revision alone.
  EXPECT_EQ(StringOf(s), "orim-agent 0.0.44 (unknown) linux/amd64 gcc 12.2.0");
  s.version = "dev";
  EXPECT_TRUE(StringOf(s).starts_with("orim-agent dev (unknown) "));
}

TEST(BuildInfoTest, DevMode) {
  Stamp dev{"dev", "", "", "", "linux", "amd64", "gcc"};
  // A "dev" version wins over the variable, even when that says "0", and needs no environment
  // lookup at all.
  EXPECT_TRUE(DevModeOf(dev, base::MapEnv({{"ORIM_AGENT_DEV", "0"}})));
  EXPECT_TRUE(DevModeOf(dev, nullptr));
  Stamp rel{"0.0.44", "", "", "", "linux", "amd64", "gcc"};
  // For a release the variable decides. Blanks around the value and its case are ignored, so " Yes
  // " counts, but "y", "2" and an empty value do not.
  const std::pair<const char*, bool> cases[] = {
      {" Yes ", true}, {"1", true}, {"ON", true}, {"true", true}, {"2", false}, {"y", false}, {"", false}};
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(DevModeOf(rel, base::MapEnv({{"ORIM_AGENT_DEV", v}})), want) << v;
  }
  EXPECT_FALSE(DevModeOf(rel, base::MapEnv({})));
}

// One platform in each peer's spelling: the release service's and the
// sign-in's Go names, the engine's and the bundle's Node names.
TEST(BuildInfoTest, PlatformNamesInEachForm) {
  // node holds either the Node name or the error text expected in its place. The third Platform
  // field turns darwin/amd64 into darwin-arm64 and the fourth adds "-musl" on linux; windows
  // ignores both. For plan9/riscv64 the architecture is the one reported, though the system is
  // unsupported as well.
  struct Case {
    Platform p;
    const char *go, *node;
  };
  const Case cases[] = {
      {{"linux", "amd64", false, false}, "linux/amd64", "linux-x64"},
      {{"linux", "amd64", false, true}, "linux/amd64", "linux-x64-musl"},
      {{"linux", "arm64", false, true}, "linux/arm64", "linux-arm64-musl"},
      {{"windows", "amd64", true, true}, "windows/amd64", "win32-x64"},
      {{"windows", "arm64", false, false}, "windows/arm64", "win32-arm64"},
      {{"darwin", "amd64", false, false}, "darwin/amd64", "darwin-x64"},
      {{"darwin", "amd64", true, false}, "darwin/amd64", "darwin-arm64"},
      {{"darwin", "arm64", false, false}, "darwin/arm64", "darwin-arm64"},
      {{"freebsd", "amd64", false, false}, "freebsd/amd64", "unsupported operating system \"freebsd\" for the engine"},
      {{"linux", "386", false, false}, "linux/386", "unsupported architecture \"386\" for the engine"},
      {{"plan9", "riscv64", false, false}, "plan9/riscv64", "unsupported architecture \"riscv64\" for the engine"},
  };
  for (const auto& c : cases) {
    auto go = PlatformName(c.p, PlatformForm::kGo);
    // The Go name must exist even where the Node name is refused.
    ASSERT_TRUE(go);
    EXPECT_EQ(*go, c.go);
    auto node = PlatformName(c.p, PlatformForm::kNode);
    EXPECT_EQ(node ? *node : node.error().What(), c.node) << c.go;
  }
  // This build's platform is the stamp's.
  const Platform mine = BuildPlatform();
  EXPECT_EQ(mine.GOOS, OS());
  EXPECT_EQ(mine.GOARCH, Arch());
  EXPECT_EQ(*PlatformName(mine, PlatformForm::kGo), fmt::format("{}/{}", OS(), Arch()));
}

TEST(BuildInfoTest, ThisBuildIsStamped) {
  const Stamp& s = Stamped();
  EXPECT_FALSE(s.version.empty());
  EXPECT_EQ(s.os, "linux");
  EXPECT_EQ(s.arch, "amd64");
  // The build time is RFC 3339 in UTC.
  ASSERT_EQ(s.date.size(), 20u) << s.date;
  // The size check above must stop the test first, or these indexes could run past a short date.
  // Twenty characters fit the form 2024-05-01T10:00:00Z.
  EXPECT_EQ(s.date[4], '-');
  EXPECT_EQ(s.date[10], 'T');
  EXPECT_EQ(s.date.back(), 'Z');
  EXPECT_TRUE(s.toolchain.starts_with("gcc ")) << s.toolchain;
  EXPECT_EQ(String(), StringOf(s));
  EXPECT_NE(Revision(), "");
}

// The stamp's date comes from the sources, never from the clock, so that
// building an unchanged tree again rewrites nothing and relinks nothing.
class StampDate : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the buffer it is given, so the name is read from templ
    // only after the call.
    std::string templ = (std::filesystem::temp_directory_path() / "stamp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    src_ = dir_ + "/src";
    std::filesystem::create_directories(src_);
    std::ofstream(src_ + "/CMakeLists.txt") << "project(x)\n";
    std::filesystem::last_write_time(
        src_ + "/CMakeLists.txt",
        std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the stamp script on the source folder as the build does, with
  // SOURCE_DATE_EPOCH as given ("" unset; git never looks above dir_), and
  // returns the stamped date.
  std::string Date(const std::string& epoch) {
    // An inherited SOURCE_DATE_EPOCH is dropped first, so an empty argument tests the unset case
    // on machines that export it.
    std::string cmd = "env -u SOURCE_DATE_EPOCH GIT_CEILING_DIRECTORIES='" + dir_ + "' ";
    if (!epoch.empty()) cmd += "SOURCE_DATE_EPOCH=" + epoch + " ";
    cmd += "'" ORIM_CMAKE_COMMAND "' -DSOURCE_DIR='" + src_ + "' -DOUT='" + dir_ + "/stamp.h'";
    cmd += " -DVERSION=1 -DCOMMIT= -DTOOLCHAIN=t -P '" ORIM_SOURCE_DIR "/cmake/BuildStamp.cmake'";
    cmd += " > '" + dir_ + "/log' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << cmd;
      return "(failed)";
    }
    std::ifstream in(dir_ + "/stamp.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string key = "#define ORIM_STAMP_DATE \"";
    const std::string s = text.str();
    const size_t at = s.find(key);
    if (at == std::string::npos) return "(none)";
    // The length runs from the end of the key to the closing quote. With the key at 0 and 25
    // characters long, a 20-character date has its quote at 45, and 45 - 0 - 25 = 20.
    return s.substr(at + key.size(), s.find('"', at + key.size()) - at - key.size());
  }
  // A repository holding the sources, its one commit made at the given time.
  void Commit(const std::string& epoch) {
    // Identity and signing are set on the command line, so the commit doesn't depend on the user's
    // git configuration.
    const std::string git = "git -C '" + src_ + "' -c user.name=t -c user.email=t@t -c commit.gpgsign=false ";
    const std::string cmd = git + "init -q && " + git + "add CMakeLists.txt && GIT_COMMITTER_DATE='@" + epoch +
                            " +0000' " + git + "commit -qm x";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::string dir_, src_;
};

TEST_F(StampDate, WithoutGitFromTheEpochElseFromTheSources) {
  EXPECT_EQ(Date(""), "2020-09-13T12:26:40Z");  // the sources' time
  EXPECT_EQ(Date("86400"), "1970-01-02T00:00:00Z");
}

TEST_F(StampDate, WithGitFromTheEpochElseFromTheCommit) {
  // This time is later than the 1600000000 given to the source file, so the result shows which of
  // the two was used.
  Commit("1700000000");
  EXPECT_EQ(Date(""), "2023-11-14T22:13:20Z");
  EXPECT_EQ(Date("86400"), "1970-01-02T00:00:00Z");
}

}  // namespace
}  // namespace orim::buildinfo
