// The validators that the settings catalogue attaches to its entries, and
// the helpers the registry's update uses for the connector list. These are
// the registry module's own; code elsewhere goes through Entry::Check.
//
// A validator is handed only values that passed its entry's type check;
// another kind of value is a programming error, returned as an error that
// is not a value refusal (nothing here throws).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/py.h"
#include "base/strings.h"
#include "json/json.h"
#include "registry/entry.h"

namespace orim::registry {

// fail formats its arguments into a value error.
template <class... Args>
orim::Error fail(fmt::format_string<Args...> f, Args&&... args) {
  return ValueError(fmt::format(f, std::forward<Args>(args)...));
}

// typeOK: whether the value has the shape the base type names.
bool typeOK(std::string_view base, const json::Value& v);
// intOf: the integer of a number that passed the "int" rule; an error for
// any other value.
Result<int64_t> intOf(const json::Value& v);

// The bounds of the range validators.
inline constexpr int64_t kMaxTasksCap = 15;
inline constexpr int64_t kMaxIdleReflectMinutes = 1440;
inline constexpr int64_t kMaxArchiveDoneDays = 365;
inline constexpr int64_t kMaxMediaBudget = 100000;

Result<json::Value> checkCap(const json::Value& v);
Result<json::Value> checkIdleReflect(const json::Value& v);
Result<json::Value> checkArchiveDone(const json::Value& v);
Result<json::Value> checkMediaBudget(const json::Value& v);
Result<json::Value> checkTaskModel(const json::Value& v);
Result<json::Value> checkTZ(const json::Value& v);
Result<json::Value> checkURL(const json::Value& v);
Result<json::Value> checkAbs(const json::Value& v);
Result<json::Value> checkGoogleProject(const json::Value& v);
Result<json::Value> checkProxy(const json::Value& v);
Result<json::Value> checkNoProxy(const json::Value& v);
Result<json::Value> checkStrList(const json::Value& v);
Result<json::Value> checkEnvMap(const json::Value& v);
Result<json::Value> checkServers(const json::Value& v);
Result<json::Value> checkGroupToggles(const json::Value& v);

// choice makes a validator that accepts exactly one of these texts.
ValidatorFunc choice(std::vector<std::string> allowed);

// strMap checks the keys and values of an env ("env": names must be
// variable names) or headers object.
Result<void> strMap(const json::Obj& m, std::string_view kind);

// checkServerMeta checks a connector's meta fields (enabled, template,
// auth); the messages start with the connector's name.
Result<void> checkServerMeta(std::string_view name, const json::Obj& server);
// metaChanged: whether enabled, template, auth or url differ between the
// new connector and the old value (true when the old one is no object).
bool metaChanged(const json::Obj& server, const json::Value& old);

// The sign-in kinds a connector may name in "auth".
const std::vector<std::string>& AuthKinds();

// Pattern checks (each compiled once). The first five match the whole
// text, one final line feed tolerated; the model-id one matches exactly.
bool MatchNight(std::string_view s);
bool MatchEnvName(std::string_view s);
bool MatchServerName(std::string_view s);
bool MatchURL(std::string_view s);
bool MatchGoogleProject(std::string_view s);
bool MatchModelID(std::string_view s);

// TrimSpace trims Unicode white space from both ends.
inline std::string_view TrimSpace(std::string_view s) { return base::TrimUnicodeSpace(s); }

}  // namespace orim::registry
