// What a run is started with beyond its command line: the tools and the
// agent browser it gets, the persona and run settings, the token helpers
// the engine runs back, and the small text helpers these share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/seams.h"

namespace orim::runner {

// ---- tools and the agent browser

// The agent-browser mode of a run: "cdp_url", "agent_chrome", "own_chrome"
// (another stored value passes through) and the DevTools URL for cdp_url.
struct BrowserTool {
  std::string Mode;
  std::string CDPURL;
};

// The tools enabled for a run.
struct Tools {
  std::optional<bundle::Status> RTK;
  std::optional<bundle::Status> CodeGraph;
  std::optional<BrowserTool> Browser;
};

// The browser harness as the runner uses it. The wiring fills it from the
// harness module; a hook left empty reads as "not installed", "no
// consent", "no daemons".
struct BrowserHarness {
  std::function<bool(const std::string& data_dir)> Installed;
  std::function<bool(const std::string& data_dir)> HasConsent;
  std::function<std::map<std::string, std::string>(const std::string& data_dir)> Env;
  std::function<std::string(const std::string& data_dir)> BinDir;
  std::function<std::string(const std::string& data_dir, int64_t agent)> AgentProfileDirFor;
  std::function<std::vector<std::string>(const std::string& data_dir)> Daemons;
  std::function<std::optional<int64_t>(const std::string& name)> RunTask;
  std::function<Time(const std::string& data_dir, const std::string& name)> LastUse;
  std::function<Result<void>(const base::Context& ctx, const std::string& data_dir, const std::string& name)>
      StopName;
};

// Where BundledTools looks: the tool manifest (the built-in one when
// empty) and the browser harness (none when null).
struct ToolDeps {
  std::shared_ptr<const bundle::Manifest> Manifest;
  const BrowserHarness* Harness = nullptr;
};

Tools BundledTools(const base::Context& ctx, const config::Config* cfg, const registry::Registry* reg,
                   const ToolDeps& deps = {});
// PATH with the tool-shim folder first (when it exists and is not listed).
std::string bundlePath(const config::Config* cfg, const std::string& path);
// The persona's "## Browser" section; empty without a browser tool.
std::string BrowserRules(const std::optional<BrowserTool>& tool, const std::string& wiki);
// Adds the browser variables of the tool to env.
void browserEnv(std::map<std::string, std::string>& env, const config::Config* cfg,
                const std::optional<BrowserTool>& tool, const std::string& home, const BrowserHarness* harness);
// The names among daemons that are idle (30 minutes without use) and may
// be stopped: "default" and task daemons whose task is not busy.
std::vector<std::string> idleBrowsers(const std::vector<std::string>& names,
                                      const std::function<bool(int64_t)>& busy,
                                      const std::function<std::optional<int64_t>(const std::string&)>& run_task,
                                      const std::function<Time(const std::string&)>& last_use, Time now);
// How long a browser daemon may stay unused, and how often the sweep runs.
inline constexpr std::chrono::minutes kBrowserIdle{30};
inline constexpr std::chrono::minutes kSweepEvery{5};

// A built-in workflow skill note ("skills/<name>.md"); nullopt when there is
// none of that name.
std::optional<std::string> SkillNote(const std::string& name);

// ---- quoting, helper command lines

// The host's system name ("windows", "darwin", "linux").
std::string HostOS();
// A program path for a command line the engine runs: double quotes on
// Windows, else single quotes with each inner quote as '"'"'.
std::string quoteProgram(const std::string& os, const std::string& path);
// The quoted program followed by " token-helper".
std::string helperCommand(const std::string& os, const std::string& program);
// The running program's path (links resolved), "orim-agent" when unknown.
std::string HelperPath();
// "orim-agent.exe" beside the desktop program, and whether it is a file.
std::pair<std::string, bool> ConsoleHelper(const std::string& desktop);

// ---- MCP configuration

// Writes a value as two-space indented JSON with keys in byte order and no
// final line break, owner-only, through a temporary file beside the path
// that is created exclusively without following links, then renamed.
Result<void> writeJSONFile(const std::string& path, const json::Value& value);
// The same keys sorted in byte order at every level.
json::Value SortedKeys(const json::Value& v);
// Whether the hosted MCP relay is switched on ("tools.kelmo_mcp.enabled";
// false without a registry or on a read error).
bool kelmoMCPEnabled(const base::Context& ctx, const registry::Registry* reg);
// The hosted-MCP resource URL, checked against the one this build pins.
Result<std::string> kelmoMCPResource(const config::Config& cfg);

// ---- persona and run settings

struct PersonaSettings {
  std::string Owner, Language, Timezone, Persona, Rules, Wiki;
};
// Renders the persona text.
std::string renderPersona(const PersonaSettings& s, const Tools& tools, bool server_rules);
std::string MachineRulesText();
// Writes "<HomeDir>/.claude/CLAUDE.md" when its text changed; its path.
Result<std::string> WritePersona(const base::Context& ctx, const config::Config& cfg, const registry::Registry* reg,
                                 const base::LogFunc& logf, const ToolDeps& deps = {});
Result<json::Obj> RunSettings(const base::Context& ctx, const registry::Registry* reg);
std::string RunSettingsPath(const config::Config& cfg, int64_t task);
void addRTK(json::Obj& settings, const std::string& os, const std::string& rtk);

// ---- token helpers

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~.
std::string pyQuote(std::string_view s);
// base + "/token?server=NAME[&url=URL]"; empty when the base does not parse.
std::string TokenURL(const std::string& base, const std::string& name, const std::string& server_url);
// The run's LLM token from the server; empty on any failure.
std::string LLMToken(const base::Context& ctx, const base::LookupEnv& lookup, std::chrono::milliseconds budget);
// The OAuth headers of the engine's current MCP server; nullopt on failure.
std::optional<std::map<std::string, std::string>> TokenHeaders(const base::Context& ctx, const base::LookupEnv& lookup,
                                                              std::chrono::milliseconds budget);
int LLMTokenMain(const base::Context& ctx, const base::LookupEnv& lookup, std::ostream& out, std::ostream& err);
int TokenHelperMain(const base::Context& ctx, const base::LookupEnv& lookup, std::ostream& out, std::ostream& err);
// The time budget of one helper request.
inline constexpr std::chrono::milliseconds kHelperBudget{8500};

// ---- environment

// The names the owner's variables may not set.
const std::vector<std::string>& ReservedEnv();
inline constexpr std::string_view kReservedPrefix = "CLAUDE_CODE_USE_";
const std::vector<std::string>& ProxyVarNames();
// Whether a name is one of the proxy variables, ignoring case.
bool isProxyVar(const std::string& name);
// The gateway origin under a build policy (the end-to-end override counts
// only in an end-to-end build while ORIM_AGENT_E2E is "1").
std::string gatewayURL(const base::LookupEnv& lookup, bool e2e_build);
// Forgets which dropped variables were reported (tests).
void ResetSkipOnce();

}  // namespace orim::runner

namespace orim::runner {
// The skills text over a note reader (SkillNote in a run).
std::string nativeSkillContext(const std::function<std::optional<std::string>(const std::string&)>& read);
}  // namespace orim::runner
