// CoreAPI over the core's services.
#include "core/errors.h"
#include "mcpserver/seams.h"
#include "registry/registry.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::mcpserver {

namespace {

// Forwards each CoreAPI call to the environment and its store, to the chat or task service, or to
// a hook. It keeps no results between calls. CoreServices holds references, so the copy in c_
// still points at the caller's own services.
class CoreAdapter final : public CoreAPI {
 public:
  CoreAdapter(CoreServices c, CoreHooks h) : c_(c), h_(std::move(h)) {}

  std::optional<int64_t> TaskForSecret(const std::string& secret) override { return c_.Env.TaskForSecret(secret); }
  Result<std::optional<store::Task>> Task(const base::Context& ctx, int64_t id) override {
    return c_.Env.Store()->Task(ctx, id);
  }
  Result<std::optional<store::Agent>> Agent(const base::Context& ctx, int64_t id) override {
    return c_.Env.Store()->Agent(ctx, id);
  }
  // Unlike AgentByHandle, which gives an empty optional for a missing agent, this reports it as an
  // error of kind core::kErrAgentNotFound. Call::targetAgent relies on the difference to decide
  // whether to try the handle next.
  Result<store::Agent> AgentRow(const base::Context& ctx, const json::Value& ref) override {
    return c_.Chats.AgentRow(ctx, ref);
  }
  Result<std::optional<store::Agent>> AgentByHandle(const base::Context& ctx, const std::string& handle) override {
    return c_.Env.Store()->AgentByHandle(ctx, handle);
  }
  std::string OwnerName(const base::Context& ctx) override { return c_.Env.OwnerName(ctx); }
  Result<std::string> Ask(const base::Context& ctx, int64_t task, const std::string& kind, const std::string& text,
                          const std::optional<std::vector<std::string>>& options) override {
    return c_.Chats.Ask(ctx, task, kind, text, options);
  }
  Result<std::pair<store::Question, bool>> FileDecision(const base::Context& ctx, int64_t task,
                                                        const core::Decision& d) override {
    return c_.Chats.FileDecision(ctx, task, d);
  }
  Result<Notified> Notify(const base::Context& ctx, int64_t task, const std::string& text,
                          const std::vector<std::string>& paths) override {
    // Calling an empty std::function would throw, so the hook is tested first. The failure is a
    // plain Error, not a ToolError: passed on unchanged by a tool body, it is logged by callTool
    // and the agent reads only the short text.
    if (!h_.Notify) return Fail(Error("notices to the owner are not available yet"));
    return h_.Notify(ctx, task, text, paths);
  }
  Result<std::vector<FileRef>> Attach(const base::Context& ctx, int64_t task,
                                      const std::vector<std::string>& paths) override {
    if (!h_.Attach) return Fail(Error("attachments are not available yet"));
    return h_.Attach(ctx, task, paths);
  }
  Result<std::shared_ptr<const core::MediaFile>> MediaPath(const base::Context& ctx, const std::string& path) override {
    // The same test as for the other hooks. On success the file comes with shared ownership, so
    // the MediaFile object lives until its last holder lets go.
    if (!h_.MediaPath) return Fail(Error("media paths are not available yet"));
    return h_.MediaPath(ctx, path);
  }
  // The context goes unused: the directory is worked out from the configuration and the task id
  // alone.
  Result<std::string> TaskDir(const base::Context&, int64_t task) override { return runner::TaskDir(c_.Env.Cfg(), task); }
  Result<store::Task> CreateTask(const base::Context& ctx, const std::string& prompt, const std::string& title,
                                 bool batch, const std::optional<store::Agent>& agent,
                                 const std::string& model) override {
    return c_.Tasks.CreateTask(ctx, prompt, title, batch, agent, model);
  }
  Result<std::vector<store::Task>> Tasks(const base::Context& ctx, const std::string& status, int64_t limit) override {
    // Only status and limit are set; the filter's other members keep their defaults, so nothing
    // here narrows the result by kind or agent.
    store::TaskFilter f;
    f.Status = status;
    f.Limit = limit;
    return c_.Env.Store()->Tasks(ctx, f);
  }
  Result<store::Task> Chat(const base::Context& ctx, const std::string& text, const std::string& role,
                           const json::Value& event, const std::optional<store::Agent>& agent,
                           bool owner_path) override {
    return c_.Chats.Chat(ctx, text, role, event, agent, owner_path);
  }
  Result<std::vector<store::Question>> DecisionHistory(const base::Context& ctx, std::optional<int64_t> agent,
                                                       const std::string& query) override {
    // The store wants a reference in either form: agent 7 is passed as the number 7, no agent as
    // the text "main".
    store::AgentRef ref = agent ? store::AgentRef(*agent) : store::AgentRef("main");
    return c_.Env.Store()->DecisionHistory(ctx, ref, query);
  }
  std::optional<json::Obj> Decide(const base::Context& ctx, std::string_view body) override {
    // The decision client is optional, so the pointer is tested before the call; the empty result
    // lets the caller tell a missing client from an answer.
    if (c_.Tasks.Decider() == nullptr) return std::nullopt;
    return c_.Tasks.Decider()->Decide(ctx, body);
  }
  Result<json::Value> Setting(const base::Context& ctx, const std::string& key) override {
    // Without a registry the call succeeds with null, so a caller needs its own fallback for null
    // and cannot take it as proof that the setting is stored.
    if (c_.Env.Reg() == nullptr) return json::Value();
    return c_.Env.Reg()->Value(ctx, key);
  }
  Result<std::optional<std::string>> OAuthURL(const base::Context& ctx, const std::string& name) override {
    // Three outcomes: a store failure leaves through TRY as an error, no stored token is a success
    // without a value, and a stored token gives its URL, even if that text is empty.
    auto t = TRY(c_.Env.Store()->OAuthToken(ctx, name));
    if (!t) return std::optional<std::string>();
    return std::optional<std::string>(t->URL);
  }
  // Ask this before LLMToken, which needs a runner to call.
  bool HasRunner() override { return c_.Env.Runner() != nullptr; }
  Result<std::string> LLMToken(const base::Context& ctx) override { return c_.Env.Runner()->LLMToken(ctx); }

 private:
  CoreServices c_;
  CoreHooks h_;
};

}  // namespace

// The hooks are moved into the adapter, but the services are only referred to: holding the
// returned pointer does not keep the core alive.
std::shared_ptr<CoreAPI> FromCore(CoreServices c, CoreHooks hooks) {
  return std::make_shared<CoreAdapter>(c, std::move(hooks));
}

}  // namespace orim::mcpserver
