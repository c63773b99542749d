// The rules file of the workspace: its text form, the refused save's
// error and the owners view. The operations are methods of Wiki.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "rules/rule.h"

namespace orim::wiki {

// A rules list that did not validate; its text is "invalid rules" and its
// detail the list of problems (HTTP 422).
inline constexpr ErrorKind kErrInvalidRules{"invalid rules"};
struct InvalidError {
  std::vector<rules::ValidationItem> Errors;
};
const InvalidError* AsInvalid(const Error& err);

// The file text of a rule list: comment keys dropped, {"rules": [...]}
// indented by 2, UTF-8 as it is, one final line feed.
Result<std::string> RulesText(const json::List& list);
// The owners view: each sub-agent slug named by a rule to {slug, name,
// status}, or null when the lookup finds nothing.
json::Obj RuleOwners(const json::Value& rules, const rules::AgentFinder& lookup);

}  // namespace orim::wiki
