// The files and names a run is started with: its MCP configuration, its
// settings file, the helper program, the skills text and the browser
// session. The forms here are the least a run needs; the full ones come
// with the run environment (persona, tools, token helpers, browser).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "store/messages.h"

namespace orim::runner {

// Writes the object as two-space indented JSON, owner-only: a temporary
// file beside the target, created exclusively without following links,
// renamed over it.
Result<void> writeJSONFile(const std::string& path, const json::Obj& obj);
// "<DataDir>/run/<task>.settings.json", written for the run; its path.
Result<std::string> WriteRunSettings(const base::Context& ctx, const config::Config& cfg,
                                     registry::Registry* reg, int64_t task, const std::string& helper_cmd,
                                     const std::vector<std::string>& helpers);
void RemoveRunSettings(const config::Config& cfg, int64_t task);
// The program the engine starts as helper: this executable.
std::string HelperPath();
// The skills text every appended prompt starts with.
std::string nativeSkillContext();
// Names the run's browser session in the environment; "" for none.
std::string runBrowserEnv(std::map<std::string, std::string>& env, int64_t task);
// Hand-off messages first.
std::vector<store::Message> handoffFirst(std::vector<store::Message> msgs);
// The Windows completions of a child environment.
void windowsEnv(std::map<std::string, std::string>& env, const base::LookupEnv& lookup,
                const std::function<std::string(const std::string&)>& git_bash);
// windowsEnv with this system's Git Bash finder (none off Windows).
void completeEnv(std::map<std::string, std::string>& env, const base::LookupEnv& lookup);

}  // namespace orim::runner
