// The files and names a run is started with: its MCP configuration, its
// settings file, the helper program, the skills text and the browser
// session (the full forms live with the run environment, runenv.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/runenv.h"
#include "store/messages.h"
#include "winproc/groups.h"

namespace orim::runner {

// "<DataDir>/run/<task>.settings.json", written for the run; its path.
Result<std::string> WriteRunSettings(const base::Context& ctx, const config::Config& cfg,
                                     registry::Registry* reg, int64_t task, const std::string& helper_cmd,
                                     const std::vector<std::string>& helpers);
void RemoveRunSettings(const config::Config& cfg, int64_t task);
// The skills text every appended prompt starts with.
std::string nativeSkillContext();
// Names the run's browser session in the environment; "" for none.
std::string runBrowserEnv(std::map<std::string, std::string>& env, int64_t task);
// Hand-off messages first.
std::vector<store::Message> handoffFirst(std::vector<store::Message> msgs);
// The Windows completions of a child environment (winproc/groups.h).
using winproc::completeEnv;
using winproc::windowsEnv;

}  // namespace orim::runner
