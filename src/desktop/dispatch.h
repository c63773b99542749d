// The start of orim-agent-desktop: which of its three modes a start is for,
// and where the helper program of engine runs lies.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace orim::desktop {

enum class Mode { kWindow = 0, kCommandLine = 1, kHeadless = 2 };

struct Dispatched {
  Mode mode = Mode::kWindow;
  std::vector<std::string> rest;  // the arguments without the mode switches
};

// Dispatch decides the mode from the arguments after the program name, the
// system the program was built for ("linux", "darwin", "windows") and the
// environment. "--headless"/"-headless" and macOS's "-psn_…" are dropped
// wherever they stand; a first remaining argument that is a command word
// (or empty) or one of the six help and version switches gives the command
// line; then the switch, or Linux without a display, gives headless mode.
Dispatched Dispatch(const std::vector<std::string>& args, const std::string& os, const base::LookupEnv& getenv);

// HelperPath: outside Windows empty and no warning (the server then uses its
// own executable). On Windows the console program beside `exe`, found by
// `console` (the path and whether it is a regular file); when missing,
// empty and the warning to print.
struct Helper {
  std::string path;
  std::string warning;
};
Helper HelperPath(const std::string& os, const std::string& exe,
                  const std::function<std::pair<std::string, bool>(const std::string&)>& console);

}  // namespace orim::desktop
