/*
 * Checks where Chrome is looked for on each system and which file is picked. ChromeCandidates
 * turns a system name, a home folder and an environment into an ordered list of paths, while
 * FindChrome returns an existing program or an empty string. System and environment are passed in,
 * so the Windows and macOS rules run on any host. The Linux search uses real files in temporary
 * folders, and FindChromeHere is tried against the test wrapper.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "browser/browser.h"
#include "browserharness/testutil.h"

namespace orim::browser {
namespace {

using browserharness::testing::TempDir;
using browserharness::testing::WriteFile;

// With an empty environment the standard folders are used, and the local data folder is built from
// the home folder. Trailing separators of both kinds are dropped before joining: "D:\PF86/" gives
// "D:\PF86\Google\...".
TEST(Chrome, WindowsCandidates) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string home;
    std::vector<std::string> want;
  } cases[] = {
      {{}, "C:\\Users\\ann\\",
       {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Users\\ann\\AppData\\Local\\Chromium\\Application\\chrome.exe"}},
      {{{"ProgramFiles", "D:\\PF\\"}, {"ProgramFiles(x86)", "D:\\PF86/"}, {"LOCALAPPDATA", "E:\\L\\"}}, "C:\\h",
       {"D:\\PF\\Google\\Chrome\\Application\\chrome.exe", "D:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
        "E:\\L\\Google\\Chrome\\Application\\chrome.exe", "E:\\L\\Chromium\\Application\\chrome.exe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsChrome(c.home, base::MapEnv(c.env)), c.want);
    EXPECT_EQ(ChromeCandidates("windows", c.home, base::MapEnv(c.env)), c.want);
  }
}

TEST(Chrome, OtherSystems) {
  EXPECT_EQ(ChromeCandidates("darwin", ""),
            (std::vector<std::string>{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                      "/Applications/Chromium.app/Contents/MacOS/Chromium"}));
  // A home folder adds a per-user path for each app: two paths become four, the user's Chrome
  // coming right after the system one.
  EXPECT_EQ(ChromeCandidates("darwin", "/Users/a").size(), 4u);
  EXPECT_EQ(ChromeCandidates("darwin", "/Users/a")[1], "/Users/a/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  EXPECT_EQ(ChromeCandidates("linux", "/h").front(), "/opt/google/chrome/chrome");
  EXPECT_TRUE(ChromeCandidates("plan9", "/h").empty());
  EXPECT_EQ(FindChrome("plan9", "/h", "/usr/bin"), "");
  // Windows paths never exist here.
  EXPECT_EQ(FindChrome("windows", "C:\\h", "/usr/bin", base::MapEnv({})), "");
}

// The order of names outranks the order of folders: google-chrome-stable in b wins over chromium
// in a, though a comes first on the path. The google-chrome in a is passed over for lacking the
// execute bit, and the relative and empty path entries do not disturb the search.
TEST(Chrome, LinuxSearchesNamesBeforeFolders) {
  TempDir a, b;
  WriteFile(a / "chromium", "#!/bin/sh\n", 0755);
  WriteFile(b / "google-chrome-stable", "#!/bin/sh\n", 0755);
  WriteFile(a / "google-chrome", "not runnable", 0644);
  std::filesystem::create_directories(a / "chrome");  // a folder is no executable
  const std::string path = "relative/bin::" + a.path + ":" + b.path;
  EXPECT_EQ(FindChrome("linux", "/h", path), b / "google-chrome-stable");
  // Without b, the only runnable candidate left is chromium.
  EXPECT_EQ(FindChrome("linux", "/h", "relative:" + a.path), a / "chromium");
  // The names are looked up on PATH only on Linux.
  EXPECT_EQ(FindChrome("darwin", "/nonexistent", a.path), "");
}

// Callers passed "windows" on every system, so on Linux no Chrome was ever
// found; FindChromeHere searches for the running system.
TEST(Chrome, FindChromeHereFindsTheTestWrapper) {
  const std::string wrapper = browserharness::testing::kFakeHarness + "/google-chrome";
  // The search runs inside the lambda, while the FakeHarnessPath object is alive; the checks come
  // after it is gone.
  const std::string found = [] {
    browserharness::testing::FakeHarnessPath path;
    return FindChromeHere("/nonexistent");
  }();
  EXPECT_EQ(found, wrapper);
  EXPECT_EQ(FindChrome("windows", "/h", browserharness::testing::kFakeHarness, base::MapEnv({})), "");
}

}  // namespace
}  // namespace orim::browser
