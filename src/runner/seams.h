// What the runner takes from the maker-account module: its limit record
// and pinned origins, and the interfaces the wiring fills with the sign-in
// manager (tests fill them with fakes).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "kelmoauth/limits.h"
#include "kelmoauth/origins.h"

namespace orim::runner {

using Time = kelmoauth::Time;

// Why hosted work is refused: the account module's limit record.
// "overload" and "unreachable" hold single tasks; every other kind pauses
// all starts.
using Limit = kelmoauth::Limit;

// The account-limit probe.
class LimitSource {
 public:
  virtual ~LimitSource() = default;
  virtual void DropWallet() = 0;
  // None when no limit holds.
  virtual Result<std::optional<Limit>> ProbeLimit(const base::Context& ctx) = 0;
};

// Short-lived tokens of the maker's account.
class KelmoTokens {
 public:
  virtual ~KelmoTokens() = default;
  virtual Result<std::string> APIToken(const base::Context& ctx) = 0;
  virtual Result<std::string> LLMToken(const base::Context& ctx) = 0;
  virtual Result<std::string> MCPToken(const base::Context& ctx) = 0;
};

// The API origin of the maker's service as the build pins it (the LLM
// gateway's address), with the overrides the build allows read through the
// lookup.
inline std::string PinnedAPIOrigin(const base::LookupEnv& lookup = nullptr) {
  return kelmoauth::Pinned(lookup).API;
}

}  // namespace orim::runner
