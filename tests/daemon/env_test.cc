/*
 * Checks how the daemon prepares its process environment, from the exact PATH text to the state of
 * the running process. ServicePath is driven by a table of inputs, while PrepareEnv runs for real
 * inside the test process: it changes the config's paths, the working folder, PATH and the
 * core-file limit, and returns a function that puts the process state back. The fixture starts
 * each test in a fresh temporary folder and returns to the old folder and PATH afterwards, because
 * these are shared by the whole process.
 */
#include "daemon/env.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace orim::daemon {
namespace {

TEST(ServicePathTest, Cases) {
  struct Case {
    const char* name;
    std::string current, os, bin, layout;
    std::string want;
  };
  const std::string home = "/home/u";
  // The bin folder goes in front unless the PATH already has it, then come the current entries,
  // then the system's defaults that are still absent. In the first row /usr/local/bin and /usr/bin
  // are there already, so only four of the six Linux defaults are added at the end.
  const Case cases[] = {
      {"linux system: bin first, defaults after, /usr/local/bin only once", "/usr/bin:/home/u/bin", "linux",
       "/usr/local/bin", "system", "/usr/local/bin:/usr/bin:/home/u/bin:/usr/local/sbin:/usr/sbin:/sbin:/bin"},
      {"linux user layout: the home's local bin at the end", "/usr/bin:/home/u/bin", "linux", "/usr/local/bin",
       "user", "/usr/local/bin:/usr/bin:/home/u/bin:/usr/local/sbin:/usr/sbin:/sbin:/bin:/home/u/.local/bin"},
      {"bin folder already in the middle keeps its place", "/usr/bin:/opt/orim/bin:/bin", "linux", "/opt/orim/bin",
       "system", "/usr/bin:/opt/orim/bin:/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin"},
      {"windows: only the bin folder in front", "C:\\Windows;C:\\Tools", "windows", "C:\\Orim\\bin", "user",
       "C:\\Orim\\bin;C:\\Windows;C:\\Tools"},
      {"empty PATH on macOS: bin and the six defaults", "", "darwin", "/Users/u/bin", "user",
       "/Users/u/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"duplicates of the current PATH stay, empty entries go", "/usr/bin::/usr/bin", "linux", "", "system",
       "/usr/bin:/usr/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/bin"},
      {"user layout with the local bin already present", "/home/u/.local/bin", "linux", "/b", "user",
       "/b:/home/u/.local/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServicePath(c.current, c.os, c.bin, c.layout, home), c.want) << c.name;
  }
}

class PrepareEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-daemon-env-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // getcwd reports a path with its symbolic links resolved, so the folder is stored in the same
    // form; otherwise the comparisons would fail where /tmp is a link.
    dir_ = std::filesystem::canonical(tmpl).string();
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    start_ = buf;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // The value is copied into a string, since a later setenv or unsetenv may invalidate the
    // pointer.
    const char* p = std::getenv("PATH");
    if (p != nullptr) path_ = p;
  }
  // Leaves the temporary folder before removing it, so that the process does not stand in a
  // deleted folder.
  void TearDown() override {
    (void)::chdir(start_.c_str());
    if (path_) ::setenv("PATH", path_->c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, start_;
  // Holds nothing when PATH was not set at the start, which is different from a PATH set to empty
  // text.
  std::optional<std::string> path_;
};

TEST_F(PrepareEnvTest, RelativeDataDirBecomesTheWorkingFolderAndRestoreUndoesIt) {
  ::unsetenv("PATH");
  config::Config cfg;
  cfg.OS = "linux";
  cfg.Layout = "system";
  cfg.DataDir = "data";
  // A bare command name has no folder to resolve and must stay as it is.
  cfg.ClaudeBin = "claude";
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);

  auto restore = PrepareEnv(cfg, "/opt/orim/bin");
  ASSERT_TRUE(restore) << restore.error().What();
  EXPECT_EQ(cfg.DataDir, dir_ + "/data");
  EXPECT_EQ(cfg.ClaudeBin, "claude");
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), dir_ + "/data");
  EXPECT_EQ(std::string(std::getenv("PATH")),
            "/opt/orim/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  // The mask drops any bits beyond the permission bits; what remains must be 0700, access for the
  // owner alone.
  EXPECT_EQ(std::filesystem::status(dir_ + "/data").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  struct rlimit during {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &during), 0);
  EXPECT_EQ(during.rlim_cur, 0u);

  (*restore)();
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), dir_);
  // PATH was unset before the call, so the restore must remove the variable, not set it to empty
  // text.
  EXPECT_EQ(std::getenv("PATH"), nullptr);
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

TEST_F(PrepareEnvTest, PathIsPutBackAndEnginePathsWithAFolderBecomeAbsolute) {
  ::setenv("PATH", "/usr/bin", 1);
  config::Config cfg;
  cfg.OS = "linux";
  cfg.Layout = "system";
  cfg.DataDir = dir_ + "/d";
  // These relative paths must be resolved against the folder the process started in. PrepareEnv
  // moves into the data folder, where tools/claude would mean a different file.
  cfg.ClaudeBin = "tools/claude";
  cfg.KeyFile = "k/secret.key";
  auto restore = PrepareEnv(cfg, "/b");
  ASSERT_TRUE(restore) << restore.error().What();
  EXPECT_EQ(cfg.ClaudeBin, dir_ + "/tools/claude");
  EXPECT_EQ(cfg.KeyFile, dir_ + "/k/secret.key");
  (*restore)();
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin");
}

TEST_F(PrepareEnvTest, AFailureLeavesTheEnvironmentAsItWas) {
  ::setenv("PATH", "/usr/bin", 1);
  // A data folder below a regular file cannot be made.
  std::FILE* f = std::fopen((dir_ + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  config::Config cfg;
  cfg.OS = "linux";
  cfg.DataDir = dir_ + "/file/data";
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  auto restore = PrepareEnv(cfg, "/b");
  EXPECT_FALSE(restore);
  // The PATH, the working folder and the core limit are each checked, as a failed call returns no
  // restore function to undo them.
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin");
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), dir_);
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

}  // namespace
}  // namespace orim::daemon
