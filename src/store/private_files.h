// Owner-only folders and files for the database, its lock and its folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace orim::store {

// Creates the folder and its missing parents with the mode (0700).
Result<void> MakePrivateDirs(const std::string& path, mode_t mode);
// open(2) with the mode for a file it creates; returns the descriptor.
Result<int> OpenPrivateFile(const std::string& path, int flags, mode_t mode);

}  // namespace orim::store
