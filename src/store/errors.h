// The store's error kinds. Every store error carries its complete message;
// callers compare kinds with Is() through any wrapping.
#pragma once

#include <string>

#include "base/error.h"

namespace orim::store {

// The database cannot be used: no path, folder or file cannot be created,
// locked by another process, cannot be opened or migrated, newer schema.
inline constexpr ErrorKind kErrUnavailable{"store unavailable"};
// A unique name is taken.
inline constexpr ErrorKind kErrConflict{"store conflict"};
// A bad field name or value.
inline constexpr ErrorKind kErrValue{"store value"};
// The database is held by another process (found through the wrapping
// unavailable error).
inline constexpr ErrorKind kErrInUse{"database in use"};

inline constexpr const char* kInUseText =
    "the database is in use by another orim-agent process (stop the service first)";

inline Error ErrInUse() { return Error(kErrInUse, kInUseText); }

inline Error UnavailableError(std::string msg) { return Error(kErrUnavailable, std::move(msg)); }
// An unavailable error that unwraps to its cause (only when taking the lock
// failed).
inline Error UnavailableError(std::string msg, Error cause) {
  return Error(kErrUnavailable, std::move(msg), std::move(cause));
}
inline Error ConflictError(std::string msg) { return Error(kErrConflict, std::move(msg)); }
inline Error ValueError(std::string msg) { return Error(kErrValue, std::move(msg)); }

}  // namespace orim::store
