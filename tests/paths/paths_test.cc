#include "paths/paths.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orim::paths {
namespace {

namespace fs = std::filesystem;

TEST(ForTest, LinuxSystemIsFixed) {
  Folders want{"linux", "system", "/etc/orim-agent", "/etc/orim-agent/orim-agent.toml",
               "/var/lib/orim-agent", "/etc/orim-agent/secret.key", "",
               "/usr/local/bin", "/usr/local/bin/claude", "/etc/systemd/system/orim-agent.service"};
  EXPECT_EQ(For("linux", "system", "/home/a", nullptr), want);
  EXPECT_EQ(For("linux", "", "/home/a", nullptr), want);
  EXPECT_EQ(For("freebsd", "", "/home/a", nullptr), want);
  EXPECT_EQ(For("linux", "something", "/home/a", base::MapEnv({{"XDG_DATA_HOME", "/x"}})), want);
}

TEST(ForTest, LinuxUserFollowsXdg) {
  Folders plain{"linux", "user", "/home/a/.config/orim-agent", "/home/a/.config/orim-agent/orim-agent.toml",
                "/home/a/.local/share/orim-agent", "/home/a/.config/orim-agent/secret.key",
                "/home/a/.local/state/orim-agent", "/home/a/.local/share/orim-agent/bin",
                "/home/a/.local/share/orim-agent/bin/claude", ""};
  EXPECT_EQ(For("linux", "user", "/home/a", nullptr), plain);
  EXPECT_EQ(For("freebsd", "user", "/home/a/", nullptr), plain);
  // Relative or empty variables are ignored.
  EXPECT_EQ(For("linux", "user", "/home/a",
                base::MapEnv({{"XDG_DATA_HOME", "rel/share"}, {"XDG_CONFIG_HOME", ""}})),
            plain);

  Folders xdg = For("linux", "user", "/home/a",
                    base::MapEnv({{"XDG_CONFIG_HOME", "/cfg//x/"},
                                  {"XDG_DATA_HOME", "/data/./d/../share"},
                                  {"XDG_STATE_HOME", "/state"}}));
  EXPECT_EQ(xdg.ConfigDir, "/cfg/x/orim-agent");
  EXPECT_EQ(xdg.ConfigPath, "/cfg/x/orim-agent/orim-agent.toml");
  EXPECT_EQ(xdg.KeyFile, "/cfg/x/orim-agent/secret.key");
  EXPECT_EQ(xdg.DataDir, "/data/share/orim-agent");
  EXPECT_EQ(xdg.BinDir, "/data/share/orim-agent/bin");
  EXPECT_EQ(xdg.LogDir, "/state/orim-agent");
}

TEST(ForTest, Windows) {
  Folders want{"windows", "user", "C:\\Users\\a\\AppData\\Local\\Orim Agent",
               "C:\\Users\\a\\AppData\\Local\\Orim Agent\\orim-agent.toml",
               "C:\\Users\\a\\AppData\\Local\\Orim Agent",
               "C:\\Users\\a\\AppData\\Local\\Orim Agent\\secret.key",
               "C:\\Users\\a\\AppData\\Local\\Orim Agent\\Logs",
               "C:\\Users\\a\\AppData\\Local\\Orim Agent\\bin",
               "C:\\Users\\a\\AppData\\Local\\Orim Agent\\bin\\claude.exe", ""};
  EXPECT_EQ(For("windows", "user", "/ignored", base::MapEnv({{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local\\"}})),
            want);
  // "system" still gives the per-user folders and reports "user".
  EXPECT_EQ(For("windows", "system", "/ignored", base::MapEnv({{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}})),
            want);
  EXPECT_EQ(For("windows", "", "C:\\Users\\a", nullptr), want);
  Folders rel = For("windows", "system", "C:\\Users\\a",
                    base::MapEnv({{"LOCALAPPDATA", "AppData\\Local"}, {"USERPROFILE", "D:\\u"}}));
  EXPECT_EQ(rel.ConfigDir, "D:\\u\\AppData\\Local\\Orim Agent");
  Folders unc = For("windows", "user", "C:\\h", base::MapEnv({{"USERPROFILE", "\\\\srv\\home\\"}}));
  EXPECT_EQ(unc.DataDir, "\\\\srv\\home\\AppData\\Local\\Orim Agent");
  Folders bad_profile = For("windows", "user", "C:\\h", base::MapEnv({{"USERPROFILE", "C:"}}));
  EXPECT_EQ(bad_profile.DataDir, "C:\\h\\AppData\\Local\\Orim Agent");
}

TEST(ForTest, DarwinReportsTheLayoutAskedFor) {
  Folders user = For("darwin", "user", "/Users/a", base::MapEnv({{"XDG_DATA_HOME", "/x"}}));
  Folders sys = For("darwin", "system", "/Users/a", nullptr);
  Folders none = For("darwin", "", "/Users/a", nullptr);
  EXPECT_EQ(user.Layout, "user");
  EXPECT_EQ(sys.Layout, "system");
  EXPECT_EQ(none.Layout, "system");
  EXPECT_EQ(user.ConfigDir, "/Users/a/Library/Application Support/Orim Agent");
  EXPECT_EQ(user.ConfigPath, "/Users/a/Library/Application Support/Orim Agent/orim-agent.toml");
  EXPECT_EQ(user.DataDir, user.ConfigDir);
  EXPECT_EQ(user.KeyFile, "/Users/a/Library/Application Support/Orim Agent/secret.key");
  EXPECT_EQ(user.LogDir, "/Users/a/Library/Logs/Orim Agent");
  EXPECT_EQ(user.BinDir, "/Users/a/Library/Application Support/Orim Agent/bin");
  EXPECT_EQ(user.ClaudeBin, "/Users/a/Library/Application Support/Orim Agent/bin/claude");
  EXPECT_EQ(user.ServiceFile, "/Users/a/Library/LaunchAgents/ai.orim.agent.plist");
  sys.Layout = user.Layout;
  EXPECT_EQ(sys, user);
}

TEST(PathRulesTest, WindowsAbsoluteAndJoin) {
  const std::pair<const char*, bool> abs[] = {
      {"C:\\x", true}, {"c:/x", true}, {"\\\\srv\\s", true}, {"//srv/s", true}, {"C:", false},
      {"C:x", false},  {"", false},     {"\\x", false},       {"1:\\x", false},   {"x", false}};
  for (const auto& [p, want] : abs) EXPECT_EQ(WinAbs(p), want) << p;
  EXPECT_EQ(WinJoin({"C:\\a\\/", "\\b\\", "c/"}), "C:\\a\\b\\c");
  EXPECT_EQ(WinJoin({"C:\\a", "..", "./x"}), "C:\\a\\..\\./x");
  EXPECT_EQ(WinJoin({"C:\\a"}), "C:\\a");
}

TEST(PathRulesTest, CleanAndJoin) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"}, {"a/./b/..", "a"},
      {"/../a", "/a"},   {"../../a", "../../a"}, {"a/../..", ".."},  {"/a/b/../../..", "/"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
  const std::pair<const char*, const char*> dirs[] = {
      {"", "."},   {"a", "."},       {"/a", "/"},          {"a/b/c", "a/b"},
      {"a/b/", "a/b"}, {"//a//b", "/a"}, {"./a/../b/c", "b"}};
  for (const auto& [in, want] : dirs) EXPECT_EQ(Dir(in), want) << in;
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/data/", "", "home"}), "/data/home");
  EXPECT_EQ(HomeDir("/d"), "/d/home");
  EXPECT_EQ(TasksRoot("/d/"), "/d/tasks");
  EXPECT_EQ(FilesDir("/d"), "/d/files");
  EXPECT_EQ(BackupDir("/d"), "/d/backups");
}

TEST(PathRulesTest, LegacyNames) {
  EXPECT_EQ(LegacyPath("/etc/orim-agent/orim-agent.toml"), "/etc/kelmo-agent/kelmo-agent.toml");
  EXPECT_EQ(LegacyPath("/Users/a/Library/Application Support/Orim Agent"),
            "/Users/a/Library/Application Support/Kelmo Agent");
  EXPECT_EQ(LegacyPath("/L/ai.orim.agent.plist"), "/L/ai.kelmo.agent.plist");
  EXPECT_EQ(LegacyPath("/usr/local/bin"), "/usr/local/bin");
  EXPECT_EQ(LegacyPath("orim-agentorim-agent"), "kelmo-agentkelmo-agent");
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& rel) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << "x";
  }
  std::string dir_;
};

TEST_F(FilesTest, DBPathPrefersTheCurrentName) {
  EXPECT_EQ(DBPath(dir_), dir_ + "/orim-agent.db");
  fs::create_directory(dir_ + "/kelmo-agent.db");  // a folder does not count
  EXPECT_EQ(DBPath(dir_), dir_ + "/orim-agent.db");
  fs::remove(dir_ + "/kelmo-agent.db");
  Touch("kelmo-agent.db");
  EXPECT_EQ(DBPath(dir_), dir_ + "/kelmo-agent.db");
  Touch("orim-agent.db");
  EXPECT_EQ(DBPath(dir_ + "/"), dir_ + "/orim-agent.db");
}

TEST_F(FilesTest, ExistingAdoptsOnlyALoneLegacyConfig) {
  Folders f{"linux", "system", dir_ + "/etc/orim-agent", dir_ + "/etc/orim-agent/orim-agent.toml",
            dir_ + "/lib/orim-agent", dir_ + "/etc/orim-agent/secret.key", "",
            "/usr/local/bin", "/usr/local/bin/claude", "/etc/systemd/system/orim-agent.service"};
  EXPECT_EQ(Existing(f), f);
  fs::create_directories(dir_ + "/etc/kelmo-agent/kelmo-agent.toml");  // a folder: ignored
  EXPECT_EQ(Existing(f), f);
  fs::remove(dir_ + "/etc/kelmo-agent/kelmo-agent.toml");
  Touch("etc/kelmo-agent/kelmo-agent.toml");
  Folders moved = Existing(f);
  EXPECT_EQ(moved.ConfigPath, dir_ + "/etc/kelmo-agent/kelmo-agent.toml");
  EXPECT_EQ(moved.ConfigDir, dir_ + "/etc/kelmo-agent");
  EXPECT_EQ(moved.DataDir, dir_ + "/lib/kelmo-agent");
  EXPECT_EQ(moved.KeyFile, dir_ + "/etc/kelmo-agent/secret.key");
  EXPECT_EQ(moved.BinDir, "/usr/local/bin");
  EXPECT_EQ(moved.ServiceFile, f.ServiceFile);
  EXPECT_EQ(moved.OS, "linux");
  EXPECT_EQ(moved.Layout, "system");
  Touch("etc/orim-agent/orim-agent.toml");
  EXPECT_EQ(Existing(f), f);
}

TEST(UserHomeTest, FallsThroughAnEmptyHome) {
  EXPECT_EQ(UserHomeWith(base::MapEnv({{"HOME", "/h/x"}})), "/h/x");
  std::string sys = UserHomeWith(base::MapEnv({{"HOME", ""}}));
  EXPECT_FALSE(sys.empty());
  EXPECT_EQ(sys, UserHomeWith(nullptr));
  EXPECT_NE(sys, "");
}

}  // namespace
}  // namespace orim::paths
