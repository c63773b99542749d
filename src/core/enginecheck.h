// What is known about the installed agent engine and its sign-in, kept for
// a minute so that a polled status page does not start the engine on every
// request, and the engine check: one real call of the engine to prove that
// it is installed and signed in.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "kelmoauth/client.h"
#include "runner/runner.h"

namespace orim::core {

// The engine info object: "subscription", "expires_at", "expires_in_days",
// "refreshable" (always null), "auth", "base_url", "signin_needed", "bin",
// "found", "version".
class EngineLogin {
 public:
  // How long an entry is served, and the engine's --version run's limit.
  std::chrono::duration<double> MaxAge{60};
  std::chrono::duration<double> VersionTimeout{15};

  // The cached info while it is younger than MaxAge by `now`, else a fresh
  // one (cached). The lock is held through the version run, so concurrent
  // callers wait for one run. An auth or environment error is returned and
  // nothing is cached. Without a runner: the info of an engine that is not
  // there (not cached).
  Result<json::Obj> Get(const base::Context& ctx, const runner::Runner* r, kelmoauth::Time now);
  // Drops the entry.
  void Forget();

 private:
  std::mutex mu_;
  std::optional<std::pair<kelmoauth::Time, json::Obj>> cache_;
};

// The check's results.
inline constexpr std::string_view kCheckOK = "ok";
inline constexpr std::string_view kCheckAuthFailed = "auth_failed";
inline constexpr std::string_view kCheckTimeout = "timeout";
inline constexpr std::string_view kCheckError = "error";
inline constexpr std::string_view kCheckNotFound = "not_found";

inline constexpr const char* kCheckTimeoutDetail = "Orim did not answer in time (check the network)";
inline constexpr const char* kCheckRefusedDetail =
    "Orim did not accept this agent's sign-in: check your Orim account's plan and credit, or sign in with your "
    "Orim account again.";

// ClaudeCheck drops the cached info, builds a fresh one and runs the engine
// once ("Reply with the word ok.", one turn, JSON output) under `timeout`.
// Every engine-side failure is a result object ("bin", "found", "version",
// "auth", "result", "detail"); only failures outside the engine call
// (settings, store, files) are errors. No key of the check environment and
// no credential reaches "detail".
Result<json::Obj> ClaudeCheck(const base::Context& ctx, runner::Runner* r, EngineLogin& login, kelmoauth::Time now,
                              std::chrono::duration<double> timeout = std::chrono::seconds(45));

// The path when it names an existing folder, else "".
std::string dirOrEmpty(const std::string& path);
// The text with the non-empty values of ANTHROPIC_API_KEY,
// ANTHROPIC_AUTH_TOKEN and CLAUDE_CODE_OAUTH_TOKEN of env, in that order,
// replaced everywhere by "[redacted]".
std::string redactKeys(std::string text, const std::map<std::string, std::string>& env);
// The last line of the trimmed text that, trimmed, is a JSON object.
std::optional<json::Obj> lastJSON(std::string_view text);
// Whether the text reads as a refused sign-in.
bool refusedSignIn(std::string_view text);

}  // namespace orim::core
