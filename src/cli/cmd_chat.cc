// chat clear: a fresh session in a chat, done by the running server through
// its operator socket (the run may be live in that process).
#include <unistd.h>

#include "cli/cli.h"
#include "cli/input.h"
#include "cli/ops_client.h"
#include "json/json.h"

namespace orim::cli {
namespace {

// Sends one POST to the running agent's operator socket, asking it to clear a chat, and turns the
// JSON answer into a single line of text. ChatClearCommand holds the texts, and both the
// registration and RunChatClear build from it, so a usage line printed on a mistake matches the
// registered command. The handler goes from flags to configuration to socket to request, and each
// step returns at once when it fails: 2 for bad usage, 1 for a later failure.
Command ChatClearCommand() {
  Command c;
  c.Name = "chat clear";
  c.Usage = "[--agent SLUG | --task ID] [--handoff] [config flags]";
  c.Summary = "start a fresh session in a chat through the running agent (root on Linux)";
  return c;
}

int RunChatClear(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = ChatClearCommand();
  auto fs = MakeFlagSet(env, cmd);
  std::string* agent = fs->String("agent", "", "a sub-agent's slug (default: the main chat)");
  int64_t* task = fs->Int("task", 0, "the conversation's task id instead of --agent");
  bool* handoff = fs->Bool("handoff", false, "start the fresh session from a summary of the old one");
  ConfigLoader load = ConfigFlags(*fs, env);
  if (!fs->Parse(args)) return 2;
  // Zero stands for "no --task", so --task 0 acts like leaving it out, while --task -1, or --task
  // 5 together with --agent, prints the usage line.
  if (!fs->Args().empty() || (!agent->empty() && *task != 0) || *task < 0) {
    UsageLine(env, cmd);
    return 2;
  }
  auto cfg = LoadRefusing(env, load, "chat clear must run as root");
  if (!cfg) return 1;
  auto socket = opsSocket(cfg->DataDir);
  if (!socket) {
    ErrorLine(env, socket.error().What());
    return 1;
  }
  json::Obj body;
  // Options left at their defaults are not sent: a plain call posts an empty object.
  if (!agent->empty()) body.Add("agent", *agent);
  if (*task != 0) body.Add("task", *task);
  if (*handoff) body.Add("handoff", true);
  outbound::Request req;
  req.Method = "POST";
  req.URL = "http://127.0.0.1/chat/clear";
  outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  req.Body = json::Marshal(body).value_or("{}");

  auto [cctx, cancel] = ctx.WithTimeout(std::chrono::seconds(60));
  auto client = opsClient(*socket);
  auto resp = opsCall(cctx, *client, req, 64 << 10);
  cancel();
  if (!resp) {
    ErrorLine(env, Wrap(resp.error(), fmt::format("cannot reach the running agent on {} (is it running? orim-agent "
                                                  "doctor)",
                                                  *socket))
                       .What());
    return 1;
  }
  if (resp->Status != 200) {
    ErrorLine(env, opsRefusal(resp->Status, resp->Body).What());
    return 1;
  }
  auto v = json::ParseJSON(resp->Body);
  // task_id is the one field the answer must have, because the success line dereferences it
  // without another check.
  if (!v || !v->IsObj() || !(*v)["task_id"].Int()) {
    Error cause = v ? (v->IsObj() ? Error("task_id: not an integer") : Error("not a JSON object")) : v.error();
    ErrorLine(env, Wrap(cause, "unreadable answer from the agent").What());
    return 1;
  }
  const std::string slug((*v)["agent"].Str());
  const std::string who = slug.empty() ? std::string("the main chat") : "sub-agent " + slug + "'s chat";
  // The wording follows the handoff value in the answer, not the flag, so it reports what the
  // agent says it did.
  const std::string what = (*v)["handoff"].Bool() ? "a fresh session starts now from a summary of the old one"
                                                  : "a fresh session starts with the next message";
  env.Out() << fmt::format("Cleared {} (task {}): {}.\n", who, *(*v)["task_id"].Int(), what);
  return 0;
}

}  // namespace

void RegisterChat(Registry& r) {
  Command c = ChatClearCommand();
  c.Run = RunChatClear;
  r.Register(std::move(c));
}

}  // namespace orim::cli
