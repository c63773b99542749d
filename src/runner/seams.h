// What the runner takes from the maker-account module, as interfaces the
// wiring fills with the sign-in manager (tests fill them with fakes).
//
// Limit here is the shape of the account module's limit record: the same
// fields under the same names, so that the wiring can point this alias at
// that type once it is there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace orim::runner {

using Time = std::chrono::system_clock::time_point;

// Why hosted work is refused. "overload" and "unreachable" hold single
// tasks; every other kind pauses all starts.
struct Limit {
  std::string Kind = {};
  Time ResetsAt{};  // zero when none
  Time Since{};
  std::string Billing = {};
  bool CanTopup = false;
  Time RetryAt{};  // zero when none
  std::string Window = {};
  bool Hint = false;
};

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
// gateway's address); the wiring points it at the account module's pinned
// origins. Empty until then.
inline std::function<std::string()>& PinnedAPIOrigin() {
  static std::function<std::string()> f;
  return f;
}

}  // namespace orim::runner
