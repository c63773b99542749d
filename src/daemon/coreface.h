// The core as the API server and the runner see it: the daemon's one
// adapter from the core's services to the API's Core, Engine and Chats seams,
// and from the account manager to the runner's token and limit seams.
#pragma once

#include <memory>

#include "api/server.h"
#include "core/core.h"
#include "kelmoauth/manager.h"
#include "runner/runner.h"
#include "runner/seams.h"

namespace orim::daemon {

// The account manager as the runner's token source.
class KelmoTokenSource : public runner::KelmoTokens {
 public:
  explicit KelmoTokenSource(kelmoauth::Manager* m) : m_(m) {}
  Result<std::string> APIToken(const base::Context& ctx) override { return m_->APIToken(ctx); }
  Result<std::string> LLMToken(const base::Context& ctx) override { return m_->LLMToken(ctx); }
  Result<std::string> MCPToken(const base::Context& ctx) override { return m_->MCPToken(ctx); }
  std::optional<uint64_t> LLMTokenStamp() override { return m_->LLMTokenStamp(); }

 private:
  kelmoauth::Manager* m_;
};

// The account manager as the runner's limit source.
class KelmoLimitSource : public runner::LimitSource {
 public:
  explicit KelmoLimitSource(kelmoauth::Manager* m) : m_(m) {}
  void DropWallet() override { m_->DropWallet(); }
  Result<std::optional<runner::Limit>> ProbeLimit(const base::Context& ctx) override { return m_->ProbeLimit(ctx); }

