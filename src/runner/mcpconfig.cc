// The run's MCP configuration: the built-in server, the hosted relay, the
// bundled CodeGraph, the owner's servers and the connectors' servers; and
// the one writer of every per-run JSON file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "kelmoauth/origins.h"
#include "netproxy/netproxy.h"
#include "runner/runfiles.h"
#include "runner/runner.h"

namespace orim::runner {

namespace {

std::vector<std::string> SortedNames(const json::Obj& o) {
  std::vector<std::string> names;
  for (const auto& m : o) names.push_back(m.Key);
  std::sort(names.begin(), names.end());
  return names;
}

// Only the text values of a map; anything else as it is.
json::Value TextsOnly(const json::Value& v) {
  if (!v.IsObj()) return v;
  json::Obj out;
  for (const auto& m : *v.IfObj()) {
    if (m.Val.IsString()) out.Set(m.Key, m.Val);
  }
  return out;
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return base::ToLowerASCII(s);
}

inline constexpr ErrorKind kErrKelmoMCPURL{"kelmo_mcp_url differs from the pinned address"};

}  // namespace

// Rebuilds objects at every depth with their keys in order, so equal values serialise alike
// whatever order they were filled in. Lists keep their order, because position carries meaning
// there, as in a server's args.
json::Value SortedKeys(const json::Value& v) {
  if (const json::Obj* o = v.IfObj()) {
    json::Obj out;
    for (const auto& k : SortedNames(*o)) out.Add(k, SortedKeys(*o->Get(k)));
    return out;
  }
  if (const json::List* l = v.IfList()) {
    json::List out;
    for (const auto& e : *l) out.push_back(SortedKeys(e));
    return out;
  }
  return v;
}

Result<void> writeJSONFile(const std::string& path, const json::Value& value) {
  std::string text = TRY(json::PyDumpsIndent(SortedKeys(value), 2, false));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The folder may be the agent's own: never write through a link planted
  // at the path. A fresh name opened exclusively, then renamed over it.
  unsigned char rnd[8];
  // Eight random bytes become 16 hex digits, so "mcp.json" is written first as "mcp.json.<16
  // digits>.tmp". It lies in the same folder as the target, which rename needs to stay within one
  // file system.
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Errorf("write {}: no random bytes", path);
  std::string suffix;
  for (unsigned char c : rnd) suffix += fmt::format("{:02x}", c);
  const std::string tmp = path + "." + suffix + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open {}: {}", tmp, base::ErrnoText(errno, tmp));
  size_t off = 0;
  // A write may take only part of the text, so the loop goes on from off. An interrupted call is
  // repeated; a return of zero counts as a failure, since retrying it could loop forever.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is copied first because close and unlink may overwrite it.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("write {}: {}", tmp, base::ErrnoText(e, tmp));
    }
    off += static_cast<size_t>(n);
  }
  // The mode given to open is narrowed by the umask; fchmod sets exactly 0600. The result of close
  // counts too, as some file systems report a failed write only there.
  if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("write {}: {}", tmp, base::ErrnoText(e, tmp));
  }
  // Rename swaps the whole file in one step: a reader sees the old text or the new one, and a link
  // at the path is itself replaced, not followed.
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename {}: {}", path, std::strerror(e));
  }
  return Ok();
}

// Off is the default: a missing registry, a failed read and a false value all give false.
bool kelmoMCPEnabled(const base::Context& ctx, const registry::Registry* reg) {
  if (reg == nullptr) return false;
  auto v = reg->Bool(ctx, "tools.kelmo_mcp.enabled");
  return v && *v;
}

// The setting can only repeat the pinned address, up to case and trailing slashes. An empty
// setting passes; a differing one is an error, not an override.
Result<std::string> kelmoMCPResource(const config::Config& cfg) {
  const std::string pinned = kelmoauth::Pinned(nullptr).MCP;
  if (!cfg.KelmoMCPURL.empty() && TrimSlash(cfg.KelmoMCPURL) != TrimSlash(pinned)) {
    return Error(kErrKelmoMCPURL,
                 fmt::format("{} (kelmo_mcp_url: remove it; the build pins {})", kErrKelmoMCPURL.name, pinned));
  }
  return pinned;
}

std::string Runner::TokenHelperCmd() const { return helperCommand(HostOS(), helperProgram()); }
std::string Runner::LLMHelperCmd() const { return TokenHelperCmd() + " --llm"; }

