// The Windows completions of a child environment, the account mode's JSON
// form and the small run-file helpers the run start shares.
#include <fmt/format.h>

#include "base/strings.h"
#include "runner/oversize.h"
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

std::string Runner::runSettingsPath(int64_t task) const { return RunSettingsPath(Cfg, task); }

std::vector<store::Message> handoffFirst(std::vector<store::Message> msgs) { return handoffOrdered(std::move(msgs)); }

}  // namespace orim::runner
