// The process environment a server runs in: absolute configured paths, a
// PATH that finds the program's tools and the usual system folders even
// under a bare service-manager environment, no core dumps, the soft open
// files limit at the hard one, and the data folder as the working folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace orim::daemon {

// PrepareEnv puts the process into the server's shape and returns the
// operation that undoes it (working folder, core-dump and open files
// limits, PATH — unset
// again if it was unset). The configuration's paths are made absolute in
// place. On an error nothing is left changed. Call it before any service
// thread starts and the restore after every one has stopped: PATH and the
// working folder are process-wide.
Result<std::function<void()>> PrepareEnv(config::Config& cfg, std::string bin_dir);

// ServicePath gives the PATH for the server process: the bin folder first
// (unless the PATH already holds it), the current entries in their order,
// then the OS's default folders not yet present, and on Linux in the "user"
// layout `home`/.local/bin. Entries are joined with ";" for "windows" and
// ":" otherwise. No side effects.
std::string ServicePath(std::string_view current, std::string_view os, std::string_view bin_dir,
                        std::string_view layout, std::string_view home);

// absPaths makes the configuration's file and folder paths absolute in
// place (against the current working folder); `ClaudeBin` only when it is
// relative and has a folder part, so a bare "claude" is still looked up on
// the PATH.
Result<void> absPaths(config::Config& cfg);

}  // namespace orim::daemon
