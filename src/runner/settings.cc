// The run settings file (token helper, permission rules, RTK and
// verification hooks), the helper program and its quoted command lines.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "paths/paths.h"
#include "runner/runfiles.h"
#include "runner/runner.h"
#include "winacl/winacl.h"

namespace orim::runner {

// Builds the settings JSON a run is started with and writes it to a per-task file under the data
// directory. WriteRunSettings drives the rest: RunSettings supplies the base object with the
// permission rules from the registry, addRTK adds the tool hook and widens those rules, and the
// verification hooks come last. That order matters, since addRTK replaces the whole hooks object
// while the verification step copies the existing one and adds to it. RemoveRunSettings deletes
// the file at the path RunSettingsPath gives for the task.
std::string HostOS() { return paths::RunningOS(); }

// The result goes into a command string, not an argument list, so it has to be quoted. A Windows
// file name cannot contain a double quote, so there the path is wrapped as it stands.
std::string quoteProgram(const std::string& os, const std::string& path) {
  if (os == "windows") return "\"" + path + "\"";
  return base::ShQuote(path);
}

std::string helperCommand(const std::string& os, const std::string& program) {
  return quoteProgram(os, program) + " token-helper";
}

// If the link to the running executable cannot be read, the bare program name is returned; if only
// resolving it fails, the unresolved link target is.
std::string HelperPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "orim-agent";
  auto resolved = std::filesystem::canonical(self, ec);
  return ec ? self.string() : resolved.string();
}

// The second value tells whether the file exists as a regular file; the path is returned either
// way. "/opt/app/desk.exe" gives "/opt/app/orim-agent.exe", and a bare "desk.exe" gives the
// relative "orim-agent.exe".
std::pair<std::string, bool> ConsoleHelper(const std::string& desktop) {
  const std::string dir = std::filesystem::path(desktop).parent_path().string();
  const std::string p = dir.empty() ? "orim-agent.exe" : dir + "/orim-agent.exe";
  struct stat st{};
  return {p, ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)};
}

std::string RunSettingsPath(const config::Config& cfg, int64_t task) {
  return fmt::format("{}/run/{}.settings.json", cfg.DataDir, task);
}

void RemoveRunSettings(const config::Config& cfg, int64_t task) { ::unlink(RunSettingsPath(cfg, task).c_str()); }

Result<json::Obj> RunSettings(const base::Context& ctx, const registry::Registry* reg) {
  json::Value deny = json::List{}, ask = json::List{};
  if (reg != nullptr) {
    json::Obj v = TRY(reg->Values(ctx, {"guardrails.deny", "guardrails.ask"}));
    // A missing value or one that is not a list leaves the empty list in place, so both keys are
    // always written as lists.
    if (const json::Value* d = v.Get("guardrails.deny"); d != nullptr && d->IsList()) deny = *d;
    if (const json::Value* a = v.Get("guardrails.ask"); a != nullptr && a->IsList()) ask = *a;
  }
  return json::Obj{{"switchModelsOnFlag", false},
                   {"fallbackModel", json::List{}},
                   {"permissions", json::Obj{{"deny", deny}, {"ask", ask}}}};
}

void addRTK(json::Obj& settings, const std::string& os, const std::string& rtk) {
  json::Obj group{{"matcher", "Bash"},
                  {"hooks", json::List{json::Obj{{"type", "command"},
                                                 {"command", quoteProgram(os, rtk) + " hook claude"}}}}};
  // This drops hooks set earlier, so other hooks must be added after this call.
  settings.Set("hooks", json::Obj{{"PreToolUse", json::List{group}}});
  json::Value* perms = settings.Get("permissions");
  if (perms == nullptr || !perms->IsObj()) return;
  for (const char* key : {"deny", "ask"}) {
    json::List list;
    if (const json::Value* cur = perms->IfObj()->Get(key); cur != nullptr && cur->IsList()) list = *cur->IfList();
    // Seeded with the rules already present, so a twin the owner wrote by hand is not added again.
    std::set<std::string> have;
    for (const auto& e : list) {
      if (e.IsString()) have.insert(std::string(e.Str()));
    }
    json::List added;
    for (const auto& e : list) {
      if (!e.IsString()) continue;
      std::string_view rule = e.Str();
      // Passing both tests means at least the six characters of "Bash()", so the length below
      // cannot go under zero. "Bash(rm:*)" has ten, which leaves the four of "rm:*" and gives the
      // twin "Bash(rtk rm:*)"; the rule then also covers the command when it is run through rtk.
      if (!rule.starts_with("Bash(") || !rule.ends_with(")")) continue;
      std::string inner(rule.substr(5, rule.size() - 6));
      if (inner.empty() || inner.starts_with("rtk ")) continue;
      std::string twin = "Bash(rtk " + inner + ")";
      if (!have.insert(twin).second) continue;
      added.push_back(twin);
    }
    // Appended only now, because growing the list inside the loop above would invalidate its
    // iteration.
    for (auto& a : added) list.push_back(std::move(a));
    perms->IfObj()->Set(key, list);
  }
}

Result<std::string> WriteRunSettings(const base::Context& ctx, const config::Config& cfg, registry::Registry* reg,
                                     int64_t task, const std::string& helper_cmd,
                                     const std::vector<std::string>& helpers) {
  json::Obj settings = TRY(RunSettings(ctx, reg));
  if (!helper_cmd.empty()) settings.Set("apiKeyHelper", helper_cmd);
  const std::string os = HostOS();
  Tools tools = BundledTools(ctx, &cfg, reg);
  if (tools.RTK && !tools.RTK->Exec.empty()) addRTK(settings, os, tools.RTK->Exec[0]);
  // Without a registry the verification hooks are on; a registry that cannot be read fails the
  // call before any file is written.
  bool verify = true;
  if (reg != nullptr) verify = TRY(reg->Bool(ctx, "tools.verification.enabled"));
  if (verify) {
    const std::string helper = !helpers.empty() ? helpers[0] : HelperPath();
    const std::string state = cfg.DataDir + "/verification";
    json::Obj hooks;
    // Starts from the existing hooks so that the PreToolUse entry from addRTK survives.
    if (const json::Value* h = settings.Get("hooks"); h != nullptr && h->IsObj()) hooks = *h->IfObj();
    hooks.Set("UserPromptSubmit",
              json::List{json::Obj{{"hooks", json::List{json::Obj{
                                                 {"type", "command"},
                                                 {"command", quoteProgram(os, helper) + " verify-baseline --state " +
                                                                 quoteProgram(os, state)},
                                                 {"timeout", 15}}}}}});
    hooks.Set("Stop", json::List{json::Obj{
                          {"hooks", json::List{json::Obj{{"type", "command"},
                                                         {"command", quoteProgram(os, helper) + " verify-run --state " +
                                                                         quoteProgram(os, state)},
                                                         {"timeout", 120}}}}}});
    settings.Set("hooks", hooks);
  }
  const std::string dir = cfg.DataDir + "/run";
  TRY(winacl::MkdirAll(dir, 0700));
  const std::string path = RunSettingsPath(cfg, task);
  TRY(writeJSONFile(path, settings));
  return path;
}

}  // namespace orim::runner
