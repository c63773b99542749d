/*
 * Builds core's errors, each with a kind, a printable text and a typed record that callers can
 * read back. The text is made first and the argument is moved into the record last, since a
 * moved-from value could no longer be printed.
 */
#include "core/errors.h"

#include <cerrno>

#include "base/py.h"
#include "base/syserr.h"

namespace orim::core {

Error MakeValueError(std::string msg) {
  Error e(kErrCoreValue, msg);
  e.SetDetail(ValueError{std::move(msg)});
  return e;
}

Error MakeNotFoundError(json::Value what) {
  Error e(kErrNotFound, PlainText(what));
  e.SetDetail(NotFoundError{std::move(what)});
  return e;
}

Error MakePermissionError(std::string msg) {
  Error e(kErrPermission, msg);
  e.SetDetail(PermissionError{std::move(msg)});
  return e;
}

Error MakeOSError(std::string path, Error err) {
  std::string text = OSErrorText(path, err);
  // err is copied here as the cause and moved only into the record below, so both hold the
  // failure.
  Error e(kErrOS, std::move(text), err);
  e.SetDetail(OSError{std::move(path), std::move(err)});
  return e;
}

Error MakeAgentStateError(std::string msg) {
  Error e(kErrAgentState, msg);
  e.SetDetail(AgentStateError{std::move(msg)});
  return e;
}

Error MakeAgentNotFoundError(json::Value ref) {
  Error e(kErrAgentNotFound, PlainText(ref));
  e.SetDetail(AgentNotFoundError{std::move(ref)});
  return e;
}

std::string PlainText(const json::Value& v) {
  if (v.IsString()) return std::string(v.Str());
  if (v.IsNull()) return "<nil>";
  auto text = json::Marshal(v);
  return text ? *text : std::string();
}

std::string OSErrorText(const std::string& path, const Error& err) {
  const int code = base::PathErrorCode(err);
  if (code == ENOENT) return "[Errno 2] No such file or directory: " + base::PyReprRawDouble(path);
  // EPERM is reported as number 13 too, so both refusals read the same.
  if (code == EACCES || code == EPERM) return "[Errno 13] Permission denied: " + base::PyReprRawDouble(path);
  if (const base::PathError* pe = As<base::PathError>(err)) {
    // The inner error of "<op> <path>: <inner>".
    std::string inner = base::ErrnoText(pe->code);
    // Only the first error in the chain that carries a PathError is examined. For op "open" and
    // path "/x", the text "open /x: disk full" leaves "disk full"; without that prefix the errno
    // text stays.
    for (const Error* e = &err; e != nullptr; e = e->Cause()) {
      if (e->Detail<base::PathError>() == nullptr) continue;
      const std::string prefix = pe->op + " " + pe->path + ": ";
      if (e->What().starts_with(prefix)) inner = e->What().substr(prefix.size());
      break;
    }
    return inner + ": " + base::PyReprRawDouble(path);
  }
  return err.What();
}

}  // namespace orim::core
