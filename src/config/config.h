// The process-wide configuration: built-in defaults (mostly the folder
// layout), the TOML file orim-agent.toml, ORIM_AGENT_* variables (with the
// earlier KELMO_AGENT_* names as a fallback) and command-line overrides, in
// rising precedence, plus a group of settings read from the environment
// alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "paths/paths.h"

namespace orim::config {

// Every refusal of Load has this kind; the message is the whole text.
inline constexpr ErrorKind kErrConfig{"config"};

// The resolved configuration. Field order is the order of its JSON form.
struct Config {
  std::string OS;
  std::string Layout;
  std::string ConfigPath;
  std::string DataDir;
  std::string DBPath;
  std::string KeyFile;
  std::string HomeDir;
  std::string TasksRoot;
  std::string UIDir;
  std::string APIHost;
  int64_t APIPort = 0;
  int64_t MCPPort = 0;
  std::vector<std::string> AllowedHosts;
  std::string TrustedProxy;
  bool SafeMode = false;
  std::string KelmoMCPURL;
  std::string MCPSocket;
  std::string LogDir;
  std::string ConfigDir;
  std::string AgentEnv;
  std::string MCPDir;
  std::string ClaudeBin;
  std::string AgentEnvOverlay;
  int64_t MaxTasks = 0;
  std::string Night;
  std::string TZ;
  std::string UIToken;
  std::string Wiki;
  std::string CDPURL;
  std::string FilesDir;
  std::string Rules;
  std::string RulesState;
  // The task runner's timing, in seconds.
  double StopGrace = 0;
  double IdleClose = 0;
  double ExitGrace = 0;
  double BGWait = 0;
};

// What Load reads. Empty texts and absent functions take the defaults
// named on each field, so that tests can pin every input.
struct LoadOptions {
  std::string ConfigPath;   // empty: $ORIM_AGENT_CONFIG, else the layout's file
  bool NoTCP = false;       // drops the default DevTools address
  std::string OS;           // empty: the running system
  paths::Layout Layout;     // "user" or "system" (empty)
  std::string Home;         // empty: paths::UserHome() through the lookup
  base::LookupEnv Lookup;   // absent: the process environment
  std::map<std::string, std::string> Overrides;  // key -> text; empty texts are ignored
};

Result<Config> Load(const LoadOptions& opts);

// ParseBool accepts 1/0, yes/no, on/off, true/false (trimmed, any case).
std::optional<bool> ParseBool(std::string_view s);

// EnsureDataDir creates a missing data folder owner-only (mode 0700).
Result<void> EnsureDataDir(const std::string& dir);

// MCPURL is the built-in MCP server's address on the loopback interface.
std::string MCPURL(const Config& c);

// FilesFolder is where attachments and avatars are kept: FilesDir, else the
// data folder's default; empty when neither is set.
std::string FilesFolder(const Config& c);

// Env is the variable name of a key: "ORIM_AGENT_" + name.
std::string Env(std::string_view name);

// LegacyLookup asks the lookup (absent: the process environment) and, for
// an ORIM_AGENT_ name that is not set at all, the KELMO_AGENT_ name.
base::LookupEnv LegacyLookup(base::LookupEnv lookup);

// LegacyCopies lists, for "NAME=value" entries of an environment, the
// ORIM_AGENT_ variables to set from KELMO_AGENT_ ones that have no current
// counterpart. CopyLegacyEnv applies them to this process (once, at start).
std::vector<std::pair<std::string, std::string>> LegacyCopies(const std::vector<std::string>& environ);
void CopyLegacyEnv();

// The configuration keys shared by the file, the environment and the
// overrides, in their order.
enum class KeyKind { kPath, kText, kPort, kList, kBool };
struct KeyInfo {
  const char* key;
  const char* var;
  KeyKind kind;
};
const std::vector<KeyInfo>& Keys();

}  // namespace orim::config
