// The engine executable, its account mode, the block reason and the one
// environment every engine child gets.
#include <openssl/sha.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "bundle/bundle.h"
#include "kelmoauth/origins.h"
#include "netproxy/netproxy.h"
#include "runner/runfiles.h"
#include "runner/runner.h"

namespace orim::runner {

namespace {

std::mutex skip_mu;
std::set<std::pair<std::string, std::string>>& Skipped() {
  static std::set<std::pair<std::string, std::string>> s;
  return s;
}

// True the first time the pair is seen in this process.
bool FirstSkip(const std::string& source, const std::string& name) {
  std::lock_guard l(skip_mu);
  return Skipped().insert({source, name}).second;
}

bool Reserved(const std::string& name) {
  for (const auto& r : ReservedEnv()) {
    if (r == name) return true;
  }
  return name.starts_with(kReservedPrefix);
}

}  // namespace

bool isProxyVar(const std::string& name) {
  for (const auto& p : ProxyVarNames()) {
    if (base::EqualFold(p, name)) return true;
  }
  return false;
}

void ResetSkipOnce() {
  std::lock_guard l(skip_mu);
  Skipped().clear();
}

const std::vector<std::string>& ReservedEnv() {
  static const std::vector<std::string> names = {
      "HOME", "IS_SANDBOX", "MCP_TOOL_TIMEOUT", "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "ENABLE_PROMPT_CACHING_1H",
      "PATH", "DISABLE_UPDATES", "DISABLE_AUTOUPDATER", "ORIM_AGENT_TASK_SECRET", "ORIM_AGENT_MCP_URL",
      "ORIM_AGENT_MCP_SOCKET", "ORIM_AGENT_BIN", "BU_NAME", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY",
      "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS",
      "CLAUDE_CODE_API_KEY_HELPER_TTL_MS"};
  return names;
}

const std::vector<std::string>& ProxyVarNames() {
  static const std::vector<std::string> names = {
      "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
      "PLAYWRIGHT_MCP_PROXY_SERVER", "PLAYWRIGHT_MCP_PROXY_BYPASS"};
  return names;
}

std::string gatewayURL(const base::LookupEnv& lookup, bool e2e_build) {
  std::string url = kelmoauth::Pinned(nullptr).API;
  if (!e2e_build || !lookup) return url;
  if (lookup("ORIM_AGENT_E2E").value_or("") != "1") return url;
  const std::string over(base::TrimSpace(lookup("ORIM_AGENT_GATEWAY_URL").value_or("")));
  return over.empty() ? url : over;
}

std::string Gateway() {
  return gatewayURL(base::ProcessEnv, kelmoauth::BuildPolicy() == kelmoauth::OverridePolicy::kEndToEnd);
}

std::string Runner::Gateway() const {
  base::LookupEnv look = [this](const std::string& name) -> std::optional<std::string> { return getenv(name); };
  return gatewayURL(look, kelmoauth::BuildPolicy() == kelmoauth::OverridePolicy::kEndToEnd);
}

std::string Runner::helperProgram() const { return HelperPath.empty() ? runner::HelperPath() : HelperPath; }

std::string Runner::CredentialsPath() const { return Cfg.HomeDir + "/.claude/.credentials.json"; }

std::string Runner::childPath() const {
  // With no PATH of its own the server hands the engine this system's
  // default search path (the Windows one only on Windows).
  std::string path = getenv("PATH");
  if (path.empty()) path = DefaultPath();
  return bundlePath(&Cfg, path);
}

std::string Runner::ClaudeBin(const base::Context& ctx) const {
  std::vector<std::string> candidates;
  if (Reg != nullptr) {
    if (auto v = Reg->Str(ctx, "claude.bin"); v) candidates.push_back(*v);
  }
  candidates.push_back("claude");
  const std::string path = childPath();
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    std::string found = LookPath(c, path);
    if (!found.empty()) return found;
  }
  return "";
}

Result<runner::Auth> Runner::Auth(const base::Context& ctx) const {
  runner::Auth a;
  a.BaseURL = Gateway();
  a.Env["ANTHROPIC_BASE_URL"] = a.BaseURL;
  std::string token;
  if (Reg != nullptr) token = TRY(Reg->Str(ctx, "kelmo.refresh_token"));
  if (!base::TrimSpace(token).empty()) {
    a.Mode = "account";
    a.Env["CLAUDE_CODE_API_KEY_HELPER_TTL_MS"] = "240000";
    a.Helper = LLMHelperCmd();
  } else {
    a.Mode = "none";
    a.Missing = "Sign in with your Orim account to start tasks (Settings \u203a Orim account).";
  }
  return a;
}

