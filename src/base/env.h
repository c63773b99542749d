// Environment lookups that tell an unset variable apart from an empty one.
// Services take a LookupEnv so that tests can hand in their own table.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace orim::base {

// A lookup returns the value when the variable is set (even to ""), and
// nothing when it is not.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;

// ProcessEnv looks the name up in this process's environment.
inline std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// MapEnv is a lookup over a fixed table (for tests and for an empty
// environment).
inline LookupEnv MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace orim::base
