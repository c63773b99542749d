// Forum topics and sub-agent threads: a topic per background task and per
// sub-agent in forum mode, found or made once under topicMu and kept in the
// saved state; the reverse lookups for inbound messages; the cached list of
// sub-agents; speaking for a sub-agent (its topic, or the "[Name] " prefix
// in the owner's private chat, remembered for replies).
#include "base/strings.h"
#include "base/utf8.h"
#include "bridges/telegram.h"

namespace orim::bridges {

namespace {

constexpr size_t kTopicName = 128;

std::string topicName(std::string_view name) { return shorten(name, kTopicName); }

// The first topic-holder whose topic is the given one, in ascending id order.
std::optional<int64_t> holderOf(const std::map<int64_t, int64_t>& table, std::optional<int64_t> topic) {
  if (!topic) return std::nullopt;
  for (const auto& [id, t] : table) {
    if (t == *topic) return id;
  }
  return std::nullopt;
}

}  // namespace

std::string shorten(std::string_view s, size_t max) {
  if (max == 0 || base::RuneCount(s) <= max) return std::string(s);
  size_t i = 0;
  for (size_t n = 0; n + 1 < max && i < s.size(); ++n) i += base::DecodeRune(s, i).size;
  return std::string(s.substr(0, i)) + "\u2026";
}

std::optional<int64_t> Telegram::createTopic(const base::Context& ctx, int64_t chat, const std::string& name) {
  const sendResult r = call(ctx, "createForumTopic", json::Obj{{"chat_id", chat}, {"name", name}}, std::nullopt,
                            false);
  if (!r.ok) return std::nullopt;
  auto v = json::ParseJSON(r.raw);
  if (!v || !v->IsObj()) return std::nullopt;
  const int64_t id = botapi::LenientInt(v->Val("message_thread_id"));
  if (id == 0) return std::nullopt;
  return id;
}

std::optional<int64_t> Telegram::thread(const base::Context& ctx, const store::Task& t) {
  if (!isForum()) return std::nullopt;
  if (t.AgentID) return agentThread(ctx, *t.AgentID);
  if (t.Kind == "chat") return std::nullopt;
  std::lock_guard topicLock(topicMu_);
  std::optional<int64_t> chat;
  {
    std::lock_guard lock(mu_);
    if (auto it = topics_.find(t.ID); it != topics_.end()) return it->second;
    chat = chatID_;
  }
  if (!chat) return std::nullopt;
  std::string name = "#" + std::to_string(t.ID) + " " + t.Title;
  name = std::string(base::TrimPySpace(name));
  const auto made = createTopic(ctx, *chat, topicName(name));
  if (!made) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    topics_[t.ID] = *made;
  }
  save();
  return made;
}

std::optional<int64_t> Telegram::agentThread(const base::Context& ctx, int64_t agentID) {
  if (!isForum()) return std::nullopt;
  std::lock_guard topicLock(topicMu_);
  std::optional<int64_t> chat;
  {
    std::lock_guard lock(mu_);
    if (auto it = agentTopics_.find(agentID); it != agentTopics_.end()) return it->second;
    chat = chatID_;
  }
  if (!chat) return std::nullopt;
  const auto made = createTopic(ctx, *chat, topicName(agentName(ctx, agentID)));
  if (!made) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    agentTopics_[agentID] = *made;
  }
  save();
  return made;
}

std::optional<int64_t> Telegram::taskForThread(std::optional<int64_t> topic) const {
  std::lock_guard lock(mu_);
  return holderOf(topics_, topic);
}

std::optional<int64_t> Telegram::agentForThread(std::optional<int64_t> topic) const {
  std::lock_guard lock(mu_);
  return holderOf(agentTopics_, topic);
}

std::string Telegram::label(const store::Task& t) const {
  if (isForum() && !t.AgentID) return fmt::format("#{}", t.ID);
  return std::string(base::TrimPySpace(fmt::format("#{} {}", t.ID, base::TrimPySpace(t.Title))));
}

