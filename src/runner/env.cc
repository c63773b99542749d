// The engine executable, its account mode, the block reason and the
// environment of engine children, with the least of the run files the
// engine needs to start (MCP configuration, run settings, skills text).
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "runner/runfiles.h"
#include "runner/runner.h"
#include "winproc/winproc.h"

namespace orim::runner {

json::Obj Auth::ToJSON() const {
  json::Obj env_obj;
  for (const auto& [k, v] : Env) env_obj.Add(k, v);
  return json::Obj{{"mode", Mode},
                   {"env", env_obj},
                   {"missing", Missing ? json::Value(*Missing) : json::Value()},
                   {"base_url", BaseURL}};
}

std::string Gateway() { return PinnedAPIOrigin(base::ProcessEnv); }

std::string Runner::Gateway() const {
  return PinnedAPIOrigin([this](const std::string& name) -> std::optional<std::string> {
    std::string v = getenv(name);
    if (v.empty()) return std::nullopt;
    return v;
  });
}

std::string Runner::childPath() const {
  const std::string path = getenv("PATH");
  return path.empty() ? DefaultPath() : path;
}

std::string Runner::ClaudeBin(const base::Context& ctx) const {
  std::vector<std::string> candidates;
  if (Reg != nullptr) {
    if (auto v = Reg->Str(ctx, "claude.bin"); v) candidates.push_back(*v);
  }
  candidates.push_back("claude");
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    std::string found = LookPath(c, childPath());
    if (!found.empty()) return found;
  }
  return "";
}

Result<runner::Auth> Runner::Auth(const base::Context& ctx) const {
  runner::Auth a;
  a.BaseURL = Runner::Gateway();
  a.Env["ANTHROPIC_BASE_URL"] = a.BaseURL;
  std::string token;
  if (Reg != nullptr) token = TRY(Reg->Str(ctx, "kelmo.refresh_token"));
  if (!base::TrimSpace(token).empty()) {
    a.Mode = "account";
    a.Env["CLAUDE_CODE_API_KEY_HELPER_TTL_MS"] = "240000";
    const std::string helper = HelperPath.empty() ? runner::HelperPath() : HelperPath;
    a.Helper = "'" + helper + "' token-helper --llm";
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
  env["LANG"] = "C.UTF-8";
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
  env["ORIM_AGENT_BIN"] = HelperPath.empty() ? runner::HelperPath() : HelperPath;
  if (!Cfg.MCPSocket.empty()) {
    env["ORIM_AGENT_MCP_SOCKET"] = Cfg.MCPSocket;
  } else {
    env["ORIM_AGENT_MCP_URL"] = fmt::format("http://127.0.0.1:{}/mcp", Cfg.MCPPort);
  }
  return env;
}

void windowsEnv(std::map<std::string, std::string>& env, const base::LookupEnv& lookup,
                const std::function<std::string(const std::string&)>& git_bash) {
  static const char* const names[] = {
      "SystemRoot",         "windir",       "SystemDrive",         "ComSpec",
      "PATHEXT",            "TEMP",         "TMP",                 "APPDATA",
      "LOCALAPPDATA",       "ProgramData",  "ProgramFiles",        "ProgramFiles(x86)",
      "ProgramW6432",       "CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432",
      "USERNAME",           "USERDOMAIN",   "COMPUTERNAME",        "NUMBER_OF_PROCESSORS",
      "PROCESSOR_ARCHITECTURE", "OS"};
  for (const char* n : names) {
    if (env.count(n) > 0 || !lookup) continue;
    if (auto v = lookup(n); v && !v->empty()) env[n] = *v;
  }
  auto get = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  if (std::string home = get("HOME"); !home.empty()) env["USERPROFILE"] = home;
  if (get("USER").empty()) {
    if (std::string user = get("USERNAME"); !user.empty()) {
      env["USER"] = user;
      env["LOGNAME"] = user;
    }
  }
  if (get("CLAUDE_CODE_GIT_BASH_PATH").empty() && git_bash) {
    if (std::string bash = git_bash(get("PATH")); !bash.empty()) env["CLAUDE_CODE_GIT_BASH_PATH"] = bash;
  }
}

// ---- run files

Result<json::Obj> Runner::MCPConfig(const base::Context&, const std::string&, const std::string&) const {
  return json::Obj{{"mcpServers", json::Obj{}}};
}

Result<void> writeJSONFile(const std::string& path, const json::Obj& obj) {
  std::string text = TRY(json::PyDumpsIndent(obj, 2, false));
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open {}: {}", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("write {}: {}", tmp, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename {}: {}", path, std::strerror(e));
  }
  return Ok();
}

std::string Runner::runSettingsPath(int64_t task) const { return fmt::format("{}/run/{}.settings.json", Cfg.DataDir, task); }

Result<std::string> WriteRunSettings(const base::Context&, const config::Config& cfg, registry::Registry*,
                                     int64_t task, const std::string& helper_cmd,
                                     const std::vector<std::string>&) {
  const std::string dir = cfg.DataDir + "/run";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  json::Obj settings;
  if (!helper_cmd.empty()) settings.Add("apiKeyHelper", helper_cmd);
  const std::string path = fmt::format("{}/{}.settings.json", dir, task);
  TRY(writeJSONFile(path, settings));
  return path;
}

void RemoveRunSettings(const config::Config& cfg, int64_t task) {
  ::unlink(fmt::format("{}/run/{}.settings.json", cfg.DataDir, task).c_str());
}

std::string HelperPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("orim-agent") : self.string();
}

std::string nativeSkillContext() {
  // The skill notes come with the tool bundle; until it is installed each
  // one reads as not loaded.
  std::vector<std::string> parts = {
      "Kelmo workflow skills below are loaded for this session. Apply each only to its relevant task: "
      "general questions do not require project changes or project checks. Respect existing permissions "
      "and project frameworks. Report evidence and unverified work honestly."};
  for (const char* name : {"verified-coding", "code-intelligence", "browser-verification", "motion-graphics"}) {
    parts.push_back(fmt::format(
        "Kelmo {} skill could not be loaded. Do not claim its workflow was applied; report this limitation "
        "when relevant.",
        name));
  }
  return base::Join(parts, "\n\n");
}

std::string runBrowserEnv(std::map<std::string, std::string>&, int64_t) { return ""; }

std::vector<store::Message> handoffFirst(std::vector<store::Message> msgs) { return msgs; }

}  // namespace orim::runner
