// config show: the configuration as the server would resolve it.
#include "cli/cli.h"
#include "cli/indent.h"
#include "json/json.h"

namespace orim::cli {

namespace {

// Resolves the configuration from the flags and the environment, masks the UI token in a copy, and
// prints that copy as indented JSON. RunConfigShow drives it: ConfigFlags adds the shared flags to
// the set, the loader it returns builds the configuration, and ConfigJSON turns the result into
// the object that is marshalled.
Command ConfigShowCommand() {
  Command c;
  c.Name = "config show";
  c.Usage = "[--config FILE] [overrides]";
  c.Summary = "print the resolved configuration";
  return c;
}

// Seconds as the shortest number that reads back the same ("10", "0.5").
json::Value Seconds(double s) { return json::Number{json::JSONFloat(s)}; }

// The field list is kept by hand: a new Config field stays out of the output until it gets an
// entry here. The durations go through Seconds. Nothing is masked here, so the caller must pass a
// configuration it is willing to print.
json::Obj ConfigJSON(const config::Config& c) {
  json::List hosts;
  for (const std::string& h : c.AllowedHosts) hosts.emplace_back(h);
  return json::Obj{
      {"OS", c.OS},
      {"Layout", c.Layout},
      {"ConfigPath", c.ConfigPath},
      {"DataDir", c.DataDir},
      {"DBPath", c.DBPath},
      {"KeyFile", c.KeyFile},
      {"HomeDir", c.HomeDir},
      {"TasksRoot", c.TasksRoot},
      {"UIDir", c.UIDir},
      {"APIHost", c.APIHost},
      {"APIPort", c.APIPort},
      {"MCPPort", c.MCPPort},
      {"AllowedHosts", std::move(hosts)},
      {"TrustedProxy", c.TrustedProxy},
      {"SafeMode", c.SafeMode},
      {"KelmoMCPURL", c.KelmoMCPURL},
      {"MCPSocket", c.MCPSocket},
      {"LogDir", c.LogDir},
      {"ConfigDir", c.ConfigDir},
      {"AgentEnv", c.AgentEnv},
      {"MCPDir", c.MCPDir},
      {"ClaudeBin", c.ClaudeBin},
      {"AgentEnvOverlay", c.AgentEnvOverlay},
      {"MaxTasks", c.MaxTasks},
      {"Night", c.Night},
      {"TZ", c.TZ},
      {"UIToken", c.UIToken},
      {"Wiki", c.Wiki},
      {"CDPURL", c.CDPURL},
      {"FilesDir", c.FilesDir},
      {"Rules", c.Rules},
      {"RulesState", c.RulesState},
      {"StopGrace", Seconds(c.StopGrace)},
      {"IdleClose", Seconds(c.IdleClose)},
      {"ExitGrace", Seconds(c.ExitGrace)},
      {"BGWait", Seconds(c.BGWait)},
  };
}

int RunConfigShow(const base::Context&, Env& env, const std::vector<std::string>& args) {
  auto fs = MakeFlagSet(env, ConfigShowCommand());
  ConfigLoader load = ConfigFlags(*fs, env);
  if (!fs->Parse(args)) return 2;
  // The loader runs only after Parse, when the override flags hold their values.
  auto cfg = load();
  if (!cfg) {
    ErrorLine(env, cfg.error().What());
    return 1;
  }
  // The mask goes on a copy, which leaves the loaded configuration as it was. An empty token stays
  // empty, so the output still shows whether one is set.
  config::Config shown = *cfg;
  if (!shown.UIToken.empty()) shown.UIToken = "***";
  auto text = json::Marshal(ConfigJSON(shown));
  if (!text) {
    ErrorLine(env, text.error().What());
    return 1;
  }
  env.Out() << Indent(*text, "  ") << "\n";
  return 0;
}

}  // namespace

void RegisterConfig(Registry& r) {
  Command c = ConfigShowCommand();
  c.Run = RunConfigShow;
  r.Register(std::move(c));
}

}  // namespace orim::cli
