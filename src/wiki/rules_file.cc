// The owner's rules file: the view the rules page shows, validated saves
// through the git path, and the one-time removal of the retired built-in
// nightly rule.
#include "wiki/rules_file.h"

#include <set>

#include "rules/engine.h"
#include "rules/service.h"
#include "wiki/wiki.h"

namespace orim::wiki {

// Turns the workspace's rules file into what the rules page shows and writes changed lists back
// through Wiki::Save. GetRules reads and validates the list and joins it with the owners view and
// the engine's last-fired state; the sha it returns has the form SaveRules expects as its base.
// SaveRules and CleanLegacyRules both build their text with RulesText, so the file has one form
// whoever writes it. Validation and the owners view share the agent lookup that Finder supplies.
const InvalidError* AsInvalid(const Error& err) { return As<InvalidError>(err); }

Result<std::string> RulesText(const json::List& list) {
  json::Obj doc{{"rules", rules::CleanRules(list)}};
  std::string text = TRY(json::PyDumpsIndent(doc, 2, false));
  text += "\n";
  return text;
}

// GetRules passes the file's value in even when it has validation errors, so a value that is not a
// list gives an empty object and entries without a usable agent are skipped.
json::Obj RuleOwners(const json::Value& value, const rules::AgentFinder& lookup) {
  json::Obj out;
  const json::List* l = value.IfList();
  if (l == nullptr) return out;
  std::set<std::string> seen;
  for (const json::Value& e : *l) {
    const json::Obj* o = e.IfObj();
    if (o == nullptr) continue;
    const json::Value& a = o->Val("agent");
    if (!a.IsString() || a.Str().empty()) continue;
    std::string slug(a.Str());
    // Three rules with the agents a, b and a cause two lookups and give two keys.
    if (!seen.insert(slug).second) continue;
    // Without a rule service Finder returns an empty finder; it is not called, and the slug is
    // listed as null.
    std::optional<store::Agent> found = lookup ? lookup(slug) : std::nullopt;
    if (found) {
      out.Add(slug, json::Obj{{"slug", found->Slug}, {"name", found->Name}, {"status", found->Status}});
    } else {
      out.Add(slug, nullptr);
    }
  }
  return out;
}

namespace {

// The agent lookup of the rule service's core port; empty without one.
rules::AgentFinder Finder(const Wiki& w, const base::Context& ctx) {
  if (w.Rules == nullptr || w.Rules->API == nullptr) return {};
  rules::API* api = w.Rules->API;
  // The finder keeps a bare pointer to the API and its own copy of the context, so it must not
  // outlive the rule service's port.
  return [api, ctx](const std::string& slug) -> std::optional<store::Agent> {
    auto a = api->FindAgent(ctx, slug);
    if (!a) return std::nullopt;
    return *a;
  };
}

}  // namespace

std::string Wiki::RulesFile(const base::Context& ctx) const { return setting(ctx, "rules.path"); }

// A missing file is no problem: exists is false, sha stays null and the list is empty. A file that
// cannot be read or parsed still gives a full answer, with the reason as the first error.
json::Obj Wiki::GetRules(const base::Context& ctx) const {
  std::string path = RulesFile(ctx);
  json::Value list = json::List{};
  json::Value sha;
  std::optional<std::string> problem;
  bool exists = IsFile(path);
  if (exists) {
    auto fd = ReadRegular(path);
    if (!fd) {
      problem = fd.error().What();
    } else {
      // Taken before parsing, so a file with broken JSON still reports the sha a save needs to
      // replace it.
      sha = BlobSHA(fd->bytes);
      auto doc = json::ParseJSON(fd->bytes);
      if (!doc) {
        problem = doc.error().What();
      } else if (const json::Obj* o = doc->IfObj()) {
        if (const json::Value* r = o->Get("rules")) {
          list = *r;
        } else {
          problem = "'rules'";
        }
      } else {
        list = std::move(*doc);
      }
    }
    if (problem) {
      list = json::List{};
      problem = "rules.json unreadable: " + *problem;
    }
  }
  rules::AgentFinder find = Finder(*this, ctx);
  json::List errors;
  if (problem) errors.emplace_back(rules::ValidationItem{std::nullopt, nullptr, "rules", *problem}.ToJSON());
  for (const rules::ValidationItem& it : rules::ValidateRules(list, find)) errors.emplace_back(it.ToJSON());
  json::Obj state;
  if (Rules != nullptr) state = Rules->Engine(ctx)->LastFired();
  json::Obj owners = RuleOwners(list, find);
  return json::Obj{{"path", Rel(ctx, path)}, {"exists", exists},   {"sha", sha},      {"rules", list},
                   {"errors", errors},       {"state", state},     {"owners", owners}};
}

Result<SaveResult> Wiki::SaveRules(const base::Context& ctx, const json::Value& list,
                                   const std::optional<std::string>& base) {
  std::vector<rules::ValidationItem> items = rules::ValidateRules(list, Finder(*this, ctx));
  if (!items.empty()) return Error(kErrInvalidRules, "invalid rules").WithDetail(InvalidError{std::move(items)});
  // IfList gives null for anything but a list, so this dereference relies on ValidateRules having
  // reported such a value above.
  std::string text = TRY(RulesText(*list.IfList()));
  // The version check runs only with a base. Passing true without one would demand that the file
  // does not exist yet.
  SaveResult res = TRY(Save(ctx, RulesFile(ctx), text, base, OwnerName(ctx) + " via UI: update rules",
                            base.has_value()));
  // The owner saved what the rules page showed: its checks may run.
  if (Rules != nullptr && res.saved) Rules->Engine(ctx)->ApproveChecks(rules::CleanRules(*list.IfList()));
  return res;
}

// True means the rule was removed by this call; a missing file, broken JSON, no such rule or an
// edited one gives false.
Result<bool> Wiki::CleanLegacyRules(const base::Context& ctx) {
  std::string path = RulesFile(ctx);
  auto fd = ReadRegular(path);
  if (!fd) {
    if (IsNotFound(fd.error())) return false;
    return fd.error();
  }
  auto doc = json::ParseJSON(fd->bytes);
  if (!doc) return false;
  json::List list;
  if (const json::Obj* o = doc->IfObj()) {
    if (const json::List* l = o->Val("rules").IfList()) list = *l;
  }
  rules::LegacyMatch m = rules::LegacyReflect(list, Root(ctx).value_or(""));
  if (m.index < 0) return false;
  if (!m.unchanged) {
    Printf("rules: kept {} in {}: it was edited, so it is yours now", "nightly-reflect", path);
    return false;
  }
  list.erase(list.begin() + m.index);
  std::string text = TRY(RulesText(list));
  // Save refuses a folder that is no git checkout, so the text is written directly there. In a
  // checkout the sha of the bytes read above is the base, so a change brought in by the pull ends
  // in a conflict instead of being overwritten.
  if (!checkRepo(ctx)) {
    TRY(writeFile(ctx, path, text));
  } else {
    (void)TRY(Save(ctx, path, text, BlobSHA(fd->bytes), "Orim AI: remove the retired built-in nightly-reflect rule",
                   true));
  }
  Printf("rules: removed the built-in {} rule from {} (live learning and the idle reflect replace it)",
         "nightly-reflect", path);
  return true;
}

Result<rules::Fired> Wiki::RunRule(const base::Context& ctx, const std::string& id) {
  if (Rules == nullptr) return rules::NoSuchRule();
  return Rules->RunNow(ctx, id);
}

}  // namespace orim::wiki
