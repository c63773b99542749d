/*
 * Checks JSON rules and turns each good one into a Rule record. Validate works through one element
 * and stops at its first problem, which travels as a RuleError detail inside an Error;
 * ValidateRules runs it over a list and unpacks that detail into items that name the element's
 * index. The reads by key on Rule go to the raw object, so a member that Validate never looks at
 * is still there for later readers. Compiled patterns sit in a cache that a rule shares with its
 * copies, under that cache's own lock.
 */
#include "rules/rule.h"

#include <set>

#include "rules/regex.h"

namespace orim::rules {

Error MakeRuleError(std::string field, std::string msg) {
  // Joined before the moves below empty both strings; the detail keeps the two parts separate for
  // AsRuleError.
  std::string text = field + ": " + msg;
  return Error(kErrRule, std::move(text)).WithDetail(RuleError{std::move(field), std::move(msg)});
}

const RuleError* AsRuleError(const Error& err) { return As<RuleError>(err); }

json::Obj ValidationItem::ToJSON() const {
  return json::Obj{{"index", index}, {"id", id}, {"field", field}, {"error", error}};
}

Rule::Rule() : cache_(std::make_shared<Cache>()) {}

bool Rule::flag(std::string_view key) const {
  const json::Value* v = Raw.Get(key);
  return v != nullptr && json::Truthy(*v);
}

// Only a missing member yields def: with {"cooldown": null} the key is present but not numeric, so
// the result is 0.
double Rule::num(std::string_view key, double def) const {
  const json::Value* v = Raw.Get(key);
  if (v == nullptr) return def;
  return json::PyFloatOfNumber(*v).value_or(0);
}

std::optional<json::Value> Rule::get(std::string_view key) const {
  const json::Value* v = Raw.Get(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::string Rule::str(std::string_view key) const {
  const json::Value* v = Raw.Get(key);
  if (v == nullptr || !v->IsString()) return "";
  return std::string(v->Str());
}

Result<std::shared_ptr<const Regex>> Rule::compile(const std::string& pattern) const {
  // Held through the compilation too, so threads asking for the same new pattern compile it once.
  // A failed compilation returns before the insert and is tried again on the next call.
  std::lock_guard lock(cache_->mu);
  if (auto it = cache_->exprs.find(pattern); it != cache_->exprs.end()) return it->second;
  std::shared_ptr<const Regex> re = TRY(CompileRegex(pattern));
  cache_->exprs.emplace(pattern, re);
  return re;
}

// The returned function holds a bare this, so it may be called only while the rule lives.
CompileFunc Rule::Compiler() const {
  return [this](const std::string& p) { return compile(p); };
}

// Only Raw changes. ID, Kind and cron keep their values even when key is the member they came
// from, and nothing is validated again.
std::shared_ptr<Rule> Rule::With(std::string key, json::Value value) const {
  auto r = std::make_shared<Rule>(*this);
  r->Raw = Raw.With(std::move(key), std::move(value));
  return r;
}

namespace {

// An explicit null counts as absent, so {"title": null} passes the type checks in Validate.
bool Present(const json::Obj& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  return v != nullptr && !v->IsNull();
}

struct TypeRow {
  const char* key;
  bool is_str;
};
// Walked in this order, so of several members with a wrong type the earliest row is the one
// reported.
constexpr TypeRow kTypes[] = {
    {"id", true},      {"prompt", true}, {"title", true},  {"cron", true},   {"on", true},
    {"data", true},    {"batch", false}, {"digest", false}, {"enabled", false}, {"check", true},
    {"notify", false}, {"group", true},  {"bridge", true}, {"model", true},
};

}  // namespace

Result<std::shared_ptr<Rule>> Validate(const json::Value& value, const AgentFinder& finder) {
  const json::Obj* o = value.IfObj();
  if (o == nullptr) return MakeRuleError("rule", "must be an object");
  auto r = std::make_shared<Rule>();
  r->Raw = *o;
  auto truthy = [&](std::string_view k) { return r->flag(k); };

  if (Present(*o, "agent")) {
    const json::Value& a = o->Val("agent");
    // An empty string means no agent, just as null does; any other value must be a slug the finder
    // knows.
    if (!(a.IsString() && a.Str().empty())) {
      if (!a.IsString()) return MakeRuleError("agent", "must be a sub-agent slug");
      std::string slug(a.Str());
      // Without a finder no slug can be confirmed, so each one is refused as unknown.
      if (!finder || !finder(slug)) return MakeRuleError("agent", "unknown agent " + base::PyReprExact(slug));
    }
  }
  for (const TypeRow& t : kTypes) {
    if (!Present(*o, t.key)) continue;
    const json::Value& v = o->Val(t.key);
    if (t.is_str && !v.IsString()) return MakeRuleError(t.key, "must be a str");
    if (!t.is_str && !v.IsBool()) return MakeRuleError(t.key, "must be a bool");
  }
  // The type table has already refused an id that is neither null nor a string, so a truthy id is
  // a non-empty string. The Str() read that fills r->ID below depends on this.
  if (!truthy("id")) return MakeRuleError("id", "required");
  if (!truthy("prompt") && !truthy("check")) return MakeRuleError("prompt", "required");
  // Get, unlike Present, also finds an explicit null, so null is refused here and for timeout
  // because it is no number. A cooldown of 0 passes; for timeout both ends are allowed, so 1 and
  // 600 pass and 0.5 does not.
  if (const json::Value* v = o->Get("cooldown")) {
    std::optional<double> d = v->IsNumber() ? v->Double() : std::nullopt;
    if (!d || *d < 0) return MakeRuleError("cooldown", "must be a number of seconds >= 0");
  }
  if (const json::Value* v = o->Get("timeout")) {
    std::optional<double> d = v->IsNumber() ? v->Double() : std::nullopt;
    if (!d || *d < 1 || *d > 600) return MakeRuleError("timeout", "must be a number of seconds between 1 and 600");
  }
  const json::Value& kind = o->Val("kind");
  bool schedule = kind.IsString() && kind.Str() == "schedule";
  if (!schedule && (truthy("check") || truthy("notify"))) {
    return MakeRuleError("check", "check and notify are for schedule rules");
  }
  // The test above leaves check to schedule rules only, so group is bound to them as well.
  if (truthy("group") && !truthy("check")) {
    return MakeRuleError("group", "group is for watcher (check) rules; a task can call send_to_group itself");
  }
  r->ID = std::string(o->Val("id").Str());
  if (schedule) {
    // Wraps the parser's error as one of field "cron", which TRY then returns from Validate. An
    // absent or non-string cron reaches the parser as "".
    Cron c = TRY([&]() -> Result<Cron> {
      auto parsed = ParseCron(r->str("cron"));
      if (!parsed) return MakeRuleError("cron", parsed.error().What());
      return parsed;
    }());
    r->Kind = "schedule";
    r->cron = std::move(c);
    return r;
  }
  if (kind.IsString() && kind.Str() == "event") {
    r->Kind = "event";
    // Reached for event rules only: a schedule rule has returned by now and its match member is
    // not looked at. A falsy match, such as null or {}, has no conditions to check.
    const json::Value& m = o->Val("match");
    if (json::Truthy(m)) {
      const json::Obj* mo = m.IfObj();
      if (mo == nullptr) return MakeRuleError("match", "must be an object");
      CompileFunc compile = r->Compiler();
      for (const json::Member& mem : *mo) {
        // A trial run against an empty text: only a failure of Check counts, and its yes or no is
        // dropped. Patterns it compiles through this function land in the cache of the rule being
        // returned.
        auto held = Check(json::Value(""), true, mem.Val, compile);
        if (!held) return MakeRuleError("match." + mem.Key, held.error().What());
      }
    }
    return r;
  }
  return MakeRuleError("kind", "unknown kind " + json::PyRepr(kind) + " (schedule|event)");
}

// Goes on after a bad element, so one call reports a problem for each of them; an empty result
// means the list passed.
std::vector<ValidationItem> ValidateRules(const json::Value& value, const AgentFinder& finder) {
  std::vector<ValidationItem> items;
  const json::List* l = value.IfList();
  if (l == nullptr) {
    items.push_back(ValidationItem{std::nullopt, json::Value(), "rules", "must be a list"});
    return items;
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < l->size(); ++i) {
    const json::Value& e = (*l)[i];
    // Taken before validation, so that an item about a broken element can still carry its id; it
    // stays null when there is none.
    json::Value id;
    if (const json::Obj* o = e.IfObj()) {
      if (const json::Value* v = o->Get("id")) id = *v;
    }
    auto r = Validate(e, finder);
    if (!r) {
      const RuleError* re = AsRuleError(r.error());
      items.push_back(ValidationItem{static_cast<int64_t>(i), id, re ? re->Field : "rule",
                                     re ? re->Msg : r.error().What()});
      continue;
    }
    // Only elements that passed Validate get here, so a broken rule's id does not count as used.
    // With three rules "a" of which the second is broken, the second gets its own error and the
    // third is the duplicate.
    if (id.IsString()) {
      std::string sid(id.Str());
      if (!seen.insert(sid).second) {
        items.push_back(ValidationItem{static_cast<int64_t>(i), id, "id", "duplicate id " + base::PyReprExact(sid)});
      }
    }
  }
  return items;
}

// Drops members whose key starts with "_": {"id": "a", "_note": "x"} becomes {"id": "a"}. Only the
// top level is filtered, and elements that are no objects are copied as they are, so positions in
// the list do not shift.
json::List CleanRules(const json::List& list) {
  json::List out;
  out.reserve(list.size());
  for (const json::Value& e : list) {
    const json::Obj* o = e.IfObj();
    if (o == nullptr) {
      out.push_back(e);
      continue;
    }
    json::Obj c;
    for (const json::Member& m : *o) {
      if (!m.Key.empty() && m.Key[0] == '_') continue;
      c.Add(m.Key, m.Val);
    }
    out.emplace_back(std::move(c));
  }
  return out;
}

// Trailing slashes go first, so "/w/" and "/w" give the same text; LegacyReflect compares it
// exactly.
std::string LegacyReflectPrompt(std::string_view wiki) {
  while (!wiki.empty() && wiki.back() == '/') wiki.remove_suffix(1);
  std::string w(wiki);
  return "Nightly reflection. Read and follow the reflect skill at " + w +
         "/Agent/Skills/reflect/SKILL.md (vault root: " + w +
         "). Use the day digest below as your record of yesterday's tasks, questions and answers.";
}

// The first element with the id decides, and index stays -1 when there is none. One changed
// character in the prompt makes unchanged false.
LegacyMatch LegacyReflect(const json::List& list, std::string_view wiki) {
  LegacyMatch m;
  for (size_t i = 0; i < list.size(); ++i) {
    const json::Obj* o = list[i].IfObj();
    if (o == nullptr) continue;
    const json::Value& id = o->Val("id");
    if (!id.IsString() || id.Str() != "nightly-reflect") continue;
    m.index = static_cast<int64_t>(i);
    const json::Value& p = o->Val("prompt");
    m.unchanged = p.IsString() && p.Str() == LegacyReflectPrompt(wiki);
    return m;
  }
  return m;
}

}  // namespace orim::rules
