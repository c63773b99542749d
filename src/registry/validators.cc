/*
 * Checks the value of one setting at a time and returns the value to carry on with: the one given,
 * a trimmed copy or, for Google services, a list rebuilt in a fixed order. A refusal comes back as
 * an error that says what is wrong. Registry::prepare in update.cc runs an entry's check first;
 * for the server map it then calls MatchServerName, metaChanged and checkServerMeta, because those
 * rules depend on what was stored before. Nothing here reads the store, and the only state kept is
 * patterns and lists built on first use.
 */
#include "registry/validators.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <date/tz.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "netproxy/netproxy.h"
#include "registry/registry.h"
#include "registry/texts.h"

namespace orim::registry {

namespace {

// The pattern is allocated once per call and never freed, so the reference stays valid until the
// process ends. Calling this without a static to hold the result would build and leak a new
// pattern each time.
const RE2& Compiled(const char* pattern) {
  // Every caller keeps its own static; the patterns never fail to compile.
  auto* re = new RE2(pattern);
  if (!re->ok()) throw std::logic_error(std::string("bad settings pattern: ") + pattern);
  return *re;
}

// FullMatch anchors at both ends, which is why the patterns below carry no ^ or $.
bool Full(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// A whole-text match that also tolerates one line feed at the very end.
bool FullOrFinalLF(std::string_view s, const RE2& re) {
  if (Full(s, re)) return true;
  // Just one line feed is taken off: "A\n" is tried as "A", while "A\n\n" is tried as "A\n" and
  // fails unless the pattern itself allows a line feed.
  return s.ends_with('\n') && Full(s.substr(0, s.size() - 1), re);
}

// A validator handed a value of another kind than its entry's type is a
// programming error; it is returned as an error (not a refusal of the
// value), so it fails the call instead of reaching a thread's top.
Result<const json::Obj*> ObjOf(const json::Value& v, const char* who) {
  // The pointer returned here, like the one from StrOf, points into v and must not outlive it.
  const json::Obj* o = v.IfObj();
  if (o == nullptr) return Errorf("{}: not an object", who);
  return o;
}

Result<const std::string*> StrOf(const json::Value& v, const char* who) {
  const std::string* s = v.IfString();
  if (s == nullptr) return Errorf("{}: not a string", who);
  return s;
}

// Members in ascending byte order of their keys.
std::vector<const json::Member*> Sorted(const json::Obj& o) {
  std::vector<const json::Member*> out;
  out.reserve(o.size());
  for (const auto& m : o) out.push_back(&m);
  // Walking members in key order makes the first fault reported independent of the order in which
  // the client sent them.
  std::stable_sort(out.begin(), out.end(),
                   [](const json::Member* a, const json::Member* b) { return a->Key < b->Key; });
  return out;
}

bool IsStringList(const json::Value& v) {
  const json::List* l = v.IfList();
  if (l == nullptr) return false;
  // An empty list passes, since all_of is true when there is nothing to test.
  return std::all_of(l->begin(), l->end(), [](const json::Value& e) { return e.IsString(); });
}

// Both ends are allowed, so 0 is a valid setting for each caller. The value is returned as it
// came, not rebuilt from n.
Result<json::Value> InRange(const json::Value& v, int64_t hi, std::string_view what) {
  const int64_t n = TRY(intOf(v));
  if (n < 0 || n > hi) return fail("must be 0-{} {}", hi, what);
  return v;
}

constexpr std::string_view kEconomyModel = "kelmo-1.2-economy";

}  // namespace

// A base name not listed here matches no value, so a new entry type has to be added here as well.
bool typeOK(std::string_view base, const json::Value& v) {
  if (base == "bool") return v.IsBool();
  if (base == "int") return IsInt(v);
  if (base == "str") return v.IsString();
  if (base == "list") return v.IsList();
  if (base == "dict") return v.IsObj();
  return false;
}

Result<int64_t> intOf(const json::Value& v) {
  // This test has to come first: IfNumber is dereferenced below without a null check.
  if (!IsInt(v)) return Errorf("intOf: not an int");
  const std::string& t = v.IfNumber()->Text;
  int64_t out = 0;
  std::from_chars(t.data(), t.data() + t.size(), out);
  return out;
}

// Each time is checked by itself and the two are not compared, so a span over midnight such as
// 22:00-06:00 passes, while 24:00-06:00 fails on its hour.
bool MatchNight(std::string_view s) {
  static const RE2& re =
      Compiled("(?:[01][0-9]|2[0-3]):[0-5][0-9]-(?:[01][0-9]|2[0-3]):[0-5][0-9]");
  return FullOrFinalLF(s, re);
}

bool MatchEnvName(std::string_view s) {
  static const RE2& re = Compiled("[A-Za-z_][A-Za-z0-9_]*");
  return FullOrFinalLF(s, re);
}

// Registry::prepare applies this only to names that are not stored yet, so a server already saved
// under another form of name can still be edited.
bool MatchServerName(std::string_view s) {
  static const RE2& re = Compiled("[A-Za-z0-9_-]{1,64}");
  return FullOrFinalLF(s, re);
}

// Checks only the scheme, in lower case, and that at least one character and no whitespace follows
// it. Host, port and path are not parsed.
bool MatchURL(std::string_view s) {
  static const RE2& re =
      Compiled("(?:http|https|socks5|socks5h)://[^\\t\\n\\v\\f\\r \\x{1c}-\\x{1f}\\x{85}\\p{Zs}]+");
  return FullOrFinalLF(s, re);
}

// The empty first alternative lets an unset project through. An ID has 6 to 30 characters: one
// letter, 4 to 28 in the middle and a last letter or digit, so it can't end in a hyphen;
// orim-agent is 1 + 8 + 1.
bool MatchGoogleProject(std::string_view s) {
  static const RE2& re = Compiled("|[a-z][a-z0-9-]{4,28}[a-z0-9]|[0-9]{6,20}");
  return FullOrFinalLF(s, re);
}

// Allows 1 to 128 characters. Unlike the matchers above it takes no final line feed;
// checkTaskModel trims the text before asking.
bool MatchModelID(std::string_view s) {
  static const RE2& re = Compiled("[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}");
  return Full(s, re);
}

Result<json::Value> checkCap(const json::Value& v) {
  const int64_t n = TRY(intOf(v));
  // The lower bound is 1, not 0, so InRange doesn't fit here.
  if (n < 1 || n > kMaxTasksCap) return fail("max_tasks must be 1-{}", kMaxTasksCap);
  return v;
}

Result<json::Value> checkIdleReflect(const json::Value& v) {
  return InRange(v, kMaxIdleReflectMinutes, "minutes");
}

Result<json::Value> checkArchiveDone(const json::Value& v) {
  return InRange(v, kMaxArchiveDoneDays, "days");
}

Result<json::Value> checkMediaBudget(const json::Value& v) {
  return InRange(v, kMaxMediaBudget, "credits");
}

Result<json::Value> CheckNight(const json::Value& v) {
  if (!MatchNight(*TRY(StrOf(v, "CheckNight")))) {
    return fail("night must be HH:MM-HH:MM (00:00-23:59)");
  }
  return v;
}

Result<json::Value> checkTaskModel(const json::Value& v) {
  const std::string_view s = TrimSpace(*TRY(StrOf(v, "checkTaskModel")));
  // This has to precede the pattern test, because the economy name is itself a well-formed model
  // ID and would be accepted there. Case is ignored, so KELMO-1.2-ECONOMY is refused too.
  if (base::EqualFold(s, kEconomyModel)) {
    return fail("deferred jobs use orim-agent background; choose a synchronous task model here");
  }
  if (s.empty() || MatchModelID(s)) return json::Value(std::string(s));
  return fail("background task model must be a model id, or empty to inherit");
}

Result<json::Value> checkTZ(const json::Value& v) {
  const std::string& s = *TRY(StrOf(v, "checkTZ"));
  // Names that read like a path, and "Local", are turned down before the time zone library is
  // asked at all.
  bool ok = !s.empty() && s != "Local" && !s.starts_with('/') &&
            s.find("..") == std::string::npos;
  if (ok) ok = ZoneNamed(s) != nullptr;
  if (!ok) return fail("unknown timezone {}", base::PyReprMessage(s));
  return v;
}

// Turns the exception that locate_zone throws for an unknown name into a null pointer, so callers
// need no try block. The zone belongs to the library's database and must not be deleted.
const date::time_zone* ZoneNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Result<json::Value> checkURL(const json::Value& v) {
  const std::string& s = *TRY(StrOf(v, "checkURL"));
  if (s.empty() || MatchURL(s)) return v;
  return fail("must be an http(s):// or socks5:// URL");
}

Result<json::Value> checkAbs(const json::Value& v) {
  const std::string& s = *TRY(StrOf(v, "checkAbs"));
  // Only the first character is looked at: "~/x" is refused, and whether the path exists is not
  // checked.
  if (s.empty() || s.starts_with('/')) return v;
  return fail("must be an absolute path");
}

Result<json::Value> CheckGoogleClientID(const json::Value& v) {
  const std::string_view s = TrimSpace(*TRY(StrOf(v, "CheckGoogleClientID")));
  if (s.empty() || s.ends_with(kGoogleClientIDSuffix)) return json::Value(std::string(s));
  return ValueError(GoogleClientIDMessage());
}

Result<json::Value> checkGoogleProject(const json::Value& v) {
  const std::string_view s = TrimSpace(*TRY(StrOf(v, "checkGoogleProject")));
  // Text of spaces only is trimmed to empty and passes through the pattern's empty alternative,
  // which clears the setting.
  if (MatchGoogleProject(s)) return json::Value(std::string(s));
  return fail("a Google Cloud project ID (like orim-agent) or number");
}

Result<json::Value> checkProxy(const json::Value& v) {
  const std::string_view s = TrimSpace(*TRY(StrOf(v, "checkProxy")));
  if (auto ok = netproxy::Validate(s); !ok) return ValueError(ok.error().What());
  return json::Value(std::string(s));
}

Result<json::Value> checkNoProxy(const json::Value& v) {
  const std::string& s = *TRY(StrOf(v, "checkNoProxy"));
  // The text is validated as typed and trimmed only for the result, whereas checkProxy trims
  // first.
  if (auto ok = netproxy::ValidateNoProxy(s); !ok) return ValueError(ok.error().What());
  return json::Value(std::string(TrimSpace(s)));
}

// The order matters: CheckGoogleServices returns its result in it, so moving a name changes the
// lists that are stored.
const std::vector<std::string>& GoogleServices() {
  static const std::vector<std::string> services = {
      "gmail", "calendar", "drive",    "docs",      "sheets",        "slides",
      "tasks", "meet",     "contacts", "analytics", "search_console",
  };
  return services;
}

// The returned function owns its copy of the list, so the caller's may go away. The comparison is
// exact, including case, and empty text passes only if it is listed.
ValidatorFunc choice(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](const json::Value& v) -> Result<json::Value> {
    const std::string& s = *TRY(StrOf(v, "choice"));
    if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return v;
    return fail("must be one of {}", base::Join(allowed, ", "));
  };
}

Result<json::Value> checkStrList(const json::Value& v) {
  if (!IsStringList(v)) return fail("must be a list of strings");
  return v;
}

// Marks each known name in seen and then reads the marks back in catalogue order, which drops
// duplicates: ["drive", "gmail", "drive"] becomes ["gmail", "drive"]. Unknown names are collected
// first, so one refusal names them all.
Result<json::Value> CheckGoogleServices(const json::Value& v) {
  TRY(checkStrList(v));
  const auto& known = GoogleServices();
  std::vector<std::string> unknown;
  std::vector<bool> seen(known.size(), false);
  for (const auto& e : *v.IfList()) {
    const std::string& name = *e.IfString();
    auto it = std::find(known.begin(), known.end(), name);
    if (it == known.end()) {
      unknown.push_back(name);
    } else {
      seen[static_cast<size_t>(it - known.begin())] = true;
    }
  }
  if (!unknown.empty()) return fail("unknown Google services: {}", base::Join(unknown, ", "));
  json::List out;
  for (size_t i = 0; i < known.size(); ++i) {
    if (seen[i]) out.emplace_back(known[i]);
  }
  return json::Value(std::move(out));
}

// Only the kind "env" has its names checked; header names are taken as they are.
Result<void> strMap(const json::Obj& m, std::string_view kind) {
  for (const json::Member* mem : Sorted(m)) {
    if (kind == "env" && !MatchEnvName(mem->Key)) {
      return fail("bad variable name {}", base::PyReprMessage(mem->Key));
    }
    const json::Value& val = mem->Val;
    // Null and objects must pass: Registry::prepare reads such a leaf as "keep the stored secret".
    // Refusing them would break sending a masked view back.
    if (!val.IsString() && !val.IsNull() && !val.IsObj()) {
      return fail("{} must be a string", mem->Key);
    }
  }
  return Ok();
}

Result<json::Value> checkEnvMap(const json::Value& v) {
  TRY(strMap(*TRY(ObjOf(v, "checkEnvMap")), "env"));
  return v;
}

// Covers the shape that every server must have, on each change of the map. Server names and the
// enabled, template and auth fields are left to Registry::prepare, which checks them only where
// they are new or altered.
Result<json::Value> checkServers(const json::Value& v) {
  for (const json::Member* mem : Sorted(*TRY(ObjOf(v, "checkServers")))) {
    const std::string& name = mem->Key;
    const json::Obj* server = mem->Val.IfObj();
    if (server == nullptr) return fail("{}: must be an object", name);
    const json::Value* command = server->Get("command");
    const json::Value* url = server->Get("url");
    if (!(command != nullptr && command->IsString()) && !(url != nullptr && url->IsString())) {
      return fail("{}: needs a command or a url", name);
    }
    // A missing args is fine, but one present as null is refused, as is a null env or headers
    // below.
    if (const json::Value* args = server->Get("args"); args != nullptr && !IsStringList(*args)) {
      return fail("{}.args: must be a list of strings", name);
    }
    for (const char* field : {"env", "headers"}) {
      const json::Value* f = server->Get(field);
      if (f == nullptr) continue;
      if (!f->IsObj()) return fail("{}.{}: must be an object", name, field);
      if (auto ok = strMap(*f->IfObj(), field); !ok) {
        // The inner message is prefixed with its place, giving for example "mail.headers: X-Key
        // must be a string".
        return fail("{}.{}: {}", name, field, ok.error().What());
      }
    }
  }
  return v;
}

Result<json::Value> checkGroupToggles(const json::Value& v) {
  for (const json::Member* mem : Sorted(*TRY(ObjOf(v, "checkGroupToggles")))) {
    // JSON object keys are text, so the number is parsed only to test it; the key stays as
    // written.
    if (!base::ParseInt(mem->Key)) return fail("{}: not a chat id", mem->Key);
    if (!mem->Val.IsBool()) return fail("{}: must be true or false", mem->Key);
  }
  return v;
}

const std::vector<std::string>& AuthKinds() {
  static const std::vector<std::string> kinds = {"oauth"};
  return kinds;
}

Result<void> checkServerMeta(std::string_view name, const json::Obj& server) {
  if (const json::Value* enabled = server.Get("enabled"); enabled != nullptr && !enabled->IsBool()) {
    return fail("{}.enabled: must be true or false", name);
  }
  if (const json::Value* tmpl = server.Get("template"); tmpl != nullptr) {
    const json::Obj* t = tmpl->IfObj();
    // Exactly two members are allowed, so a template with an extra field is refused even when id
    // and version are right.
    bool ok = t != nullptr && t->size() == 2;
    if (ok) {
      const json::Value* id = t->Get("id");
      const json::Value* version = t->Get("version");
      ok = id != nullptr && id->IsString() && !id->IfString()->empty() && version != nullptr &&
           IsInt(*version);
    }
    // The doubled braces are format escapes and print as single ones.
    if (!ok) return fail("{}.template: must be {{id: string, version: integer}}", name);
  }
  const json::Value* auth = server.Get("auth");
  if (auth != nullptr) {
    const auto& kinds = AuthKinds();
    if (!auth->IsString() ||
        std::find(kinds.begin(), kinds.end(), *auth->IfString()) == kinds.end()) {
      return fail("{}.auth: must be one of {}", name, base::Join(kinds, ", "));
    }
  }
  // Str() is called only after the block above has made sure that auth is a listed string.
  if (auth != nullptr && auth->Str() == "oauth") {
    const json::Value* url = server.Get("url");
    if (url == nullptr || !url->IsString()) {
      return fail("{}.auth: oauth needs a url (a remote server)", name);
    }
  }
  return Ok();
}

// Decides whether Registry::prepare runs checkServerMeta. An edit to env alone gives false, so a
// stored server isn't held to those rules again for an unrelated change. A new server arrives with
// a null old value and gives true.
bool metaChanged(const json::Obj& server, const json::Value& old) {
  const json::Obj* prev = old.IfObj();
  if (prev == nullptr) return true;
  static const json::Value kNull;
  // url is compared too because the oauth rule depends on it: removing the url of an oauth server
  // has to trigger the check. A missing field counts as equal to null.
  for (const char* field : {"enabled", "template", "auth", "url"}) {
    const json::Value* a = server.Get(field);
    const json::Value* b = prev->Get(field);
    if (!DeepEqual(a != nullptr ? *a : kNull, b != nullptr ? *b : kNull)) return true;
  }
  return false;
}

}  // namespace orim::registry