// Gives one of two shapes. With a socket configured, the engine starts the helper program as a
// stdio proxy to it; otherwise it connects over HTTP to the loopback port. Both carry the task's
// secret, so the entry belongs to one run.
json::Obj Runner::LocalMCPEntry(const std::string& secret, const std::string& path) const {
  if (!Cfg.MCPSocket.empty()) {
    json::List args = {"mcp-proxy"};
    // The flag is passed only for other paths: "/mcp/kelmo" gives the args mcp-proxy, --path,
    // /mcp/kelmo, while "/mcp" gives mcp-proxy alone.
    if (path != "/mcp") {
      args.push_back("--path");
      args.push_back(path);
    }
    return json::Obj{{"type", "stdio"},
                     {"command", helperProgram()},
                     {"args", args},
                     {"env", json::Obj{{"ORIM_AGENT_TASK_SECRET", secret}, {"ORIM_AGENT_MCP_SOCKET", Cfg.MCPSocket}}}};
  }
  return json::Obj{{"type", "http"},
                   {"url", fmt::format("http://127.0.0.1:{}{}", Cfg.MCPPort, path)},
                   {"headers", json::Obj{{"X-Orim-Agent-Task", secret}, {"X-Kelmo-Agent-Task", secret}}}};
}

// All three conditions must hold: switched on, address accepted, signed in. Only a refused address
// is logged; the other two are ordinary states. The entry leads to the local server's own path, so
// the pinned address never reaches the engine's configuration through it.
std::optional<json::Obj> Runner::kelmoEntry(const base::Context& ctx, const std::string& secret) const {
  if (!kelmoMCPEnabled(ctx, Reg)) return std::nullopt;
  if (auto r = kelmoMCPResource(Cfg); !r) {
    logf("Orim MCP left out of this run: {}", r.error().What());
    return std::nullopt;
  }
  if (!SignedIn(ctx)) return std::nullopt;
  return LocalMCPEntry(secret, "/mcp/kelmo");
}

// Turns whatever the ExtraServers callback throws into an error result, so that MCPConfig can drop
// these servers and still build the rest. The callback gets only the proxy variables that have a
// non-empty value in the engine's environment.
Result<json::Obj> Runner::extraServers(const base::Context& ctx, const std::string& dir) const {
  auto env = TRY(ClaudeEnv(ctx));
  std::map<std::string, std::string> proxy;
  for (const auto& n : ProxyVarNames()) {
    if (auto it = env.find(n); it != env.end() && !it->second.empty()) proxy[n] = it->second;
  }
  try {
    return ExtraServers(ctx, dir, proxy);
  } catch (const std::exception& e) {
    // Encoding the message as a JSON string escapes its line breaks, which keeps the log entry on
    // one line.
    auto text = json::Marshal(json::Value(std::string(e.what())));
    return Errorf("panic: {}", text ? std::string(base::TrimSpace(*text)) : std::string("?"));
  } catch (...) {
    return Errorf("panic: ?");
  }
}

