// The task tools: create_task and list_tasks.
#include "core/errors.h"
#include "mcpserver/tools.h"

namespace orim::mcpserver {

Result<std::string> CreateTaskTool(Call& c) {
  auto [task, own] = TRY(c.caller());
  if (task.Kind != "chat") {
    return Fail(MakeToolError("only a chat session can create tasks; a background task does the work itself"));
  }
  // By default the new task goes to the caller's own agent, which may be none.
  std::optional<store::Agent> target = own;
  if (auto ref = c.args.opt("agent")) {
    store::Agent a = TRY(c.targetAgent(*ref));
    // A missing agent ID and the ID 0 both mean the main chat, which may pick any agent that
    // targetAgent accepts. A sub-agent may name only itself: from agent 3, a reference to 3 passes
    // and one to 5 is refused.
    const bool mainChat = !task.AgentID || *task.AgentID == 0;
    if (!mainChat && !(own && own->ID == a.ID)) {
      return Fail(MakeToolError("a sub-agent cannot start work in another sub-agent; ask the main agent through the owner"));
    }
    target = std::move(a);
  }
  std::string model = c.args.opt("model").value_or("");
  auto t = c.core().CreateTask(c.ctx, c.args.str("prompt"), "", c.args.flag("batch"), target, model);
  if (!t) {
    // These two kinds are something the agent can act on, so their message is shown; others go up
    // as they are.
    if (Is(t.error(), core::kErrCoreValue) || Is(t.error(), core::kErrAgentState)) {
      return Fail(MakeToolError(t.error().Message()));
    }
    return Fail(t.error());
  }
  // The agent is null when the task has no target.
  return PyDumps(json::Obj{{"task_id", t->ID},
                           {"status", t->Status},
                           {"agent", target ? json::Value(target->Slug) : json::Value()},
                           {"model", t->Model}});
}

Result<std::string> ListTasks(Call& c) {
  TRY(c.task());
  // A status that is not given is passed on as an empty string.
  std::string status = c.args.opt("status").value_or("");
  std::vector<store::Task> tasks = TRY(c.core().Tasks(c.ctx, status, 50));
  json::List out;
  for (const store::Task& t : tasks) {
    out.push_back(json::Obj{{"id", t.ID}, {"title", t.Title}, {"status", t.Status}, {"batch", t.Batch}});
  }
  return DumpU(out);
}

}  // namespace orim::mcpserver
