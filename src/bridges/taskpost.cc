// Where a task's and a sub-agent's posts go, in the plain form that keeps
// everything in the target chat: a task's posts without a topic, and a
// sub-agent's text prefixed with its name in brackets.
#include "base/strings.h"
#include "base/utf8.h"
#include "bridges/telegram.h"

namespace orim::bridges {

std::string shorten(std::string_view s, size_t max) {
  if (max == 0 || base::RuneCount(s) <= max) return std::string(s);
  size_t i = 0;
  for (size_t n = 0; n + 1 < max && i < s.size(); ++n) i += base::DecodeRune(s, i).size;
  return std::string(s.substr(0, i)) + "\u2026";
}

store::Task Telegram::getTask(const base::Context& ctx, int64_t id) {
  if (b.Core != nullptr) {
    if (auto got = b.Core->GetTask(ctx, id); got && got->first) return *got->first;
  }
  store::Task t;
  t.ID = id;
  t.Kind = "task";
  return t;
}

sendResult Telegram::taskPost(const base::Context& ctx, const store::Task& t, std::string_view md,
                              const std::vector<FileRef>& files, const std::optional<json::Value>& keyboard) {
  if (t.AgentID) return toAgent(ctx, *t.AgentID, md, files, keyboard);
  if (!files.empty()) return post(ctx, md, files, std::nullopt, target(), false);
  return send(ctx, md, std::nullopt, keyboard, target(), false);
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

sendResult Telegram::toAgent(const base::Context& ctx, int64_t agent, std::string_view md,
                             const std::vector<FileRef>& files, const std::optional<json::Value>& keyboard) {
  // The prefix starts with "[", so trimming both ends trims only the end.
  const std::string text(base::TrimPySpace("[" + agentName(ctx, agent) + "] " + std::string(md)));
  if (!files.empty()) return post(ctx, text, files, std::nullopt, target(), false);
  return send(ctx, text, std::nullopt, keyboard, target(), false);
}

}  // namespace orim::bridges
