// The error types of core's operations. Front ends map them by kind to
// their statuses: a value error to 400 (413 for uploads), a permission
// error to 403, the two not-found errors to 404, an OS error to 500 with
// its text as the detail. Each error carries its record as typed detail
// (As<ValueError>(err)) and its kind (Is(err, kErrCoreValue)).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace orim::core {

inline constexpr ErrorKind kErrCoreValue{"core value"};
inline constexpr ErrorKind kErrNotFound{"core not found"};
inline constexpr ErrorKind kErrPermission{"core permission"};
inline constexpr ErrorKind kErrOS{"core os"};
inline constexpr ErrorKind kErrAgentState{"core agent state"};
inline constexpr ErrorKind kErrAgentNotFound{"core agent not found"};

struct ValueError {
  std::string Msg;
};
struct NotFoundError {
  json::Value What;
};
struct PermissionError {
  std::string Msg;
};
// An operating-system failure on a path; its text follows the Python forms
// ("[Errno 2] No such file or directory: '/x'"). Its cause is Err.
struct OSError {
  std::string Path;
  Error Err;
};
struct AgentStateError {
  std::string Msg;
};
struct AgentNotFoundError {
  json::Value Ref;
};

Error MakeValueError(std::string msg);
Error MakeNotFoundError(json::Value what);
Error MakePermissionError(std::string msg);
Error MakeOSError(std::string path, Error err);
Error MakeAgentStateError(std::string msg);
Error MakeAgentNotFoundError(json::Value ref);

// A value in its plain printed form: a text as it is, a number as written,
// anything else its compact JSON.
std::string PlainText(const json::Value& v);
// The text of an OSError.
std::string OSErrorText(const std::string& path, const Error& err);

}  // namespace orim::core
