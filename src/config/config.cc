/*
 * Builds the agent's Config from a TOML file, environment variables, command-line overrides and
 * built-in defaults. Load reads the first three into separate maps and merges them by key, an
 * override winning over a variable and a variable over the file; what is still unset takes a
 * default, often one derived from the folder layout. Keys is the table of names and kinds that the
 * three readers share. ReadEnvOnly must run last, because its defaults build on folders Load has
 * already set. A refused setting ends the load with an error of kind kErrConfig, made by Refuse.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/py.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "winacl/winacl.h"

extern char** environ;

namespace orim::config {

namespace {

using Value = std::variant<std::string, int64_t, bool, std::vector<std::string>>;
using Values = std::map<std::string, Value>;

constexpr size_t kMaxFile = 16u << 20;

// Shared by the refusals of the old file key and of the two old variables, so each tells the same
// way to move the data over.
const char* const kDatabaseNote =
    "the database is SQLite now (db_path, default <data_dir>/orim-agent.db); to bring over an "
    "existing Postgres database run `orim-agent db import-postgres <url>`";

Error Refuse(std::string msg) { return Error(kErrConfig, std::move(msg)); }

// The pointer leads into the static table of Keys, so it stays valid; null means the key is
// unknown.
const KeyInfo* FindKey(std::string_view key) {
  for (const KeyInfo& k : Keys()) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// A finite decimal number: sign, digits with an optional point, optional
// exponent (no "inf", "nan" or hexadecimal forms).
std::optional<double> ParseDecimal(std::string_view s) {
  std::string_view body = s;
  // The sign is dropped for the form check only; ParseFloat gets the whole text, so "-1.5" stays
  // negative.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (!base::IsPlainDecimal(body)) return std::nullopt;
  auto v = base::ParseFloat(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// A float in the default text form ("8770", "1.5", "1e+06").
std::string DefaultFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  int exp = std::stoi(s.substr(s.find('e') + 1));
  // The exponent of the shortest scientific form picks the notation: 8770 is 8.77e+03, exponent 3,
  // and prints as "8770"; 1000000 has exponent 6 and stays "1e+06"; 0.00001 has exponent -5 and
  // stays "1e-05".
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Declared ahead because TableForm and TextForm call each other for nested values.
std::string TextForm(const toml::node& n);

std::string TableForm(const toml::table& t) {
  std::vector<std::pair<std::string, const toml::node*>> items;
  for (auto&& [k, v] : t) items.emplace_back(std::string(k.str()), &v);
  // Sorted by name, so the text of a table does not hang on its order in the file: b = 1, a = 2
  // gives "map[a:2 b:1]".
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out = "map[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i].first + ":" + TextForm(*items[i].second);
  }
  return out + "]";
}

// The plain text form of a TOML value (strings unquoted).
std::string TextForm(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return DefaultFloat(f->get());
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto a = n.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out.push_back(' ');
      out += TextForm(*a->get(i));
    }
    return out + "]";
  }
  if (auto t = n.as_table()) return TableForm(*t);
  // What is left is a date, a time or both, written by toml++'s own stream operators.
  std::ostringstream os;
  if (auto d = n.as_date()) os << *d;
  else if (auto tm = n.as_time()) os << *tm;
  else if (auto dt = n.as_date_time()) os << *dt;
  return os.str();
}

// The form refusals use after "got": strings are quoted, booleans capitalised and list items
// parted by commas, so [1, true] shows as "[1, True]". Other values, tables included, take the
// form of TextForm.
std::string ReprNode(const toml::node& n) {
  if (auto s = n.as_string()) return base::PyReprSingle(s->get());
  if (auto b = n.as_boolean()) return b->get() ? "True" : "False";
  if (auto a = n.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      out += ReprNode(*a->get(i));
    }
    return out + "]";
  }
  return TextForm(n);
}

Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  auto f = winacl::OpenFile(path, O_RDONLY, 0);
  if (!f) {
    // A missing file is no error but an empty optional, so the agent can start on defaults alone;
    // a file that exists and cannot be read is refused.
    if (base::IsNotExist(f.error())) return std::optional<std::string>();
    return Refuse(fmt::format("{}: {}", path, f.error().What()));
  }
  auto text = f->ReadAll(kMaxFile);
  if (!text) return Refuse(fmt::format("{}: {}", path, text.error().What()));
  return std::optional<std::string>(std::move(*text));
}

// Fills out key by key and stops at the first refusal, so after an error out may hold part of the
// file and must not be used.
Result<void> ReadFileValues(const std::string& path, Values& out, std::string& kelmo_mcp_url) {
  auto text = TRY(ReadConfigFile(path));
  if (!text) return Ok();
  toml::table doc;
  // toml++ reports bad syntax by throwing; the exception is turned into a Result here and goes no
  // further.
  try {
    doc = toml::parse(std::string_view(*text), std::string_view(path));
  } catch (const toml::parse_error& e) {
    return Refuse(fmt::format("{}: invalid TOML: {} (line {}, column {})", path, e.description(),
                              e.source().begin.line, e.source().begin.column));
  }
  // Keys in the order they appear in the file.
  std::vector<std::pair<const toml::key*, const toml::node*>> items;
  for (auto&& [k, v] : doc) items.emplace_back(&k, &v);
  // A toml++ table iterates by key name. Without this sort, a file with two bad keys would be
  // refused for the alphabetically first one, not for the one nearest the top.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  for (const auto& [kp, node] : items) {
    const std::string key(kp->str());
    const toml::node& v = *node;
    if (key == "database_url") {
      return Refuse(fmt::format("{}: database_url is no longer used: {}. Remove it from the file", path,
                                kDatabaseNote));
    }
    // This key is not in Keys, so only the file can set it: there is no variable for it, and an
    // override of that name is refused as unknown.
    if (key == "kelmo_mcp_url") {
      if (!v.is_string()) {
        return Refuse(fmt::format("{}: kelmo_mcp_url must be a string, got {}", path, ReprNode(v)));
      }
      kelmo_mcp_url = v.as_string()->get();
      continue;
    }
    const KeyInfo* info = FindKey(key);
    // An unknown key stops the load, so a misspelt setting is noticed instead of silently leaving
    // the default in force.
    if (info == nullptr) return Refuse(fmt::format("{}: unknown key {}", path, base::PyReprSingle(key)));
    switch (info->kind) {
      case KeyKind::kPort: {
        // The value must be a TOML integer: 8770 passes, while "8770" in quotes and 8770.0 are
        // refused. Unlike in Convert, 0 is refused too.
        auto i = v.as_integer();
        if (i == nullptr || i->get() < 1 || i->get() > 65535) {
          return Refuse(fmt::format("{}: {} must be a port number, got {}", path, key, ReprNode(v)));
        }
        out[key] = static_cast<int64_t>(i->get());
        break;
      }
      case KeyKind::kList: {
        auto a = v.as_array();
        std::vector<std::string> list;
        bool ok = a != nullptr;
        if (ok) {
          for (const toml::node& item : *a) {
            if (!item.is_string()) {
              ok = false;
              break;
            }
            list.push_back(item.as_string()->get());
          }
        }
        if (!ok) return Refuse(fmt::format("{}: {} must be a list of strings", path, key));
        // An empty array is a valid value and replaces the default list, rather than asking for
        // it.
        out[key] = std::move(list);
        break;
      }
      case KeyKind::kBool: {
        auto b = v.as_boolean();
        if (b == nullptr) {
          return Refuse(fmt::format("{}: {} must be true or false, got {}", path, key, ReprNode(v)));
        }
        out[key] = b->get();
        break;
      }
      case KeyKind::kText:
      case KeyKind::kPath: {
        auto s = v.as_string();
        if (s == nullptr) {
          return Refuse(fmt::format("{}: {} must be a string, got {}", path, key, ReprNode(v)));
        }
        // Only path keys are held to the absolute form; a plain text key such as api_host takes
        // any string.
        if (info->kind == KeyKind::kPath && !paths::IsAbs(s->get())) {
          return Refuse(fmt::format("{}: {} must be an absolute path, got {}", path, key, ReprNode(v)));
        }
        out[key] = s->get();
        break;
      }
    }
  }
  return Ok();
}

// Converts the text of a variable or an override by the key's kind; name
// is what messages call it.
Result<Value> Convert(const KeyInfo& k, const std::string& name, const std::string& raw) {
  switch (k.kind) {
    case KeyKind::kPort: {
      // A variable or flag may also give 0: the server then binds a free
      // port and records it (tests and side-by-side servers use that).
      // Anything outside 0-65535 is refused as in the file.
      auto v = base::ParseInt(base::TrimSpace(raw));
      if (!v || *v < 0 || *v > 65535) {
        return Refuse(fmt::format("{} must be a port number, got {}", name, base::PyReprSingle(raw)));
      }
      return Value(*v);
    }
    case KeyKind::kList: {
      std::vector<std::string> list;
      for (const std::string& piece : base::Split(raw, ",")) {
        std::string_view t = base::TrimSpace(piece);
        // Blank pieces are dropped: "a, ,b" gives a and b, and "," gives an empty list, which
        // still counts as set.
        if (!t.empty()) list.emplace_back(t);
      }
      return Value(std::move(list));
    }
    case KeyKind::kBool: {
      auto b = ParseBool(raw);
      if (!b) {
        return Refuse(fmt::format("{} must be true or false (1/0, yes/no, on/off), got {}", name, base::PyReprSingle(raw)));
      }
      return Value(*b);
    }
    case KeyKind::kText:
    case KeyKind::kPath:
      break;
  }
  // Text and paths are passed on untrimmed, unlike the kinds above.
  return Value(raw);
}

Result<void> ReadEnvValues(const base::LookupEnv& lookup, Values& out) {
  for (const KeyInfo& k : Keys()) {
    const std::string name = Env(k.var);
    auto raw = lookup(name);
    // A variable set to nothing counts as unset here, so the file's value stays in force.
    if (!raw || raw->empty()) continue;
    out[k.key] = TRY(Convert(k, name, *raw));
  }
  // The retired variables are refused whenever they are set, even to an empty text. This comes
  // after the loop, so a bad value among the current variables is reported first.
  if (lookup(Env("DB"))) {
    return Refuse(fmt::format("{} is no longer used: set db_path in the config file (or {}); {}", Env("DB"),
                              Env("DB_PATH"), kDatabaseNote));
  }
  if (lookup(Env("DATABASE_URL"))) {
    return Refuse(fmt::format("{} is no longer used: {}", Env("DATABASE_URL"), kDatabaseNote));
  }
  return Ok();
}

Result<void> ReadOverrides(const std::map<std::string, std::string>& overrides, Values& out) {
  for (const auto& [key, raw] : overrides) {
    // An empty override means "not given" and leaves the lower sources in force.
    if (raw.empty()) continue;
    const KeyInfo* k = FindKey(key);
    if (k == nullptr) return Refuse(fmt::format("unknown setting {}", base::PyReprSingle(key)));
    std::string name = "--" + key;
    // Messages name the setting as a flag: api_port becomes "--api-port".
    std::replace(name.begin(), name.end(), '_', '-');
    out[key] = TRY(Convert(*k, name, raw));
  }
  return Ok();
}

// The merged text of a key, when present and not empty.
std::optional<std::string> Text(const Values& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  const std::string* s = std::get_if<std::string>(&it->second);
  // Empty text counts as absent, so the caller's default applies: api_host = "" in the file still
  // gives 127.0.0.1.
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// The value when the key is present and holds a T. Unlike Text it has no rule for empties, so an
// empty list is returned as it is.
template <class T>
std::optional<T> Typed(const Values& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (const T* t = std::get_if<T>(&it->second)) return *t;
  return std::nullopt;
}

// Reads the settings that have neither a file key nor an override. ConfigDir, DataDir and HomeDir
// of c must be set before the call, as the fallbacks are joined from them.
Result<void> ReadEnvOnly(const base::LookupEnv& lookup, bool no_tcp, const paths::Folders& f, Config& c) {
  struct TextSetting {
    const char* var;
    std::string* field;
    std::string fallback;
  };
  // Each row ties a variable to its field and fallback. With no_tcp set, CDP_URL falls back to
  // nothing instead of a loopback address.
  const TextSetting texts[] = {
      {"AGENT_ENV", &c.AgentEnv, paths::Join({c.ConfigDir, "agent.env"})},
      {"MCP_DIR", &c.MCPDir, paths::Join({c.ConfigDir, "mcp.d"})},
      {"CLAUDE_BIN", &c.ClaudeBin, f.ClaudeBin},
      {"AGENT_ENV_OVERLAY", &c.AgentEnvOverlay, ""},
      {"NIGHT", &c.Night, "00:00-08:00"},
      {"TZ", &c.TZ, "Asia/Tehran"},
      {"UI_TOKEN", &c.UIToken, ""},
      {"WIKI", &c.Wiki, ""},
      {"CDP_URL", &c.CDPURL, no_tcp ? "" : "http://127.0.0.1:9222"},
      {"FILES_DIR", &c.FilesDir, ""},
      {"RULES", &c.Rules, ""},
      {"RULES_STATE", &c.RulesState, ""},
  };
  for (const TextSetting& t : texts) {
    // Only an unset variable takes the fallback. One set to nothing makes the field empty, which
    // for CDP_URL stays so, while the four folder and file settings at the end of this function
    // get their derived default.
    auto v = lookup(Env(t.var));
    *t.field = v ? *v : t.fallback;
  }

  c.MaxTasks = 3;
  if (auto v = lookup(Env("MAX_TASKS"))) {
    std::string_view trimmed = base::TrimSpace(*v);
    // A blank value keeps the default of 3; any other text must parse as a whole number.
    if (!trimmed.empty()) {
      auto n = base::ParseInt(trimmed);
      if (!n) {
        return Refuse(fmt::format("{} must be a whole number, got {}", Env("MAX_TASKS"), base::PyReprSingle(trimmed)));
      }
      c.MaxTasks = *n;
    }
  }

  struct Duration {
    const char* var;
    double* field;
    double fallback;
  };
  const Duration durations[] = {
      {"STOP_GRACE", &c.StopGrace, 10},
      {"IDLE_CLOSE", &c.IdleClose, 10},
      {"EXIT_GRACE", &c.ExitGrace, 120},
      {"BG_WAIT", &c.BGWait, 3600},
  };
  // A bad number does not end the loop: its field keeps the fallback, the later ones are still
  // read, and the first error in table order is returned afterwards.
  std::optional<Error> first;
  for (const Duration& d : durations) {
    *d.field = d.fallback;
    auto v = lookup(Env(d.var));
    if (!v) continue;
    std::string_view trimmed = base::TrimSpace(*v);
    if (trimmed.empty()) continue;
    auto n = ParseDecimal(trimmed);
    if (!n) {
      if (!first) first = Refuse(fmt::format("{} must be a number, got {}", Env(d.var), base::PyReprSingle(trimmed)));
      continue;
    }
    *d.field = *n;
  }
  if (first) return *first;

  // These defaults wait until here because they serve both an unset and an empty variable.
  if (c.FilesDir.empty()) c.FilesDir = paths::FilesDir(c.DataDir);
  if (c.AgentEnvOverlay.empty()) c.AgentEnvOverlay = paths::Join({c.HomeDir, ".config", "orim-agent", "env"});
  if (c.Wiki.empty()) c.Wiki = paths::Join({c.HomeDir, "wiki"});
  if (c.RulesState.empty()) c.RulesState = paths::Join({c.DataDir, "rules-state.json"});
  return Ok();
}

}  // namespace

// Built once and never changed, so references and pointers into it stay good. The row order is the
// order in which variables are read, and so decides which of several bad ones is reported. A new
// row makes a key known to the file, the variables and the overrides, but Load must also copy it
// into a Config field.
const std::vector<KeyInfo>& Keys() {
  static const std::vector<KeyInfo> keys = {
      {"data_dir", "DATA_DIR", KeyKind::kPath},
      {"api_host", "API_HOST", KeyKind::kText},
      {"api_port", "API_PORT", KeyKind::kPort},
      {"mcp_port", "MCP_PORT", KeyKind::kPort},
      {"key_file", "KEY_FILE", KeyKind::kPath},
      {"home_dir", "HOME_DIR", KeyKind::kPath},
      {"tasks_root", "TASKS_ROOT", KeyKind::kPath},
      {"ui_dir", "UI_DIR", KeyKind::kPath},
      {"allowed_hosts", "ALLOWED_HOSTS", KeyKind::kList},
      {"trusted_proxy", "TRUSTED_PROXY", KeyKind::kText},
      {"db_path", "DB_PATH", KeyKind::kPath},
      {"safe_mode", "SAFE_MODE", KeyKind::kBool},
  };
  return keys;
}

std::optional<bool> ParseBool(std::string_view s) {
  // Case and outer spaces do not matter: " Yes " is true. Any other text, the empty one included,
  // gives no value, and the caller decides what that means.
  std::string v = base::ToLowerASCII(base::TrimSpace(s));
  if (v == "1" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

// Env("TZ") gives "ORIM_AGENT_TZ". LegacyLookup and LegacyCopies spell the same prefix out
// themselves, so a change here has to be made there too.
std::string Env(std::string_view name) { return "ORIM_AGENT_" + std::string(name); }

base::LookupEnv LegacyLookup(base::LookupEnv lookup) {
  if (!lookup) lookup = base::ProcessEnv;
  return [lookup = std::move(lookup)](const std::string& name) -> std::optional<std::string> {
    // The current name wins whenever it is set, even to an empty text. Only when it is unset does
    // ORIM_AGENT_TZ fall back to KELMO_AGENT_TZ; names without the prefix have no second try.
    if (auto v = lookup(name)) return v;
    constexpr std::string_view kPrefix = "ORIM_AGENT_";
    if (name.starts_with(kPrefix)) return lookup("KELMO_AGENT_" + name.substr(kPrefix.size()));
    return std::nullopt;
  };
}

// Works out which old-style variables need a copy under the current name, without touching the
// environment itself; CopyLegacyEnv applies the result.
std::vector<std::pair<std::string, std::string>> LegacyCopies(const std::vector<std::string>& env) {
  constexpr std::string_view kOld = "KELMO_AGENT_";
  std::map<std::string, std::string> present;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so a value may hold more of them. Of entries with the same name the
    // first one counts, as emplace does not overwrite.
    present.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : present) {
    if (name.size() < kOld.size() || !name.starts_with(kOld)) continue;
    std::string current = "ORIM_AGENT_" + name.substr(kOld.size());
    if (present.contains(current)) continue;
    out.emplace_back(current, value);
  }
  return out;
}

void CopyLegacyEnv() {
  std::vector<std::string> env;
  // Copied into strings first, because setenv may move the environ array while it is being walked.
  // setenv is not thread-safe, so this belongs before other threads start.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : LegacyCopies(env)) ::setenv(name.c_str(), value.c_str(), 0);
}

// Needs the real port: a Config loaded with mcp_port 0 gives a URL with port 0 until the bound
// port is stored in it.
std::string MCPURL(const Config& c) { return fmt::format("http://127.0.0.1:{}/mcp", c.MCPPort); }

std::string FilesFolder(const Config& c) {
  // Covers a Config whose FilesDir has not been filled in; without a DataDir either, the result is
  // empty.
  if (!c.FilesDir.empty() || c.DataDir.empty()) return c.FilesDir;
  return paths::FilesDir(c.DataDir);
}

Result<void> EnsureDataDir(const std::string& dir) {
  struct stat st{};
  // A folder that is already there is left alone, its mode included; only one made here is set to
  // 0700.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  TRY(winacl::MkdirAll(dir, 0700));
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathErrno("chmod", dir, errno);
  return Ok();
}

Result<Config> Load(const LoadOptions& opts) {
  // Every lookup below goes through this wrapper, so the old variable names work for all settings
  // read here.
  const base::LookupEnv lookup = LegacyLookup(opts.Lookup);
  const std::string home = opts.Home.empty() ? paths::UserHomeWith(lookup) : opts.Home;
  const std::string os = opts.OS.empty() ? paths::RunningOS() : opts.OS;

  paths::Folders f = paths::For(os, opts.Layout, home, lookup);
  // Existing may adjust the folders only when the caller names neither a file nor an OS. The
  // CONFIG variable plays no part in this, as it is read afterwards.
  if (opts.ConfigPath.empty() && opts.OS.empty()) f = paths::Existing(f);

  std::string file = opts.ConfigPath;
  if (file.empty()) {
    if (auto v = lookup(Env("CONFIG")); v && !v->empty()) file = *v;
  }
  if (file.empty()) file = f.ConfigPath;

  // Each source is read and checked in full before the merge, so a bad value in the file is
  // refused even when a variable or an override would replace it.
  Values file_values, env_values, override_values;
  std::string kelmo_mcp_url;
  TRY(ReadFileValues(file, file_values, kelmo_mcp_url));
  TRY(ReadEnvValues(lookup, env_values));
  TRY(ReadOverrides(opts.Overrides, override_values));

  Values v = std::move(file_values);
  // Values replace each other whole, and lists are not joined. With api_port 9000 in the file,
  // 9100 in the variable and 9200 as override, 9200 is left.
  for (auto& [k, x] : env_values) v[k] = std::move(x);
  for (auto& [k, x] : override_values) v[k] = std::move(x);

  Config c;
  c.OS = f.OS;
  c.Layout = f.Layout;
  c.ConfigPath = file;
  // Set first because the defaults of the database, home and tasks paths derive from it: moving
  // data_dir moves them along. The key file and the log folder come from the layout and do not
  // follow.
  c.DataDir = Text(v, "data_dir").value_or(f.DataDir);
  c.DBPath = Text(v, "db_path").value_or(paths::DBPath(c.DataDir));
  c.KeyFile = Text(v, "key_file").value_or(f.KeyFile);
  c.HomeDir = Text(v, "home_dir").value_or(paths::HomeDir(c.DataDir));
  c.TasksRoot = Text(v, "tasks_root").value_or(paths::TasksRoot(c.DataDir));
  c.UIDir = Text(v, "ui_dir").value_or("");
  c.APIHost = Text(v, "api_host").value_or("127.0.0.1");
  const bool user = f.Layout == paths::kUser;
  // The user layout has its own pair of ports, so it does not clash with another layout's server
  // on the same machine. A 0 from a variable or override is a value and is kept.
  c.APIPort = Typed<int64_t>(v, "api_port").value_or(user ? 8790 : 8770);
  c.MCPPort = Typed<int64_t>(v, "mcp_port").value_or(user ? 8791 : 8771);
  c.AllowedHosts = Typed<std::vector<std::string>>(v, "allowed_hosts")
                       .value_or(std::vector<std::string>{"localhost", "127.0.0.1", "::1"});
  c.TrustedProxy = Text(v, "trusted_proxy").value_or("");
  c.SafeMode = Typed<bool>(v, "safe_mode").value_or(false);
  c.KelmoMCPURL = kelmo_mcp_url;
  c.LogDir = f.LogDir;
  c.ConfigDir = f.ConfigDir;

  TRY(ReadEnvOnly(lookup, opts.NoTCP, f, c));
  return c;
}

}  // namespace orim::config
