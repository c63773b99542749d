// The database commands' shared pieces that tests reach: the wait for a
// stopped service to let go of the database, and the stop hint per system.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "service/service.h"

namespace orim::cli {

// The longest wait for a stopped service to release the database, and how
// often the lock is tried meanwhile.
inline constexpr std::chrono::seconds kUnlockWait{45};
inline constexpr std::chrono::milliseconds kUnlockPoll{200};

// WaitUnlocked tries the database's lock until it is free (then releases
// it at once) or `limit` has passed (then the store's in-use error), or
// the context ends (its error). Any other failure is returned at once.
Result<void> WaitUnlocked(const base::Context& ctx, const std::string& db_path,
                          std::chrono::milliseconds limit);

// The service manager db restore stops and starts: for the
// configuration's system by default; tests put one over a temporary unit
// file here (an empty function restores the default).
using RestoreService = std::function<std::unique_ptr<service::Manager>(const config::Config&)>;
void SetRestoreService(RestoreService f);

// The command that stops the agent on a system ("darwin", "windows", ...).
std::string DBStopHint(std::string_view os);

}  // namespace orim::cli