 private:
  kelmoauth::Manager* m_;
};

class CoreFace : public api::Core,
                 public api::Engine,
                 public api::Chats {
 public:
  // The core services it reaches; they outlive it.
  struct Services {
    core::Env& Env;
    core::StatusService& Status;
    core::TaskService& Tasks;
    core::ChatService& Chats;
    core::FileService& Files;
    core::VoiceService& Voice;
  };
  explicit CoreFace(const Services& s) : s_(s) {}
  // The services of one core.
  static Services Of(core::Core& c) { return {c.Env(), c.Status(), c.Tasks(), c.Chats(), c.Files(), c.Voice()}; }

  registry::Registry* Reg() override { return s_.Env.Reg(); }
  api::Engine* AsEngine() override { return this; }
  api::Chats* AsChats() override { return this; }
  core::FileService* Files() override { return &s_.Files; }
  core::VoiceService* Voice() override { return &s_.Voice; }
  bool HasRunner() override { return s_.Env.Runner() != nullptr; }
  void UseAccount(kelmoauth::Manager* m) override;
  void SigninChanged() override;

  Result<void> ApplySettings(const base::Context& ctx, const json::Obj& before, const json::Obj& after) override {
    return s_.Status.ApplySettings(ctx, before, after);
  }
  Result<json::Value> ClaudeCheck(const base::Context& ctx) override {
    return json::Value(TRY(s_.Status.ClaudeCheck(ctx)));
  }
  Result<json::Value> Doctor(const base::Context& ctx, bool fresh) override { return s_.Status.Doctor(ctx, fresh); }
  HealthInfo Health() override;
  Result<json::Obj> Status(const base::Context& ctx) override { return s_.Status.Status(ctx); }
  std::optional<json::Obj> LiveStatus() override { return s_.Status.LiveStatus(); }
  Result<json::Value> SystemSnapshot(const std::string& range) override {
    if (!s_.Status.Monitor()) return api::Core::SystemSnapshot(range);
    return json::Value(s_.Status.Monitor()->Snapshot(range).ToJSON());
  }
  std::optional<std::pair<json::Value, bool>> ResumeRunner(const base::Context& ctx) override {
    if (s_.Env.Runner() == nullptr) return std::nullopt;
    auto [limit, checked] = s_.Env.Runner()->Resume(ctx);
    auto j = kelmoauth::JSON(limit);
    return std::pair<json::Value, bool>(j ? json::Value(*j) : json::Value(), checked);
  }
  Result<json::Value> Usage(const base::Context& ctx, int64_t days) override {
    return json::Value(TRY(s_.Status.Usage(ctx, days)).ToJSON());
  }

  // ---- chats, tasks and questions
  Result<int64_t> MainChat(const base::Context& ctx) override { return TRY(s_.Chats.ChatTask(ctx, std::nullopt)).ID; }
  Result<std::optional<json::Value>> TaskPage(const base::Context& ctx, int64_t id, int64_t limit,
                                              int64_t before) override {
    auto page = TRY(s_.Tasks.GetTaskPage(ctx, id, limit, before));
    if (!page) return std::optional<json::Value>();
    return std::optional<json::Value>(page->ToJSON());
  }
  Result<json::Value> Tasks(const base::Context& ctx, const TaskQuery& q) override {
    store::TaskFilter f;
    f.Status = q.status;
    f.Q = q.q;
    f.Limit = q.limit;
    f.Before = q.before;
    return json::Value(TRY(s_.Tasks.Tasks(ctx, f)));
  }
  Result<void> SendMessage(const base::Context& ctx, int64_t id, const std::string& text) override {
    return s_.Tasks.SendMessage(ctx, id, text);
  }
  Result<void> Stop(const base::Context& ctx, int64_t id) override { return s_.Tasks.Stop(ctx, id); }
  Result<json::Value> Chat(const base::Context& ctx, const std::string& text) override {
    return json::Value(TRY(s_.Chats.Chat(ctx, text, "user", json::Value(), std::nullopt, true)));
  }
  Result<json::Value> ClearChat(const base::Context& ctx) override {
    return json::Value(TRY(s_.Chats.ClearChat(ctx, std::nullopt)));
  }
  std::optional<uint64_t> PagesVersion() override { return s_.Env.Store()->Commits(); }
  Result<json::Value> Models(const base::Context& ctx) override {
    return json::Value(s_.Tasks.Models() ? s_.Tasks.Models()->List(ctx) : modelcat::List{});
  }
  std::optional<json::Value> ModelsInMemory() override {
    if (s_.Tasks.Models() == nullptr) return json::Value(modelcat::List{});
    std::optional<modelcat::List> l = s_.Tasks.Models()->Cached();
    if (!l) return std::nullopt;
    return json::Value(*l);
  }
  Result<json::Value> SetChatModel(const base::Context& ctx, const std::string& model) override {
    return json::Value(TRY(s_.Chats.SetChatModel(ctx, model, std::nullopt)));
  }
  Result<json::Value> CompactChat(const base::Context& ctx, const std::string& focus) override {
    return json::Value(TRY(s_.Chats.CompactChat(ctx, focus, std::nullopt)));
  }
  Result<void> MarkChatSeen(const base::Context& ctx, double secs) override { return s_.Chats.MarkChatSeen(ctx, secs); }
  Result<json::Value> OpenQuestions(const base::Context& ctx) override {
    return json::Value(TRY(s_.Chats.OpenQuestions(ctx)));
  }
  Result<json::Value> Answer(const base::Context& ctx, int64_t question, const std::string& text) override {
    return json::Value(TRY(s_.Chats.Answer(ctx, question, text)));
  }

  // ---- a sub-agent's chat
  Result<json::Value> AgentChat(const base::Context& ctx, const store::Agent& agent, const std::string& text,
                                const json::Value& event) override {
    return json::Value(TRY(s_.Chats.Chat(ctx, text, "user", event, agent, true)));
  }
  Result<json::Value> ClearAgentChat(const base::Context& ctx, const store::Agent& agent) override {
    return json::Value(TRY(s_.Chats.ClearChat(ctx, agent)));
  }
  Result<json::Value> SetAgentChatModel(const base::Context& ctx, const store::Agent& agent,
                                        const std::string& model) override {
    return json::Value(TRY(s_.Chats.SetChatModel(ctx, model, agent)));
  }
  Result<json::Value> CompactAgentChat(const base::Context& ctx, const store::Agent& agent,
                                       const std::string& focus) override {
    return json::Value(TRY(s_.Chats.CompactChat(ctx, focus, agent)));
  }

 private:
  Services s_;
};

}  // namespace orim::daemon
