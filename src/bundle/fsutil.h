// File-system helpers shared by the installer's source files.
#pragma once

#include <string>

#include "base/error.h"

namespace orim::bundle::fsutil {

// A regular file at the path, links followed.
bool IsRegularFile(const std::string& path);
// Flushes a folder's entries to disk; failures are ignored.
void SyncDir(const std::string& dir);
// "rename <from> <to>: <errno text>" with the path detail.
Error RenameError(const std::string& from, const std::string& to, int err);

}  // namespace orim::bundle::fsutil
