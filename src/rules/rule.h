// Rule objects: what a rule may hold, validation into a Rule record, the
// checks of a whole list, comment keys and the retired nightly rule.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "rules/cond.h"
#include "rules/cron.h"
#include "store/agents.h"

namespace orim::rules {

class Regex;

// A rule problem: Field is the key, "rule", "rules" or "match." + a path.
inline constexpr ErrorKind kErrRule{"rule error"};
struct RuleError {
  std::string Field;
  std::string Msg;
};
Error MakeRuleError(std::string field, std::string msg);
const RuleError* AsRuleError(const Error& err);

// One problem of a rules list.
struct ValidationItem {
  std::optional<int64_t> index;  // none: the list itself
  json::Value id;                // the element's id member as written, or null
  std::string field;
  std::string error;
  json::Obj ToJSON() const;
};

// Looks a sub-agent up by slug; none when there is no such agent.
using AgentFinder = std::function<std::optional<store::Agent>(const std::string& slug)>;

// A validated rule, shared read-only between threads; only the pattern
// cache changes, under its own lock (copies made by With share it).
class Rule {
 public:
  json::Obj Raw;
  std::string ID;
  std::string Kind;          // "schedule" or "event"
  std::optional<Cron> cron;  // schedule rules

  Rule();

  // Python truthiness of a member (false when absent).
  bool flag(std::string_view key) const;
  // The member read as a number; the default when absent, 0 when not numeric.
  double num(std::string_view key, double def) const;
  std::optional<json::Value> get(std::string_view key) const;
  // The member's text, or "" when it is no string.
  std::string str(std::string_view key) const;
  // The compiled pattern, cached per pattern text.
  Result<std::shared_ptr<const Regex>> compile(const std::string& pattern) const;
  CompileFunc Compiler() const;
  // A copy whose raw object has key set to value; shares cron and cache.
  std::shared_ptr<Rule> With(std::string key, json::Value value) const;

 private:
  struct Cache {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const Regex>> exprs;
  };
  std::shared_ptr<Cache> cache_;
};

Result<std::shared_ptr<Rule>> Validate(const json::Value& value, const AgentFinder& finder);
std::vector<ValidationItem> ValidateRules(const json::Value& value, const AgentFinder& finder);
json::List CleanRules(const json::List& list);

// The retired built-in rule's prompt for a workspace.
std::string LegacyReflectPrompt(std::string_view wiki);
struct LegacyMatch {
  int64_t index = -1;
  bool unchanged = false;
};
LegacyMatch LegacyReflect(const json::List& list, std::string_view wiki);

}  // namespace orim::rules
