/*
 * Carries out the rule engine's requests by forwarding them to the application core, its store and
 * the command runner. Calls that take an optional agent id resolve it through agent() first, so a
 * failed lookup ends the call before a task or message is created. RunCheck does the most work
 * here: it assembles an environment, picks a shell and runs the command. Methods that reach the
 * core dereference Core directly, so it has to be set before they are used.
 */
#include "rules/coreapi.h"

#include "runner/runenv.h"
#include "runner/runner.h"
#include "winproc/winproc.h"

namespace orim::rules {


// The command stays a single argument, so the chosen shell does all the parsing and no quoting is
// added here.
Shell CheckShell(const std::string& goos, const std::string& git_bash, const std::string& command) {
  if (goos != "windows") return Shell{{"sh", "-c", command}, "sh"};
  if (!git_bash.empty()) return Shell{{git_bash, "-c", command}, "bash"};
  return Shell{{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", command}, "powershell"};
}

// No id is a success with no agent, while an id whose row cannot be read is an error.
Result<std::optional<store::Agent>> CoreAPI::agent(const base::Context& ctx, std::optional<int64_t> id) {
  if (!id) return std::optional<store::Agent>();
  store::Agent a = TRY(Core->AgentRow(ctx, *id));
  return std::optional<store::Agent>(std::move(a));
}

Result<store::InboxItem> CoreAPI::AddAlert(const base::Context& ctx, int64_t agent, const std::string& title,
                                           const std::string& body, const json::Value& ref) {
  store::NewInboxItem item;
  item.Kind = "alert";
  item.Title = title;
  item.Body = body;
  item.AgentID = agent;
  item.Ref = ref;
  return Core->Store()->AddInboxItem(ctx, item);
}

Result<store::Task> CoreAPI::CreateTask(const base::Context& ctx, const std::string& prompt,
                                        const std::string& title, bool batch, std::optional<int64_t> id,
                                        const std::string& model) {
  std::optional<store::Agent> a = TRY(agent(ctx, id));
  return Core->CreateTask(ctx, prompt, title, batch, a, model);
}

Result<std::optional<store::Agent>> CoreAPI::FindAgent(const base::Context& ctx, const std::string& slug) {
  // An empty slug means no agent and is answered without asking the store.
  if (slug.empty()) return std::optional<store::Agent>();
  return Core->Store()->Agent(ctx, std::string_view(slug));
}

Result<std::optional<TaskInfo>> CoreAPI::GetTask(const base::Context& ctx, int64_t id) {
  return Core->GetTask(ctx, id);
}

Result<std::vector<store::Task>> CoreAPI::ListTasks(const base::Context& ctx, int64_t limit) {
  store::TaskFilter f;
  f.Limit = limit;
  return Core->Store()->Tasks(ctx, f);
}

Result<store::Message> CoreAPI::Notify(const base::Context& ctx, const std::string& text,
                                       std::optional<int64_t> id) {
  std::optional<store::Agent> a = TRY(agent(ctx, id));
  // The message needs a task to live in, so the agent's chat is looked up first and its ID used
  // below.
  store::Task chat = TRY(Core->ChatTask(ctx, a));
  return Core->Notify(ctx, chat.ID, text);
}

std::string CoreAPI::OwnerName(const base::Context& ctx) { return runner::OwnerName(ctx, Core->Reg()); }

Result<CheckResult> CoreAPI::RunCheck(const base::Context& ctx, const std::string& command, Seconds timeout) {
  const config::Config& cfg = Core->Cfg();
  std::map<std::string, std::string> env;
  // There are two layers: no value at all selects the default environment, while a value holding
  // an error stops the check.
  if (auto ce = Core->ClaudeEnv(ctx)) {
    if (!*ce) return ce->error();
    env = std::move(**ce);
  } else {
    env = winproc::DefaultRunEnv(cfg);
  }
  std::string os = goos.empty() ? runner::HostOS() : goos;
  std::string bash;
  if (os == "windows") {
    // The search uses the PATH the command itself will get. Testing with contains first keeps
    // operator[] from inserting an empty PATH into env, which is handed to the command later.
    std::string path = env.contains("PATH") ? env["PATH"] : "";
    bash = FindGitBash ? FindGitBash(path) : winproc::GitBash(path);
  }
  Shell sh = CheckShell(os, bash, command);
  winproc::CmdOptions opt;
  opt.Dir = env.contains("HOME") ? env["HOME"] : "";
  opt.Timeout = timeout;
  opt.Env = env;
  // The engine fires on any non-blank output of a successful check, so text on standard error must
  // not count.
  opt.StdoutOnly = true;
  winproc::CmdOutcome out = RunCmd ? RunCmd(ctx, cfg, sh.Argv, opt) : winproc::RunCmd(ctx, cfg, sh.Argv, opt);
  // Only a failure reported in Err is an error here; a non-zero exit code is an ordinary result
  // for the engine to judge.
  if (out.Err) return *out.Err;
  return CheckResult{sh.Name, out.Res.Code, std::move(out.Res.Output)};
}

Result<json::Obj> CoreAPI::SendToGroup(const base::Context& ctx, const std::string& group, const std::string& text,
                                       const std::optional<std::string>& bridge) {
  if (!SendToGroupFunc) return Error("group posting is not available");
  return SendToGroupFunc(ctx, group, text, bridge);
}

}  // namespace orim::rules