// The order of the steps settles who keeps a name. Connectors overwrite earlier entries, CodeGraph
// and the relay give way to a name already taken, and the built-in server overwrites whatever
// holds its own. A failed read of the settings or the proxy fails the whole call; trouble in a
// legacy file, a connector or the relay is logged and costs only its own servers.
Result<json::Obj> Runner::MCPConfig(const base::Context& ctx, const std::string& secret,
                                    const std::string& dir) const {
  json::Obj vals;
  if (Reg != nullptr) vals = TRY(Reg->Values(ctx, {"mcp.servers", "setup.env_import"}));
  json::Obj owner;
  if (const json::Value* v = vals.Get("mcp.servers"); v != nullptr && v->IsObj()) owner = *v->IfObj();
  registry::ProxyReader reader(Reg);
  auto proxy_settings = TRY(netproxy::Load(ctx, Reg != nullptr ? &reader : nullptr));
  std::map<std::string, std::string> proxy;
  if (auto e = proxy_settings.Env()) proxy = *e;

  json::Obj servers;
  // 1. The owner's servers.
  for (const auto& name : SortedNames(owner)) {
    const json::Value* raw = owner.Get(name);
    if (!raw->IsObj()) continue;
    const json::Obj& in = *raw->IfObj();
    // Only a boolean false switches an entry off; a missing key or the text "false" leaves it on.
    if (const json::Value* en = in.Get("enabled"); en != nullptr && en->IsBool() && !en->Bool()) continue;
    json::Obj entry;
    for (const auto& m : in) {
      if (m.Key == "enabled" || m.Key == "template" || m.Key == "auth") continue;
      entry.Add(m.Key, m.Val);
    }
    for (const char* key : {"env", "headers"}) {
      // Rewrites the map in place: {"A": "1", "B": 2} becomes {"A": "1"}.
      if (json::Value* v = entry.Get(key)) *v = TextsOnly(*v);
    }
    // Only an entry with a command starts a process that takes an environment. The entry's own
    // proxy variables go first, since one that the run's proxy does not set would otherwise
    // survive beside the new ones.
    if (entry.Has("command") && !proxy.empty()) {
      json::Obj env;
      if (const json::Value* v = entry.Get("env"); v != nullptr && v->IsObj()) env = *v->IfObj();
      json::Obj kept;
      for (const auto& m : env) {
        if (!isProxyVar(m.Key)) kept.Add(m.Key, m.Val);
      }
      for (const auto& [k, v] : proxy) kept.Set(k, v);
      entry.Set("env", kept);
    }
    // The token comes from the helper command, so a fixed Authorization header is removed, in any
    // letter case, as HTTP header names ignore case. A headers map left empty is removed as well.
    if (const json::Value* auth = in.Get("auth"); auth != nullptr && auth->IsString() && auth->Str() == "oauth") {
      entry.Set("headersHelper", TokenHelperCmd());
      if (json::Value* h = entry.Get("headers"); h != nullptr && h->IsObj()) {
        json::Obj left;
        for (const auto& m : *h->IfObj()) {
          if (!base::EqualFold(m.Key, "authorization")) left.Add(m.Key, m.Val);
        }
        if (left.empty()) {
          entry.Remove("headers");
        } else {
          *h = left;
        }
      }
    }
    servers.Set(name, entry);
  }

  // 2. The legacy folder, until the one-time import of the older setup ran.
  const json::Value* imported = vals.Get("setup.env_import");
  // Any value but null marks the import as done, even false.
  const bool import_ran = imported != nullptr && !imported->IsNull();
  // An owner map whose entries are all disabled is still not empty, so it also keeps the legacy
  // folder out.
  if (owner.empty() && !import_ran && !Cfg.MCPDir.empty()) {
    std::vector<std::string> files;
    if (DIR* d = ::opendir(Cfg.MCPDir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.ends_with(".json")) files.push_back(Cfg.MCPDir + "/" + n);
      }
      ::closedir(d);
    }
    // readdir promises no order. Sorting fixes which file wins: when a.json and b.json both name a
    // server, the entry from b.json replaces the other.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream buf;
      if (!in || !(buf << in.rdbuf())) {
        logf("skip {}: {}", f, std::strerror(errno));
        continue;
      }
      auto doc = json::ParseJSON(buf.str());
      if (!doc) {
        logf("skip {}: {}", f, doc.error().What());
        continue;
      }
      const json::Value* ms = doc->IsObj() ? doc->Get("mcpServers") : nullptr;
      // A missing or null "mcpServers" is an empty file and is passed over quietly below; any
      // other type is logged here.
      if (!doc->IsObj() || (ms != nullptr && !ms->IsObj() && !ms->IsNull())) {
        logf("skip {}: {}", f, "json: cannot decode the file as {\"mcpServers\": {...}}");
        continue;
      }
      if (ms == nullptr || !ms->IsObj()) continue;
      // Legacy entries are copied whole, without the filtering and proxy handling of step 1.
      for (const auto& m : *ms->IfObj()) servers.Set(m.Key, m.Val);
    }
  }

  // 3. The connectors' servers.
  if (!dir.empty() && ExtraServers) {
    auto extra = extraServers(ctx, dir);
    if (!extra) {
      logf("Google connector: servers left out of this run: {}", extra.error().What());
    } else {
      for (const auto& name : SortedNames(*extra)) {
        if (servers.Has(name)) {
          logf("MCP server {}: the name belongs to the Google connector, entry ignored", base::Quote(name));
        }
        servers.Set(name, *extra->Get(name));
      }
    }
  }

  // 4. The bundled CodeGraph.
  Tools tools = BundledTools(ctx, &Cfg, Reg, ToolNeeds());
  if (tools.CodeGraph) {
    if (servers.Has("codegraph")) {
      logf("MCP server {}: an entry of yours has the name, the bundled CodeGraph is left out",
           base::Quote("codegraph"));
    } else {
      // The first element is the program and the rest lead its arguments: {"node", "cg.js"} gives
      // the command node with the args cg.js, serve, --mcp.
      const auto& exec = tools.CodeGraph->Exec;
      json::List args;
      for (size_t i = 1; i < exec.size(); ++i) args.push_back(exec[i]);
      args.push_back("serve");
      args.push_back("--mcp");
      servers.Set("codegraph",
                  json::Obj{{"type", "stdio"},
                            {"command", exec.empty() ? std::string() : exec[0]},
                            {"args", args},
                            {"env", json::Obj{{"CODEGRAPH_TELEMETRY", "0"},
                                              {"DO_NOT_TRACK", "1"},
                                              {"CODEGRAPH_NO_UPDATE_CHECK", "1"}}}});
    }
  }

  // 5. The hosted MCP relay.
  if (auto k = kelmoEntry(ctx, secret)) {
    if (servers.Has("kelmo")) {
      logf("MCP server {}: an entry of yours has the name, the built-in Orim MCP is left out", base::Quote("kelmo"));
    } else {
      servers.Set("kelmo", *k);
    }
  }

  // 6. The built-in server, always under its reserved name.
  if (servers.Has("agent")) {
    logf("MCP server {}: the name is reserved for the built-in server, entry ignored", base::Quote("agent"));
  }
  // Set last, so that no earlier step can take the name from the server that the run's secret
  // belongs to.
  servers.Set("agent", LocalMCPEntry(secret, "/mcp"));
  return json::Obj{{"mcpServers", servers}};
}

}  // namespace orim::runner
