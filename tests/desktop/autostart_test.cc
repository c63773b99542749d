/*
 * Checks where the login entry goes, how the program path is quoted inside it, and the write,
 * query and remove cycle on a real temporary folder. The first two tests touch no files: the
 * environment comes in as a lookup function and the entry comes back as text. The last test
 * compares the written file with that same generated text, so the quoting rules hold for the file
 * as well.
 */
#include "desktop/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, Path) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // empty: an error
  };
  // XDG_CONFIG_HOME counts only as an absolute path. Unset, empty and "relative" all fall back to
  // $HOME/.config, and with neither variable the result is an error.
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/autostart/ai.orim.agent.desktop.desktop"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/autostart/ai.orim.agent.desktop.desktop"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/ai.orim.agent.desktop.desktop"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/ai.orim.agent.desktop.desktop"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto r = AutostartPath("ai.orim.agent.desktop", [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Autostart, EntryQuotesTheProgram) {
  struct Case {
    std::string exec, want;
  };
  // Two layers of escaping add up here. A dollar sign, backquote or double quote gets one
  // backslash from the quoting, and that backslash is doubled because the value is itself an
  // escaped string. A single backslash in the path therefore ends as four, while a percent sign is
  // doubled so that it isn't read as a field code.
  const std::vector<Case> cases = {
      {"/usr/bin/orim-agent-desktop", "Exec=\"/usr/bin/orim-agent-desktop\"\n"},
      {"/opt/My Apps/orim", "Exec=\"/opt/My Apps/orim\"\n"},
      {"/opt/$HOME`x`/a\"b", "Exec=\"/opt/\\\\$HOME\\\\`x\\\\`/a\\\\\"b\"\n"},
      {"/opt/100%/a\\b", "Exec=\"/opt/100%%/a\\\\\\\\b\"\n"},
  };
  for (const auto& c : cases) {
    std::string e = AutostartEntry(c.exec);
    EXPECT_NE(e.find(c.want), std::string::npos) << e;
    EXPECT_EQ(e.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  }
}

TEST(Autostart, WriteRemoveAndRefusal) {
  const fs::path dir = fs::temp_directory_path() / ("desktop-autostart-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string path = (dir / "cfg/autostart/ai.orim.agent.desktop.desktop").string();
  EXPECT_FALSE(*AutostartExists(path));
  // The folders cfg/autostart don't exist yet, so the write has to create them.
  ASSERT_TRUE(WriteAutostart(path, "/usr/bin/orim-agent-desktop"));
  EXPECT_TRUE(*AutostartExists(path));
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), AutostartEntry("/usr/bin/orim-agent-desktop"));
  ASSERT_TRUE(RemoveAutostart(path));
  EXPECT_FALSE(*AutostartExists(path));
  EXPECT_TRUE(RemoveAutostart(path));  // already gone

  // A config folder that cannot take the entry: a file in the folder's place,
  // and (when not root) a read-only folder.
  fs::create_directories(dir / "file");
  std::ofstream(dir / "file/autostart") << "x";
  auto r = WriteAutostart((dir / "file/autostart/ai.orim.agent.desktop.desktop").string(), "/bin/true");
  EXPECT_FALSE(r);
  // Root ignores the mode bits, so the write would succeed there.
  if (::geteuid() != 0) {
    fs::create_directories(dir / "ro/autostart");
    ::chmod((dir / "ro/autostart").c_str(), 0500);
    auto w = WriteAutostart((dir / "ro/autostart/ai.orim.agent.desktop.desktop").string(), "/bin/true");
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_NE(w.error().What().find("ermission denied"), std::string::npos) << w.error().What();
    }
    ::chmod((dir / "ro/autostart").c_str(), 0700);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orim::desktop
