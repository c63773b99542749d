/*
 * Sorts a start into window, command line or headless mode, and finds the console helper on
 * Windows. Both functions decide from their arguments alone, with the system, environment and file
 * lookup passed in, so each system's rules can be run on any other.
 */
#include "desktop/dispatch.h"

#include <array>
#include <string_view>

#include "base/strings.h"

namespace orim::desktop {

namespace {

bool IsHelpOrVersion(std::string_view a) {
  static constexpr std::array<std::string_view, 6> kWords = {"-h", "-v", "-help", "--help", "-version", "--version"};
  for (auto w : kWords) {
    if (a == w) return true;
  }
  return false;
}

// A missing lookup function counts as an unset variable, so on Linux it leads to headless mode.
bool Empty(const base::LookupEnv& getenv, const std::string& name) {
  if (!getenv) return true;
  auto v = getenv(name);
  return !v || v->empty();
}

}  // namespace

Dispatched Dispatch(const std::vector<std::string>& args, const std::string& os, const base::LookupEnv& getenv) {
  Dispatched d;
  bool headless = false;
  for (const auto& a : args) {
    if (a == "--headless" || a == "-headless") {
      headless = true;
      continue;
    }
    if (base::HasPrefix(a, "-psn_")) continue;
    d.rest.push_back(a);
  }
  // Checked before the headless switch, so a command wins: "--headless serve" gives the command
  // line with rest holding just "serve". An unknown switch in first place, such as "-x", does not
  // count as a command; it stays in rest and the checks below choose the mode.
  if (!d.rest.empty()) {
    const std::string& first = d.rest.front();
    if (IsHelpOrVersion(first) || !base::HasPrefix(first, "-")) {
      d.mode = Mode::kCommandLine;
      return d;
    }
  }
  if (headless) {
    d.mode = Mode::kHeadless;
    return d;
  }
  if (os == "linux" && Empty(getenv, "DISPLAY") && Empty(getenv, "WAYLAND_DISPLAY")) {
    d.mode = Mode::kHeadless;
    return d;
  }
  d.mode = Mode::kWindow;
  return d;
}

Helper HelperPath(const std::string& os, const std::string& exe,
                  const std::function<std::pair<std::string, bool>(const std::string&)>& console) {
  if (os != "windows") return {};
  // Without a console function the result is an empty path and false, which ends in the warning.
  auto [path, regular] = console ? console(exe) : std::pair<std::string, bool>{};
  if (regular) return {path, ""};
  return {"", "desktop: orim-agent.exe is missing next to " + exe +
                  "; connectors that sign in with OAuth use the desktop exe as their token helper instead "
                  "(run the installer again; `orim-agent doctor` checks this)"};
}

}  // namespace orim::desktop
