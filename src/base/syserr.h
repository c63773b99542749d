// System-call failures as values: the errno text in the lower-case form
// the rest of the program's messages use, and path errors ("open /x: no
// such file or directory") that keep the operation, the path and the code.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::base {

// The detail attached to every path error.
struct PathError {
  std::string op;
  std::string path;
  int code = 0;  // errno on POSIX, the system error number on Windows
};

// ErrnoText is strerror with its first letter in lower case
// ("no such file or directory").
inline std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s != nullptr ? s : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

// "the disk holding /data is full": what a full disk (or a spent quota)
// means to whoever reads the message, with the folder of the path written.
inline std::string DiskFullText(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                         : slash == 0                   ? std::string_view("/")
                                                        : path.substr(0, slash);
  return fmt::format("the disk holding {} is full", dir);
}

// ErrnoText for a failure on the path: a full disk says so first, and where.
inline std::string ErrnoText(int err, std::string_view path) {
  if (err != ENOSPC && err != EDQUOT) return ErrnoText(err);
  return fmt::format("{} ({})", DiskFullText(path), ErrnoText(err));
}

// PathErr builds "<op> <path>: <text>" with the PathError detail; a full
// disk says so first, and where.
inline Error PathErr(std::string_view op, std::string_view path, int code, std::string_view text) {
  Error e = code == ENOSPC || code == EDQUOT
                ? Error(fmt::format("{} {}: {} ({})", op, path, DiskFullText(path), text))
                : Error(fmt::format("{} {}: {}", op, path, text));
  e.SetDetail(PathError{std::string(op), std::string(path), code});
  return e;
}

inline Error PathErrno(std::string_view op, std::string_view path, int err) {
  return PathErr(op, path, err, ErrnoText(err));
}

// The system code of the first path error along the cause chain, or 0.
inline int PathErrorCode(const Error& err) {
  const PathError* pe = As<PathError>(err);
  return pe != nullptr ? pe->code : 0;
}

// IsNotExist reports a path error whose code says the file is missing.
inline bool IsNotExist(const Error& err) { return PathErrorCode(err) == ENOENT; }

}  // namespace orim::base
