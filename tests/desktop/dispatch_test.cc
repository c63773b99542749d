/*
 * Checks how arguments, system name and environment choose between window, command line and
 * headless mode, and which token helper each system gets. Everything the choice depends on is
 * passed in, so the Windows and macOS cases run on any machine.
 */
#include "desktop/dispatch.h"

#include <gtest/gtest.h>

namespace orim::desktop {
namespace {

using Args = std::vector<std::string>;

TEST(Dispatch, ArgumentCases) {
  const std::map<std::string, std::string> display = {{"DISPLAY", ":0"}};
  const std::map<std::string, std::string> wayland = {{"WAYLAND_DISPLAY", "wayland-0"}};
  // A DISPLAY that is set but empty counts as no display.
  const std::map<std::string, std::string> none = {{"DISPLAY", ""}};
  struct Case {
    const char* name;
    Args args;
    std::string os;
    std::map<std::string, std::string> env;
    Mode mode;
    // The arguments handed on to the chosen mode. The headless flag and -psn_ are taken out, and
    // the others keep their order.
    Args rest;
  } cases[] = {
      {"no arguments on Windows", {}, "windows", {}, Mode::kWindow, {}},
      {"-h", {"-h", "x"}, "windows", {}, Mode::kCommandLine, {"-h", "x"}},
      {"--version", {"--version"}, "darwin", {}, Mode::kCommandLine, {"--version"}},
      {"-v", {"-v"}, "windows", {}, Mode::kCommandLine, {"-v"}},
      {"-help", {"-help"}, "windows", {}, Mode::kCommandLine, {"-help"}},
      {"-version", {"-version"}, "windows", {}, Mode::kCommandLine, {"-version"}},
      {"help word", {"help", "serve"}, "windows", {}, Mode::kCommandLine, {"help", "serve"}},
      {"empty argument", {""}, "windows", {}, Mode::kCommandLine, {""}},
      {"--headless with serve flags", {"--headless", "-api-port", "0"}, "windows", {}, Mode::kHeadless,
       {"-api-port", "0"}},
      {"--headless alone", {"--headless"}, "windows", {}, Mode::kHeadless, {}},
      {"-headless alone", {"-headless"}, "linux", display, Mode::kHeadless, {}},
      {"serve then --headless", {"serve", "--headless"}, "windows", {}, Mode::kCommandLine, {"serve"}},
      {"--headless then serve", {"--headless", "serve"}, "windows", {}, Mode::kCommandLine, {"serve"}},
      {"-psn_ alone", {"-psn_0_12345"}, "darwin", {}, Mode::kWindow, {}},
      {"linux without display", {}, "linux", none, Mode::kHeadless, {}},
      {"linux with no variables", {}, "linux", {}, Mode::kHeadless, {}},
      {"linux with DISPLAY", {}, "linux", display, Mode::kWindow, {}},
      {"linux with WAYLAND_DISPLAY", {}, "linux", wayland, Mode::kWindow, {}},
      {"other dash argument", {"-foo", "bar"}, "windows", {}, Mode::kWindow, {"-foo", "bar"}},
      {"other dash argument, linux headless", {"-foo"}, "linux", {}, Mode::kHeadless, {"-foo"}},
      {"darwin without display", {}, "darwin", {}, Mode::kWindow, {}},
  };
  // A command word wins over the headless flag in either order: "--headless serve" becomes the
  // command line with just "serve", while "--headless -api-port 0" stays headless. An unknown dash
  // argument such as -foo doesn't settle the mode, so the system and its display do. An empty
  // argument is not the same as no arguments and goes to the command line.
  for (const auto& c : cases) {
    auto d = Dispatch(c.args, c.os, base::MapEnv(c.env));
    EXPECT_EQ(d.mode, c.mode) << c.name;
    EXPECT_EQ(d.rest, c.rest) << c.name;
  }
}

TEST(HelperPath, Systems) {
  // Both fakes ignore the path they are asked about and return the same one. Only the bool
  // differs, so the missing case proves that a path reported as absent is dropped.
  auto present = [](const std::string&) { return std::pair<std::string, bool>{"C:\\app\\orim-agent.exe", true}; };
  auto missing = [](const std::string&) { return std::pair<std::string, bool>{"C:\\app\\orim-agent.exe", false}; };
  // Linux gets neither a path nor a warning, even though the lookup would find a file.
  auto h = HelperPath("linux", "/usr/bin/orim-agent-desktop", present);
  EXPECT_EQ(h.path, "");
  EXPECT_EQ(h.warning, "");
  h = HelperPath("windows", "C:\\app\\Orim AI.exe", present);
  EXPECT_EQ(h.path, "C:\\app\\orim-agent.exe");
  EXPECT_EQ(h.warning, "");
  h = HelperPath("windows", "C:\\app\\Orim AI.exe", missing);
  EXPECT_EQ(h.path, "");
  EXPECT_EQ(h.warning,
            "desktop: orim-agent.exe is missing next to C:\\app\\Orim AI.exe; connectors that sign in with OAuth use "
            "the desktop exe as their token helper instead (run the installer again; `orim-agent doctor` checks "
            "this)");
}

}  // namespace
}  // namespace orim::desktop