Result<std::string> Runner::BlockedReason(const base::Context& ctx) const {
  if (ClaudeBin(ctx).empty()) {
    if (EngineNote) {
      if (std::string note = EngineNote(); !note.empty()) return note;
    }
    return std::string("The agent engine is not installed: run the Orim AI installer again.");
  }
  runner::Auth a = TRY(Auth(ctx));
  if (a.Missing) return *a.Missing;
  if (AccountNote) {
    if (std::string note = AccountNote(ctx); !note.empty()) return note;
  }
  return std::string();
}

Result<std::map<std::string, std::string>> Runner::ClaudeEnv(const base::Context& ctx) const {
  std::map<std::string, std::string> env;
  std::vector<std::string> notes;
  env["LANG"] = "C.UTF-8";

  // The owner's own variables.
  if (Reg != nullptr) {
    json::Obj vals = TRY(Reg->Values(ctx, {"claude.extra_env"}));
    if (const json::Value* v = vals.Get("claude.extra_env"); v != nullptr && v->IsObj()) {
      std::vector<std::pair<std::string, const json::Value*>> items;
      for (const auto& m : *v->IfObj()) items.emplace_back(m.Key, &m.Val);
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [name, val] : items) {
        if (Reserved(name)) {
          if (FirstSkip("claude.extra_env", name)) {
            notes.push_back(fmt::format("{}: {} is set by Orim AI itself, ignored", "claude.extra_env", name));
          }
          continue;
        }
        if (!val->IsString()) continue;
        env[name] = std::string(val->Str());
      }
    }
  }

  // The configured proxy replaces the owner's proxy variables.
  registry::ProxyReader reader(Reg);
  auto proxy = TRY(netproxy::Load(ctx, Reg != nullptr ? &reader : nullptr));
  if (auto vars = proxy.Env(); vars && !vars->empty()) {
    for (auto it = env.begin(); it != env.end();) {
      if (isProxyVar(it->first)) {
        if (FirstSkip("stored env", it->first)) {
          notes.push_back(fmt::format("{}: {} is set by Orim AI itself (network.proxy), ignored", "stored env",
                                      it->first));
        }
        it = env.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [k, v] : *vars) env[k] = v;
  }
  for (const auto& n : notes) logf("{}", n);

  runner::Auth a = TRY(Auth(ctx));
  for (const auto& [k, v] : a.Env) env[k] = v;
  env["HOME"] = Cfg.HomeDir;
  env["MCP_TOOL_TIMEOUT"] = "2000000000";
  env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"] = "500000";
  env["ENABLE_PROMPT_CACHING_1H"] = "1";
  env["PATH"] = childPath();
  std::string user = getenv("USER");
  if (user.empty()) user = getenv("LOGNAME");
  env["USER"] = user;
  env["LOGNAME"] = user;
  env["DISABLE_UPDATES"] = "1";
  env["DISABLE_AUTOUPDATER"] = "1";
  if (bundle::Installed(Cfg.DataDir, nullptr, "codegraph").second) {
    env["CODEGRAPH_TELEMETRY"] = "0";
    env["CODEGRAPH_NO_UPDATE_CHECK"] = "1";
  }
  if (Reg != nullptr) {
    Tools t = BundledTools(ctx, &Cfg, Reg, ToolNeeds());
    if (t.Browser) browserEnv(env, &Cfg, t.Browser, getenv("HOME"), Harness.get());
  }
  if (Root && Root()) env["IS_SANDBOX"] = "1";
  base::LookupEnv look = [this](const std::string& name) -> std::optional<std::string> {
    std::string v = getenv(name);
    if (v.empty()) return std::nullopt;
    return v;
  };
  completeEnv(env, look);
  return env;
}

Result<std::map<std::string, std::string>> Runner::RunEnv(const base::Context& ctx,
                                                          const std::string& secret) const {
  auto env = TRY(ClaudeEnv(ctx));
  env["ORIM_AGENT_TASK_SECRET"] = secret;
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), sum);
  std::string hex;
  for (unsigned char c : sum) hex += fmt::format("{:02x}", c);
  env["ANTHROPIC_CUSTOM_HEADERS"] = "X-Kelmo-Run-Id: " + hex;
  env["ORIM_AGENT_BIN"] = helperProgram();
  if (!Cfg.MCPSocket.empty()) {
    env["ORIM_AGENT_MCP_SOCKET"] = Cfg.MCPSocket;
  } else {
    env["ORIM_AGENT_MCP_URL"] = fmt::format("http://127.0.0.1:{}/mcp", Cfg.MCPPort);
  }
  return env;
}

}  // namespace orim::runner
