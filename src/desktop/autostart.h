// Start at login on Linux desktops: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<id>.desktop (XDG_CONFIG_HOME defaults to
// ~/.config) that runs the program with no arguments.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace orim::desktop {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The entry's path, or an error when neither XDG_CONFIG_HOME nor HOME is set.
Result<std::string> AutostartPath(const std::string& id, const EnvLookup& env);
// The entry's text; the program path is quoted so that spaces, quotes and
// dollar signs in it stay part of the path.
std::string AutostartEntry(const std::string& exec);
// Writes the entry (replacing it atomically), removes it (a missing one is
// fine), or tells whether it exists.
Result<void> WriteAutostart(const std::string& path, const std::string& exec);
Result<void> RemoveAutostart(const std::string& path);
Result<bool> AutostartExists(const std::string& path);

}  // namespace orim::desktop
