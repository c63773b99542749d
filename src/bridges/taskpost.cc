// Where a task's and a sub-agent's posts go, in the plain form that keeps
// everything in the target chat: a task's posts without a topic, and a
// sub-agent's text prefixed with its name in brackets.
#include "bridges/telegram.h"

namespace orim::bridges {

store::Task Telegram::getTask(const base::Context& ctx, int64_t id) {
  if (b.Core != nullptr) {
    if (auto got = b.Core->GetTask(ctx, id); got && got->first) return *got->first;
  }
  store::Task t;
  t.ID = id;
  t.Kind = "task";
  return t;
}

sendResult Telegram::taskPost(const base::Context& ctx, const store::Task& task, std::string_view md,
                              const std::vector<FileRef>& files, std::optional<json::Value> keyboard) {
  if (task.AgentID) return toAgent(ctx, *task.AgentID, md, files, std::move(keyboard));
  if (!files.empty()) return post(ctx, md, files, std::nullopt, target(), false);
  return send(ctx, md, std::nullopt, std::move(keyboard), target(), false);
}

std::string Telegram::agentName(const base::Context& ctx, int64_t id) {
  if (b.Core != nullptr) {
    if (auto agents = b.Core->ListAgents(ctx); agents) {
      for (const Agent& a : *agents) {
        if (a.ID == id && !a.Name.empty()) return a.Name;
      }
    }
  }
  return fmt::format("Agent {}", id);
}

sendResult Telegram::toAgent(const base::Context& ctx, int64_t id, std::string_view md,
                             const std::vector<FileRef>& files, std::optional<json::Value> keyboard) {
  const std::string text = rstripPy("[" + agentName(ctx, id) + "] " + std::string(md));
  if (!files.empty()) return post(ctx, text, files, std::nullopt, target(), false);
  return send(ctx, text, std::nullopt, std::move(keyboard), target(), false);
}

}  // namespace orim::bridges
