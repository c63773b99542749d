// Helpers shared by the files of the harness module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orim::browserharness {

// GOOSOr: the given system name, or the running one when empty.
std::string GOOSOr(std::string_view goos);
// Join: a "/" path join that keeps a single separator.
std::string Join(const std::string& a, std::string_view b);
// ReadSmall: the file's content when it opens and holds at most max bytes.
std::optional<std::string> ReadSmall(const std::string& path, size_t max);
// Exists: the path names something (links not followed).
bool Exists(const std::string& path);
// ErrnoError: "<op> <path>: <strerror(errno)>".
Error ErrnoError(std::string_view op, const std::string& path);
// JoinErrors: the messages of the errors, one per line.
std::optional<Error> JoinErrors(const std::vector<Error>& errs);

}  // namespace orim::browserharness
