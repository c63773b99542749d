// The chats: one long-lived chat task per sub-agent plus the main chat,
// posts into them, clearing, compacting and the chat's model (chats.cc);
// mentions, owner questions and decisions (mentions.cc); idle reflection
// (reflect.cc); the oversize reset and hand-off of a chat's engine session
// (handoff.cc). Its locks are leaves: none is held across a runner call or
// another store transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "bus/bus.h"
#include "core/env.h"
#include "core/tasks.h"
#include "json/json.h"
#include "store/store.h"

namespace orim::core {

// A decision an agent files for the owner.
struct Decision {
  std::string Title;
  std::string Body;
  std::string Recommendation;
  std::string Key;
  std::vector<std::string> Options;
};

// The idle-reflection bookkeeping: task id (decimal) -> epoch seconds.
struct reflectState {
  std::mutex mu;
  std::optional<std::map<std::string, double>> last;
};

// The automatic reset claims: chat task id -> time of the granted claim.
struct resetState {
  std::mutex mu;
  std::optional<std::map<int64_t, Time>> last;
};

// Automatic resets of one chat stay at least this far apart.
inline constexpr std::chrono::seconds kResetInterval{600};
// The reflection file in the data folder.
inline constexpr std::string_view kReflectFile = "idle-reflect.json";

namespace testing {
// The tests' view of a core's internals (tests/core/core_fixture.h).
struct CoreAccess;
}  // namespace testing

class ChatService {
 public:
  // The model of a chat is checked by tasks; clearWait is the pause
  // between looks at a stopped run.
  ChatService(Env& env, TaskService& tasks, std::chrono::milliseconds clearWait);
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;
  // Waits for the short-lived threads that post task ends.
  ~ChatService();

  // The prompt of a sub-agent's chat (the agents service renders it; none:
  // the main chat's prompt for every chat). Set once the agents service
  // stands, cleared before it goes.
  void UseAgentPrompts(std::function<std::string(const base::Context&, const store::Agent&)> prompt);
  bool HasAgentPrompts() const { return static_cast<bool>(agentPrompt_); }

  Result<std::string> Ask(const base::Context& ctx, int64_t task, const std::string& kind, const std::string& text,
                          const std::optional<std::vector<std::string>>& options);

  // ---- chats (chats.cc)

  Result<store::Agent> AgentRow(const base::Context& ctx, const json::Value& ref);
  std::string KnowledgePath(const base::Context& ctx, const store::Agent& agent) const;
  std::string TaskPrefix(const base::Context& ctx, const store::Agent& agent) const;
  std::string ChatPrompt(const base::Context& ctx, const store::Task* task);
  Result<store::Task> ChatTask(const base::Context& ctx, const std::optional<store::Agent>& agent);
  Result<store::Task> Chat(const base::Context& ctx, const std::string& text, const std::string& role,
                           const json::Value& event, const std::optional<store::Agent>& agent, bool checkAgent);
  Result<store::Task> GroupChat(const base::Context& ctx, const std::string& text);
  Result<bool> ChatBusy(const base::Context& ctx);
  Result<store::Task> ClearChat(const base::Context& ctx, const std::optional<store::Agent>& agent);
  Result<store::Task> ClearChatHandoff(const base::Context& ctx, const std::optional<store::Agent>& agent);
  Result<store::Task> CompactChat(const base::Context& ctx, const std::string& focus,
                                  const std::optional<store::Agent>& agent);
  Result<store::Task> SetChatModel(const base::Context& ctx, const std::string& model,
                                   const std::optional<store::Agent>& agent);

  // ---- mentions, questions and decisions (mentions.cc)

  Result<void> MarkChatSeen(const base::Context& ctx, std::optional<double> secs);
  Result<std::optional<double>> ChatSeen(const base::Context& ctx);
  Result<std::vector<store::Question>> OpenQuestions(const base::Context& ctx);
  Result<store::Question> Answer(const base::Context& ctx, int64_t question, const std::string& text);
  // (question, existed)
  Result<std::pair<store::Question, bool>> FileDecision(const base::Context& ctx, int64_t task, const Decision& d);

  // ---- idle reflection (reflect.cc)

  Result<std::vector<int64_t>> IdleReflect(const base::Context& ctx, Time now);
  int64_t IdleReflectMinutes(const base::Context& ctx) const;
  Result<double> LastActivity(const base::Context& ctx, int64_t task);
  double LastReflect(int64_t task);
  std::string ReflectPrompt(const base::Context& ctx) const;

  // ---- oversize reset and hand-off (handoff.cc)

  bool CanAutoReset(int64_t chat);
  Result<void> ResetOversized(const base::Context& ctx, int64_t chat, const std::vector<int64_t>& replay,
                              const std::string& reason);
  Result<std::string> Handoff(const base::Context& ctx, const store::Task& task, const std::string& kind,
                              const std::vector<int64_t>& replay, const std::string& reason);

  // Waits for the short-lived threads that post background tasks' ends
  // (the domain services do before the prompt hook they render goes).
  void WaitTaskEnds();
  // Posts the report of an ended background task into its chat (the
  // runner's end hook).
  void TaskEnded(const store::Task& t) { taskEnded(t); }
  // The idle-reflection loop until ctx ends.
  void RunIdleReflect(const base::Context& ctx) { runIdleReflect(ctx); }

 private:
  friend struct testing::CoreAccess;

  void taskEnded(const store::Task& t);
  void deliverMentions(const base::Context& ctx, const std::string& text, const std::optional<store::Agent>& source);
  void runIdleReflect(const base::Context& ctx);
  Result<std::vector<int64_t>> idleConversations(const base::Context& ctx);
  Result<bool> reflectOne(const base::Context& ctx, int64_t task, double now, double quiet);
  Result<void> resetSession(const base::Context& ctx, int64_t chat, const std::string& kind,
                            const std::vector<int64_t>& replay, const std::string& reason);
  bool claimReset(int64_t chat);
  void unclaimReset(int64_t chat);
  Result<std::vector<std::string>> handoffMessages(const base::Context& ctx, const store::Task& task,
                                                   const std::string& owner, const std::vector<int64_t>& replay);
  Result<std::vector<std::string>> handoffInbox(const base::Context& ctx, const store::Task& task);
  std::pair<std::string, std::string> handoffWiki(const base::Context& ctx, const store::Task& task);
  Result<store::Task> agentChatTask(const base::Context& ctx, int64_t agent);
  Result<store::Task> ownerChatTask(const base::Context& ctx, const std::optional<store::Agent>& agent);
  Result<store::Task> chat(const base::Context& ctx, const std::string& text, const std::string& role,
                           const json::Value& event, const std::optional<store::Agent>& agent, bool checkAgent,
                           bool ownerText);
  Result<store::Task> clearChat(const base::Context& ctx, const std::optional<store::Agent>& agent, bool handoff);
  Result<store::Task> taskRow(const base::Context& ctx, int64_t id);
  Result<void> loadReflect();  // reflect.mu held
  Result<void> saveReflect();  // reflect.mu held

  Env& env_;
  TaskService& tasks_;
  const std::chrono::milliseconds ClearWait;
  std::function<std::string(const base::Context&, const store::Agent&)> agentPrompt_;
  std::mutex chatMu;
  reflectState reflect;
  resetState resets;
  // The short-lived threads of taskEnded; the destructor waits for them.
  base::TaskGroup bg;
};

}  // namespace orim::core
