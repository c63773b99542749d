// The settings routes: the schema of every visible setting in its section,
// one section's values, a change of several values of one section (checked,
// compared with what is stored, re-authenticated when sensitive), the
// removal of one stored secret, and the three engine settings with a typed
// body. Every change goes through updateConfig.
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "api/body.h"
#include "api/middleware.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/settings.h"
#include "registry/catalogue.h"
#include "registry/entry.h"
#include "registry/registry.h"

namespace orim::api {

namespace {

using Big = boost::multiprecision::number<
    boost::multiprecision::cpp_bin_float<256, boost::multiprecision::digit_base_2>,
    boost::multiprecision::et_off>;

// A boolean or a number as an exact value; none for anything else and for
// number text that does not parse.
std::optional<Big> pyNumber(const json::Value& v) {
  // A boolean counts as 1 or 0, so pyEqual finds true equal to 1 and to 1.0, and false equal to 0.
  if (const bool* b = v.IfBool()) return Big(*b ? 1 : 0);
  const json::Number* n = v.IfNumber();
  if (n == nullptr) return std::nullopt;
  const std::string& t = n->Text;
  // Plain JSON number text only: the multiprecision reader takes more
  // (hexadecimal, "inf", white space).
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return std::nullopt;
  }
  // The filter above looks at single characters, so text such as "1-2" still gets here. The
  // constructor throws on it, and the catch turns that into none instead of letting the exception
  // leave the route.
  try {
    // 256 binary digits keep large integers apart that a double would merge: 9007199254740993 and
    // 9007199254740992 stay different here, so a change from one to the other is still seen.
    Big out(t);
    // Two different numbers too large for the type could both become infinity and then compare
    // equal. As none, they equal nothing.
    if (boost::multiprecision::isnan(out) || boost::multiprecision::isinf(out)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The visible entries of a section, in registry order.
std::vector<const registry::Entry*> sectionEntries(std::string_view id) {
  std::vector<const registry::Entry*> out;
  for (const registry::Entry& e : registry::Entries()) {
    // The pointers refer to the registry's own entries; callers only read through them and never
    // free them. Internal entries are dropped here, so the schema, the section answers and the
    // section changes built on this list do not show or accept them.
    if (e.Section == id && !e.Internal) out.push_back(&e);
  }
  return out;
}

std::vector<std::string> keysOf(const std::vector<const registry::Entry*>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const registry::Entry* e : entries) out.push_back(e->Key);
  return out;
}

json::List listOf(const std::vector<std::string>& keys) { return json::List(keys.begin(), keys.end()); }

Result<registry::Registry*> needRegistry(Server& s) {
  // The registry can be absent while the server is already answering. Callers go through this
  // check before they use the pointer, which stays owned elsewhere.
  if (s.Registry == nullptr) return Fail(errDetail(503, "the store is not open"));
  return s.Registry;
}

// One section's answer: {needs_reentry, section, values}.
Result<json::Obj> section(Server& s, const base::Context& ctx, std::string_view id) {
  // The section name is checked before the registry, so an unknown section gets its own error even
  // while the store is not open.
  if (SectionOf(id) == nullptr) return Fail(ErrUnknownSection());
  registry::Registry* r = TRY(needRegistry(s));
  const std::vector<std::string> keys = keysOf(sectionEntries(id));
  json::Obj values;
  // A section without visible entries skips the read and answers with an empty values object.
  if (!keys.empty()) values = TRY(r->Get(ctx, keys));
  const std::set<std::string> mine(keys.begin(), keys.end());
  std::vector<std::string> reentry;
  // NeedsReentry is asked without a section, so its keys are narrowed here to those this section
  // shows.
  for (std::string& k : TRY(r->NeedsReentry(ctx))) {
    if (mine.contains(k)) reentry.push_back(std::move(k));
  }
  return json::Obj{{"needs_reentry", listOf(reentry)},
                   {"section", std::string(id)},
                   {"values", orderedValues(keys, values)}};
}

// Only one of the two members carries a result: configChanges leaves changes empty once there is
// an error, so one bad field stops the whole save.
struct Changes {
  json::Obj changes;
  std::map<std::string, std::string> errors;
};

// The body's keys that would change a stored value, or the field errors.
// A plain value equal to the stored one is no change and is not checked
// again: 4.0 for a stored 4 is the value the setting already has.
Result<Changes> configChanges(Server& s, const base::Context& ctx, std::string_view id, const json::Obj& body) {
  if (SectionOf(id) == nullptr) return Fail(ErrUnknownSection());
  registry::Registry* r = TRY(needRegistry(s));
  std::set<std::string, std::less<>> mine;
  for (const registry::Entry* e : sectionEntries(id)) mine.insert(e->Key);
  Changes out;
  std::vector<std::string> plain;
  // The first pass only sorts the keys: foreign ones become errors, plain ones are gathered so
  // that their stored values come from a single read. It does not stop at the first foreign key,
  // so the answer can name them all.
  for (const json::Member& m : body) {
    if (!mine.contains(m.Key)) {
      out.errors[m.Key] = "not a setting of the " + std::string(id) + " section";
      continue;
    }
    const registry::Entry* e = registry::ByKey(m.Key);
    if (e != nullptr && !e->Secret) plain.push_back(m.Key);
  }
  std::sort(plain.begin(), plain.end());
  // std::unique removes only neighbouring duplicates, which is why the keys are sorted first.
  plain.erase(std::unique(plain.begin(), plain.end()), plain.end());
  json::Obj current;
  if (!plain.empty()) current = TRY(r->Get(ctx, plain));
  json::Obj candidates;
  for (const json::Member& m : body) {
    if (!mine.contains(m.Key)) continue;
    const registry::Entry* e = registry::ByKey(m.Key);
    // A secret is not compared with what is stored: anything but an object counts as a change,
    // even the same secret typed again. Null passes too, and is the value the DELETE route uses
    // for removal.
    if (e != nullptr && e->Secret) {
      // The status object the page showed is sent back unchanged.
      if (!m.Val.IsObj()) candidates.Set(m.Key, m.Val);
      continue;
    }
    json::Value now = TRY(registry::Normalize(current.Val(m.Key)));
    // The comparison is by value but not across kinds: with 4 stored, the number 4.0 is dropped,
    // while the string "4" is kept as a candidate and goes on to validation.
    if (!pyEqual(m.Val, now)) candidates.Set(m.Key, m.Val);
  }
  // Only the candidates are validated, so a stored value sent back unchanged cannot block the save
  // of another field. This runs even after foreign keys were found, so one answer holds both kinds
  // of error.
  for (auto& [k, msg] : TRY(r->Validate(ctx, candidates))) out.errors[k] = std::move(msg);
  if (!out.errors.empty()) return out;
  out.changes = std::move(candidates);
  return out;
}

// Whether the changes need a recent re-authentication.
Result<bool> needsReauth(Server& s, const base::Context& ctx, const json::Obj& changes) {
  registry::Registry* r = TRY(needRegistry(s));
  std::vector<std::string> keys;
  for (const json::Member& m : changes) {
    const registry::Entry* e = registry::ByKey(m.Key);
    // Stored values are read only for sensitive plain settings. Other changes reach NeedsReauth
    // below without their stored value.
    if (e != nullptr && e->Sensitive && !e->Secret) keys.push_back(m.Key);
  }
  std::sort(keys.begin(), keys.end());
  json::Obj current;
  if (!keys.empty()) current = TRY(r->Get(ctx, keys));
  for (const json::Member& m : changes) {
    // Each change is judged with its old and new value, and the first one that needs a fresh
    // sign-in decides for the whole set.
    if (registry::NeedsReauth(m.Key, current.Val(m.Key), m.Val)) return true;
  }
  return false;
}

// The caller must have signed in again lately.
Result<void> requireRecent(Server& s, httpd::Request& r) {
  std::optional<auth::Session> who = principalOf(r);
  // Without a session there is no sign-in to date, so the caller is told to sign in again just as
  // for one that is too old.
  if (!who) return ErrReauthRequired().Err();
  return s.checkRecent(r.Ctx(), *who);
}

// These names must match the field names in engineBody and the members written out in
// engineSettings. A key added here alone would be read, but neither decoded from the body nor
// shown in the answer.
const std::vector<std::string>& engineKeys() {
  static const std::vector<std::string> keys = {"max_tasks", "night", "killed"};
  return keys;
}

// The engine settings as a key-value answer (keys sorted).
Result<json::Value> engineSettings(Server& s, const base::Context& ctx) {
  registry::Registry* r = TRY(needRegistry(s));
  json::Obj v = TRY(r->Values(ctx, engineKeys()));
  return json::Value(json::Obj{{"killed", v.Val("killed")}, {"max_tasks", v.Val("max_tasks")},
                               {"night", v.Val("night")}});
}

json::Obj errorsAnswer(const std::map<std::string, std::string>& errors) {
  json::Obj o;
  // The map iterates in key order, so the errors come out sorted by key, not in the order of the
  // request body.
  for (const auto& [k, v] : errors) o.Add(k, v);
  return o;
}

// The page receives the messages by setting key, for example {"errors": {"x": "not a setting of
// the engine section"}} for an unknown key x sent to the engine section.
Error fieldErrors(const std::map<std::string, std::string>& errors) {
  Error e;
  e.Status = 422;
  e.Body = json::Obj{{"errors", errorsAnswer(errors)}};
  return e;
}

// The night-hours check of the engine body: its message alone.
Result<json::Value> nightCheck(const json::Value& v) {
  auto ok = registry::CheckNight(v);
  if (ok) return v;
  // AsError gives null when the failure is not a registry error; the general text is used then.
  const registry::Error* e = registry::AsError(ok.error());
  return Fail(orim::Error(e != nullptr ? e->Msg : ok.error().What()));
}

const Model& engineBody() {
  static const Model m = [] {
    Field tasks;
    tasks.name = "max_tasks";
    tasks.kind = Kind::kInt;
    // All three fields accept null, and the PATCH handler skips nulls, so a client may send just
    // the setting it wants to change.
    tasks.nullable = true;
    Field night;
    night.name = "night";
    night.kind = Kind::kText;
    night.nullable = true;
    night.check = nightCheck;
    Field killed;
    killed.name = "killed";
    killed.kind = Kind::kBool;
    killed.nullable = true;
    return Model{{tasks, night, killed}};
  }();
  return m;
}

}  // namespace

// ---- shared pieces ----------------------------------------------------------------------------

const std::vector<SettingsSection>& SettingsSections() {
  // The schema lists the sections in this order. Each id must equal the Section of its registry
  // entries, since sectionEntries matches on it exactly; a renamed id would leave its section
  // without fields.
  static const std::vector<SettingsSection> kSections = {
      {"identity", "General", "Who Orim AI works for."},
      {"engine", "Tasks", "How many tasks run, when, and the kill switch."},
      {"kelmo", "Orim account",
       "Orim AI connects only through your Orim account (sign in with it), and voice: transcription, speech and "
       "voice replies."},
      {"guardrails", "Agent & guardrails", "Advisory rules: Orim AI runs as root and can bypass them."},
      {"connectors", "Connectors", "MCP servers the agent can use."},
      {"bridges", "Bridges", "Telegram and Bale bots."},
      {"network", "Network",
       "One proxy for everything Orim AI reaches: Orim, the bridges, connectors, downloads, the agent's runs and "
       "its browser."},
  };
  return kSections;
}

const SettingsSection* SectionOf(std::string_view id) {
  for (const SettingsSection& s : SettingsSections()) {
    // The pointer leads into the static list and stays valid for the life of the process. An
    // unknown id gives null, which callers turn into an error.
    if (s.id == id) return &s;
  }
  return nullptr;
}

bool pyEqual(const json::Value& a, const json::Value& b) {
  if (a.IsBool() || a.IsNumber()) {
    std::optional<Big> x = pyNumber(a);
    // Number text that pyNumber refuses equals nothing, not even the same text. In configChanges
    // such a value therefore counts as a change and is validated instead of being dropped.
    if (!x) return false;
    if (!(b.IsBool() || b.IsNumber())) return false;
    std::optional<Big> y = pyNumber(b);
    return y && *x == *y;
  }
  if (a.IsNull()) return b.IsNull();
  if (const json::List* la = a.IfList()) {
    const json::List* lb = b.IfList();
    if (lb == nullptr || lb->size() != la->size()) return false;
    // Position matters in a list: [1, 2] and [2, 1] differ, while [1, 2] and [1.0, 2.0] are equal.
    for (size_t i = 0; i < la->size(); ++i) {
      if (!pyEqual((*la)[i], (*lb)[i])) return false;
    }
    return true;
  }
  if (const std::string* sa = a.IfString()) {
    const std::string* sb = b.IfString();
    return sb != nullptr && *sa == *sb;
  }
  if (const json::Obj* oa = a.IfObj()) {
    const json::Obj* ob = b.IfObj();
    // With equal sizes, finding every member of one object in the other is enough. The order of
    // the members does not matter.
    if (ob == nullptr || oa->size() != ob->size()) return false;
    for (const json::Member& m : *oa) {
      const json::Value* other = ob->Get(m.Key);
      if (other == nullptr || !pyEqual(m.Val, *other)) return false;
    }
    return true;
  }
  return false;
}

json::Obj orderedValues(const std::vector<std::string>& keys, const json::Obj& values) {
  json::Obj out;
  // The answer follows the order of keys, not that of values, and has a member for each key asked
  // for.
  for (const std::string& k : keys) out.Add(k, values.Val(k));
  return out;
}

// ---- the engine settings ----------------------------------------------------------------------

namespace {

// The three engine settings with a typed body.
class SettingsRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/settings", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  return engineSettings(s_, r.Ctx());
                }));

    s_.Register("PATCH /api/settings", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(engineBody().decode(r));
                  json::Obj changes;
                  for (const std::string& k : engineKeys()) {
                    const json::Value& v = body.Val(k);
                    // Null means "leave as it is": {"max_tasks": null, "night": "x"} changes night
                    // alone. A setting cannot be cleared through this route.
                    if (!v.IsNull()) changes.Add(k, v);
                  }
                  for (const json::Member& m : changes) {
                    const registry::Entry* e = registry::ByKey(m.Key);
                    // One sensitive key is enough to ask for a recent sign-in, and the question
                    // comes before updateConfig so that a refusal leaves nothing written. Unlike
                    // the section route, this one does not compare with the stored value first.
                    if (e != nullptr && e->Sensitive) {
                      TRY(requireRecent(s_, r));
                      break;
                    }
                  }
                  auto ev = s_.updateConfig(r, changes);
                  if (!ev) return Fail(registryErr(ev.error()));
                  // The settings are read again after the update, so the answer shows all three as
                  // they are now, including those the body left out.
                  return engineSettings(s_, r.Ctx());
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> settingsRoutes(Server& s) { return std::make_unique<SettingsRoutes>(s); }

// ---- the settings page ------------------------------------------------------------------------

namespace {

// The settings page's schema, sections and secrets.
class ConfigRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/config/schema", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  registry::Registry* rg = TRY(needRegistry(s_));
                  json::List sections;
                  for (const SettingsSection& sec : SettingsSections()) {
                    json::List fields;
                    for (const registry::Entry* e : sectionEntries(sec.id)) {
                      json::Obj f = registry::MetaOf(*e).ToJSON();
                      // sectionEntries has already left out internal entries, so false is right
                      // for every field listed here.
                      f.Set("internal", false);
                      json::Value def;
                      // A secret's default is not read; its "default" member is still added, with
                      // an empty value, so all fields have the same shape.
                      if (!e->Secret) def = TRY(rg->Default(r.Ctx(), e->Key));
                      f.Add("default", std::move(def));
                      fields.emplace_back(std::move(f));
                    }
                    sections.emplace_back(json::Obj{{"id", std::string(sec.id)},
                                                    {"label", std::string(sec.label)},
                                                    {"help", std::string(sec.help)},
                                                    {"fields", std::move(fields)}});
                  }
                  return json::Value(json::Obj{{"sections", std::move(sections)}});
                }));

    s_.Register("GET /api/config/{section}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  return json::Value(TRY(section(s_, r.Ctx(), r.PathValue("section"))));
                }));

    s_.Register("PATCH /api/config/{section}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const std::string id(r.PathValue("section"));
                  json::Obj body = TRY(decodeDict(r));
                  Changes c = TRY(configChanges(s_, r.Ctx(), id, body));
                  // Field errors are answered before the sign-in check, so nobody is asked to sign
                  // in again for a change that would be refused anyway.
                  if (!c.errors.empty()) return Fail(fieldErrors(c.errors));
                  // The check looks at the real changes only: a sensitive setting sent back with
                  // its stored value is no longer in c.changes and asks for nothing.
                  if (TRY(needsReauth(s_, r.Ctx(), c.changes))) TRY(requireRecent(s_, r));
                  json::List changed;
                  json::Obj scopes;
                  // When every value equals the stored one, such as 4.0 for a stored 4,
                  // updateConfig is not called and the answer carries empty "changed" and
                  // "scopes".
                  if (!c.changes.empty()) {
                    auto ev = s_.updateConfig(r, c.changes);
                    if (!ev) return Fail(registryErr(ev.error()));
                    changed = listOf(ev->Changed);
                    scopes = ev->Scopes;
                  }
                  // The section is read after the update, so the values and the list of secrets to
                  // enter again describe the state the change has left.
                  json::Obj now = TRY(section(s_, r.Ctx(), id));
                  return json::Value(json::Obj{{"changed", std::move(changed)},
                                               {"needs_reentry", now.Val("needs_reentry")},
                                               {"scopes", std::move(scopes)},
                                               {"section", now.Val("section")},
                                               {"values", now.Val("values")}});
                }));

    // The sign-in requirement is part of the registration here, since removing a secret always
    // needs it. The PATCH routes use kSession and decide in the handler, because only some of
    // their changes do.
    s_.Register("DELETE /api/config/secret/{key}", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const std::string key(r.PathValue("key"));
                  const registry::Entry* e = registry::ByKey(key);
                  // Unknown, plain and internal keys get the same 404. Without this test the null
                  // written below would reach settings that are not secrets.
                  if (e == nullptr || !e->Secret || e->Internal) return Fail(errDetail(404, "not a secret setting"));
                  // The registry is obtained before the removal, so its absence is reported while
                  // nothing has changed yet.
                  registry::Registry* rg = TRY(needRegistry(s_));
                  auto ev = s_.updateConfig(r, json::Obj{{key, nullptr}});
                  if (!ev) return Fail(registryErr(ev.error()));
                  // The status is read after the update, so the page can show the secret as the
                  // removal left it without a second request.
                  json::Value status = TRY(rg->Public(r.Ctx(), key));
                  return json::Value(json::Obj{{"changed", listOf(ev->Changed)},
                                               {"scopes", ev->Scopes},
                                               {"status", std::move(status)}});
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> configRoutes(Server& s) { return std::make_unique<ConfigRoutes>(s); }

}  // namespace orim::api