std::vector<Agent> Telegram::loadAgents(const base::Context& ctx) {
  std::vector<Agent> list;
  if (b.Core == nullptr) {
    base::Logf(b.Logf, "{}: cannot list sub-agents: no core", b.Name);
  } else if (auto got = b.Core->ListAgents(ctx); !got) {
    base::Logf(b.Logf, "{}: cannot list sub-agents: {}", b.Name, got.error().What());
  } else {
    list = std::move(*got);
  }
  std::lock_guard lock(mu_);
  agents_ = list;
  return list;
}

std::pair<std::optional<Agent>, bool> Telegram::findAgent(int64_t id) const {
  std::lock_guard lock(mu_);
  if (!agents_) return {std::nullopt, false};
  for (const Agent& a : *agents_) {
    if (a.ID == id) return {a, true};
  }
  return {std::nullopt, true};
}

std::optional<Agent> Telegram::agent(const base::Context& ctx, int64_t id) {
  if (auto [found, loaded] = findAgent(id); found) return found;
  (void)loadAgents(ctx);
  return findAgent(id).first;
}

std::optional<int64_t> Telegram::chatAgent(const base::Context& ctx, int64_t task) {
  bool loaded = false;
  {
    std::lock_guard lock(mu_);
    if (chatTID_ != 0 && task == chatTID_) return std::nullopt;
    loaded = agents_.has_value();
  }
  if (!loaded) (void)loadAgents(ctx);
  std::lock_guard lock(mu_);
  if (!agents_) return std::nullopt;
  for (const Agent& a : *agents_) {
    if (a.ChatTaskID && *a.ChatTaskID == task) return a.ID;
  }
  return std::nullopt;
}

std::string Telegram::agentName(const base::Context& ctx, int64_t id) {
  if (auto a = agent(ctx, id); a && !a->Name.empty()) return a->Name;
  return fmt::format("Agent {}", id);
}

sendResult Telegram::toAgent(const base::Context& ctx, int64_t agentID, std::string_view md,
                             const std::vector<FileRef>& files, const std::optional<json::Value>& keyboard) {
  const std::string prefix = "[" + agentName(ctx, agentID) + "] ";
  auto deliver = [&](std::optional<int64_t> topic, bool strict) {
    // The prefix starts with "[", so trimming both ends trims only the end.
    const std::string text = topic ? std::string(md) : std::string(base::TrimPySpace(prefix + std::string(md)));
    if (!files.empty()) return post(ctx, text, files, topic, target(), strict);
    return send(ctx, text, topic, keyboard, target(), strict);
  };
  std::optional<int64_t> topic = agentThread(ctx, agentID);
  sendResult r = deliver(topic, topic.has_value());
  if (r.threadGone) {
    base::Logf(b.Logf, "topic of sub-agent {} is gone: recreating it", agentID);
    bool removed = false;
    {
      std::lock_guard topicLock(topicMu_);
      std::lock_guard lock(mu_);
      if (auto it = agentTopics_.find(agentID); topic && it != agentTopics_.end() && it->second == *topic) {
        agentTopics_.erase(it);
        removed = true;
      }
    }
    if (removed) save();
    topic = agentThread(ctx, agentID);
    r = deliver(topic, false);
  }
  if (!topic) remember(r, agentID);
  if (r.threadGone) return {};
  return r;
}

void Telegram::remember(const sendResult& r, int64_t agentID) {
  if (!r.ok || !r.msg) return;
  {
    std::lock_guard lock(mu_);
    agentMsgs_.Put(r.msg->MessageID, agentID);
  }
  save();
}

void Telegram::onAgent(const json::Value& body) {
  std::lock_guard lock(mu_);
  if (!agents_) return;
  if (const json::Value* raw = body.Get("agent"); raw != nullptr && !raw->IsNull()) {
    if (auto a = Agent::FromJSON(*raw)) {
      for (Agent& have : *agents_) {
        if (have.ID != a->ID) continue;
        if (!a->Counts) a->Counts = have.Counts;
        have = std::move(*a);
        return;
      }
      agents_->push_back(std::move(*a));
      return;
    }
  }
  if (auto id = body.Val("id").Int()) {
    std::erase_if(*agents_, [&](const Agent& a) { return a.ID == *id; });
  }
}

}  // namespace orim::bridges
