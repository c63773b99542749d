/*
 * Binds the catalogue's tools to their bodies and runs the calls. registerTools fills tools_ while
 * the server is constructed; callTool then finds the tool, decodes its arguments, ties the call to
 * its HTTP request through Linked and runs the body on a fresh Call. Bodies learn who is calling
 * from that record: task() resolves the secret, caller() loads the rows, and sub() and main()
 * narrow them. Rejected arguments and ToolErrors reach the agent with their message; any other
 * failure is logged and shown as a short text.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/strings.h"
#include "core/errors.h"
#include "mcpserver/tools.h"

namespace orim::mcpserver {

namespace {

// Being noreturn, it lets registerTools use the body and the fields right after their checks
// without an else branch.
[[noreturn]] void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}


}  // namespace

// The message is kept twice: as the error's text and in the ToolError detail, which is what
// callTool looks for. It is copied first because msg is moved into the detail.
Error MakeToolError(std::string msg) {
  std::string text = msg;
  return Error(kErrTool, std::move(text)).WithDetail(ToolError{std::move(msg)});
}

Error NotAvailable(std::string_view what) { return MakeToolError(fmt::format("{} is not available yet", what)); }

// PyDumps and DumpU differ only in the flag they pass on; both turn a failed conversion into the
// text "null".
std::string PyDumps(const json::Value& v) { return json::PyDumps(v, true).value_or("null"); }
std::string DumpU(const json::Value& v) { return json::PyDumps(v, false).value_or("null"); }

void Server::registerTools() {
  // The match is checked one way: a catalogue entry without a body aborts below, while a body the
  // catalogue does not name is just not registered.
  const std::map<std::string_view, std::function<Result<std::string>(Call&)>> bodies{
      {"ask_owner", AskOwner},
      {"file_decision", FileDecisionTool},
      {"notify_owner", NotifyOwner},
      {"send_to_group", SendToGroup},
      {"list_groups", ListGroups},
      {"transcribe_media", TranscribeMedia},
      {"speak", Speak},
      {"add_connector", AddConnector},
      {"create_task", CreateTaskTool},
      {"list_tasks", ListTasks},
      {"request_review", RequestReview},
      {"list_my_inbox", ListMyInbox},
      {"withdraw_inbox_item", WithdrawInboxItem},
      {"list_agents", ListAgents},
      {"agent_status", AgentStatus},
      {"tell_agent", TellAgent},
      {"draft_agent", DraftAgent},
      {"inbox_summary", InboxSummary},
      {"decide", DecideTool},
  };
  for (const ToolEntry& entry : Catalogue().main_chat) {
    auto body = bodies.find(entry.name);
    if (body == bodies.end()) Stop("mcpserver: no body for tool " + entry.name);
    auto fields = FieldsOf(entry.inputSchema);
    if (!fields) Stop(fmt::format("mcpserver: tool {}: {}", entry.name, fields.error().Message()));
    tools_.emplace(entry.name, Tool{entry.name, std::move(*fields), body->second});
  }
}

json::Obj Server::callTool(mcp::ToolCall& tc) {
  auto it = tools_.find(tc.Name());
  if (it == tools_.end()) return mcp::TextResult("Unknown tool: " + tc.Name(), true);
  const Tool& tool = it->second;
  const std::string short_text = "Error executing tool " + tool.name;
  auto [ctx, release] = Linked(tc.Ctx(), tc.Headers());
  // Runs release on each way out, exceptions included. It is declared outside the try block, so
  // the context is not yet cancelled by release when ctx.Done() is read below, and a true there
  // means a real cancellation.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } rel{release};
  try {
    auto args = DecodeArgsValue(tool.name, tool.fields, tc.Arguments());
    if (!args) {
      logf("tool {} rejected arguments", base::Quote(tool.name));
      return mcp::TextResult(short_text + ": " + args.error().Message(), true);
    }
    Call call(this, ctx, &tc, std::move(*args), tool.name);
    auto r = tool.run(call);
    if (r) return mcp::TextResult(*r, false);
    const Error& err = r.error();
    if (const ToolError* te = As<ToolError>(err)) {
      logf("tool {} failed: {}", base::Quote(tool.name), base::Quote(te->Msg));
      return mcp::TextResult(short_text + ": " + te->Msg, true);
    }
    // Only the log line differs; the agent gets the same short text either way.
    if (ctx.Done()) {
      logf("tool {} cancelled: {}", base::Quote(tool.name), err.Message());
    } else {
      logf("tool {} raised an unexpected error: {}", base::Quote(tool.name), err.Message());
    }
    return mcp::TextResult(short_text, true);
  } catch (const std::exception& e) {
    logf("tool {} panicked: {}", tool.name, e.what());
  } catch (...) {
    logf("tool {} panicked: unknown fault", tool.name);
  }
  return mcp::TextResult(short_text, true);
}

// ---- the per-call record

Result<int64_t> Call::task() {
  // A call without a request has an empty secret, for which TaskOf finds no task, so it fails as
  // an unknown task.
  std::string secret = req ? TaskSecret(req->Headers()) : std::string();
  auto id = s->TaskOf(secret);
  if (!id) return Fail(Error(kErrUnknownTask, "unknown task"));
  return *id;
}

Result<std::pair<store::Task, std::optional<store::Agent>>> Call::caller() {
  int64_t id = TRY(task());
  std::optional<store::Task> t = TRY(core().Task(ctx, id));
  if (!t) return Fail(Errorf("task {} is gone", id));
  std::optional<store::Agent> a;
  // An AgentID that is absent or 0 means no sub-agent. The agent is also empty when the id is set
  // but its row is missing, so an empty second member alone does not prove the main agent.
  if (t->AgentID && *t->AgentID != 0) a = TRY(core().Agent(ctx, *t->AgentID));
  return std::make_pair(std::move(*t), std::move(a));
}

Result<std::pair<store::Task, store::Agent>> Call::sub() {
  auto [t, a] = TRY(caller());
  if (!a) {
    return Fail(MakeToolError(
        "this tool is for sub-agents (their own reviews and inbox); the main agent uses agent_status or tell_agent "
        "instead"));
  }
  return std::make_pair(std::move(t), std::move(*a));
}

Result<store::Task> Call::main() {
  auto [t, a] = TRY(caller());
  if (a) {
    return Fail(MakeToolError(
        "only the main agent's chat can use this: sub-agents do not control each other (coordination goes through "
        "the main agent)"));
  }
  // Tests AgentID again because caller() also leaves the agent empty for a missing row: a chat
  // task with AgentID 7 and no agent 7 is refused here.
  if (t.Kind != "chat" || (t.AgentID && *t.AgentID != 0)) {
    return Fail(MakeToolError("only the main agent's chat can use this, not a background task"));
  }
  return t;
}

Result<mcpserver::Agents*> Call::agents() {
  // The pointer handed out is borrowed from the server's options; the caller must not delete it.
  if (!s->opts().Agents) return Fail(NotAvailable("the sub-agent model"));
  return s->opts().Agents.get();
}

Result<store::Agent> Call::targetAgent(const std::string& ref) {
  json::Value look = ref;
  // An all-digit reference is looked up as a number: "12" becomes 12. "-5", or digits that
  // ParseInt refuses, stay a text.
  if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos) {
    if (auto n = base::ParseInt(ref, 10)) look = *n;
  }
  const std::string refusal =
      fmt::format("no sub-agent {}; list_agents shows them", json::PyReprMessage(json::Value(ref)));
  std::string_view trimmed = base::TrimSpace(ref);
  if (trimmed.empty() || trimmed[0] != '@') {
    auto a = core().AgentRow(ctx, look);
    if (a) return std::move(*a);
    // Only "not found" goes on to the handle lookup; any other error is returned, so a store
    // failure is not reported as a missing agent.
    if (!Is(a.error(), core::kErrAgentNotFound)) return Fail(a.error());
  }
  std::optional<store::Agent> a = TRY(core().AgentByHandle(ctx, ref));
  if (!a) return Fail(MakeToolError(refusal));
  return std::move(*a);
}

// Sends nothing unless the client supplied a progress token, and a failed notification is only
// logged, so it cannot fail the tool.
void Call::progress(const std::string& text) {
  if (req == nullptr) return;
  const json::Value* token = req->Meta().Get("progressToken");
  if (token == nullptr || token->IsNull()) return;
  // Progress must rise: each notification of the call counts one more.
  ++progress_n_;
  auto r = req->Notify("notifications/progress",
                       json::Obj{{"progressToken", *token}, {"progress", progress_n_}, {"message", text}});
  if (!r) s->logf("progress for {}: {}", name, r.error().Message());
}

}  // namespace orim::mcpserver
