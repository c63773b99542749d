// The bridges' Core over the core's services, the sub-agent service and the
// inbox: the agent step, record conversion and three error mappings.
#include "agents/agents.h"
#include "bridges/core.h"
#include "core/chat.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/tasks.h"
#include "inbox/inbox.h"

namespace orim::bridges {

namespace {

std::optional<int64_t> OptInt(const json::Value& v) {
  if (v.IsNull()) return std::nullopt;
  return v.Int();
}

std::string Text(const json::Value& v) { return std::string(v.Str()); }

std::optional<std::string> OptText(const json::Value& v) {
  if (!v.IsString()) return std::nullopt;
  return std::string(v.Str());
}

Result<std::vector<InboxEntry>> Entries(const json::Value& items) {
  std::vector<InboxEntry> out;
  if (const json::List* l = items.IfList()) {
    for (const auto& it : *l) out.push_back(TRY(InboxEntry::FromJSON(it)));
  }
  return out;
}

Error InboxErr(Error err) {
  if (inbox::AsNotFound(err) != nullptr) return Error(kErrInboxItemNotFound, "inbox item not found");
  if (const inbox::ConflictError* c = inbox::AsConflict(err)) {
    auto entry = InboxEntry::FromJSON(json::Value(c->Entry));
    if (entry) return MakeInboxConflict(std::move(*entry));
  }
  return err;
}

}  // namespace

Result<Agent> Agent::FromJSON(const json::Value& v) {
  if (!v.IsObj()) return Errorf("agent: not an object");
  Agent a;
  a.ID = v.Val("id").Int().value_or(0);
  a.Slug = Text(v.Val("slug"));
  a.Name = Text(v.Val("name"));
  a.Status = Text(v.Val("status"));
  a.ChatTaskID = OptInt(v.Val("chat_task_id"));
  if (const json::Value* c = v.Get("counts"); c != nullptr && c->IsObj()) {
    a.Counts = CountsT{c->Val("waiting").Int().value_or(0), c->Val("open_items").Int().value_or(0)};
  }
  return a;
}

Result<InboxEntry> InboxEntry::FromJSON(const json::Value& v) {
  if (!v.IsObj()) return Errorf("inbox entry: not an object");
  InboxEntry e;
  e.ID = v.Val("id").Int().value_or(0);
  e.Source = Text(v.Val("source"));
  e.Kind = Text(v.Val("kind"));
  e.AgentID = OptInt(v.Val("agent_id"));
  e.Title = Text(v.Val("title"));
  e.Body = Text(v.Val("body"));
  e.Status = Text(v.Val("status"));
  e.Outcome = OptText(v.Val("outcome"));
  e.Response = OptText(v.Val("response"));
  if (const json::Value& s = v.Val("snooze_until"); !s.IsNull()) e.SnoozeUntil = s.Double();
  if (const json::List* l = v.Val("actions").IfList()) {
    for (const auto& a : *l) {
      if (a.IsString()) e.Actions.emplace_back(a.Str());
    }
  }
  return e;
}

Error MakeInboxConflict(InboxEntry e) {
  std::string text = fmt::format("item:{} is already {}", e.ID, e.Status);
  return Error(kErrInboxConflict, std::move(text)).WithDetail(InboxConflict{std::move(e)});
}

Result<std::optional<store::Agent>> CoreAdapter::agentStep(const base::Context& ctx, AgentID agent) {
  if (!agent) return std::optional<store::Agent>();
  store::Agent a = TRY(C.Chats->AgentRow(ctx, json::Value(*agent)));
  return std::optional<store::Agent>(std::move(a));
}

Result<void> CoreAdapter::Answer(const base::Context& ctx, int64_t question, const std::string& text) {
  TRY(C.Chats->Answer(ctx, question, text));
  return Ok();
}

Result<void> CoreAdapter::Chat(const base::Context& ctx, const std::string& text, AgentID agent) {
  auto a = TRY(agentStep(ctx, agent));
  TRY(C.Chats->Chat(ctx, text, "user", json::Value(), a, true));
  return Ok();
}

bool CoreAdapter::ChatBusy(const base::Context& ctx) {
  auto busy = C.Chats->ChatBusy(ctx);
  if (!busy) {
    base::Logf(Logf, "bridges: chat_busy: {}", busy.error().What());
    return false;
  }
  return *busy;
}

Result<store::Task> CoreAdapter::ChatTask(const base::Context& ctx, AgentID agent) {
  auto a = TRY(agentStep(ctx, agent));
  return C.Chats->ChatTask(ctx, a);
}

Result<void> CoreAdapter::ClearChat(const base::Context& ctx, AgentID agent) {
  auto a = TRY(agentStep(ctx, agent));
  TRY(C.Chats->ClearChat(ctx, a));
  return Ok();
}

Result<void> CoreAdapter::CompactChat(const base::Context& ctx, const std::string& focus, AgentID agent) {
  auto a = TRY(agentStep(ctx, agent));
  TRY(C.Chats->CompactChat(ctx, focus, a));
  return Ok();
}

std::pair<std::optional<store::File>, std::string> CoreAdapter::File(const base::Context& ctx,
                                                                     const std::string& id) {
  auto f = C.Files->File(ctx, id);
  if (!f || !*f) return {std::nullopt, ""};
  return {(*f)->first, (*f)->second};
}

Result<std::pair<std::optional<store::Task>, std::vector<store::Question>>> CoreAdapter::GetTask(
    const base::Context& ctx, int64_t id) {
  using Out = std::pair<std::optional<store::Task>, std::vector<store::Question>>;
  auto t = C.Env->Store()->Task(ctx, id);
  if (!t) return t.error();
  if (!*t) return Out{};
  auto qs = C.Env->Store()->Questions(ctx, id, "");
  if (!qs) return qs.error();
  return Out{std::move(*t), std::move(*qs)};
}

Result<void> CoreAdapter::GroupChat(const base::Context& ctx, const std::string& text) {
  TRY(C.Chats->GroupChat(ctx, text));
  return Ok();
}

Result<void> CoreAdapter::InboxAct(const base::Context& ctx, int64_t item, const std::string& action,
                                   const std::optional<std::string>& response, const std::string& until) {
  if (Inbox == nullptr) return Error(kErrInboxItemNotFound, "inbox item not found");
  const json::Value u = until.empty() ? json::Value() : json::Value(until);
  auto r = Inbox->Act(ctx, "item", item, action, response, u);
  if (!r) return InboxErr(r.error());
  return Ok();
}

Result<std::optional<InboxEntry>> CoreAdapter::InboxGet(const base::Context& ctx, int64_t item) {
  if (Inbox == nullptr) return Error(kErrInboxItemNotFound, "inbox item not found");
  auto r = Inbox->Get(ctx, "item", item);
  if (!r) return InboxErr(r.error());
  InboxEntry e = TRY(InboxEntry::FromJSON(json::Value(*r)));
  return std::optional<InboxEntry>(std::move(e));
}

Result<std::vector<InboxEntry>> CoreAdapter::InboxList(const base::Context& ctx) {
  if (Inbox == nullptr) return std::vector<InboxEntry>();
  json::Obj list = TRY(Inbox->List(ctx, agents::Ref{}));
  return Entries(list.Val("items"));
}

Result<core::Ingest> CoreAdapter::Ingest(const base::Context& ctx, const std::string& path, const std::string& kind) {
  core::IngestOptions o;
  o.Kind = kind;
  core::IngestOutcome out = C.Voice->IngestFile(ctx, path, o);
  if (out.err) return *out.err;
  return out.in;
}

Result<std::vector<Agent>> CoreAdapter::ListAgents(const base::Context& ctx) {
  std::vector<Agent> out;
  if (Agents == nullptr) return out;
  json::List list = TRY(Agents->List(ctx, true));
  for (const auto& v : list) out.push_back(TRY(Agent::FromJSON(v)));
  return out;
}

Result<std::vector<store::Task>> CoreAdapter::ListTasks(const base::Context& ctx, int limit) {
  store::TaskFilter f;
  f.Limit = limit;
  return C.Env->Store()->Tasks(ctx, f);
}

work::Zone_t CoreAdapter::Location(const base::Context& ctx) { return work::Zone(ctx, C.Env->Reg()); }

Result<std::vector<store::Question>> CoreAdapter::OpenQuestions(const base::Context& ctx) {
  return C.Chats->OpenQuestions(ctx);
}

Result<std::string> CoreAdapter::SaveFile(const base::Context& ctx, int64_t task, const std::string& name,
                                          std::string_view data) {
  core::Saved s = TRY(C.Files->SaveFile(ctx, task, name, data));
  return s.Path;
}

Result<void> CoreAdapter::SendMessage(const base::Context& ctx, int64_t task, const std::string& text) {
  return C.Tasks->SendMessage(ctx, task, text);
}

Result<store::Task> CoreAdapter::SetChatModel(const base::Context& ctx, const std::string& model, AgentID agent) {
  auto a = TRY(agentStep(ctx, agent));
  return C.Chats->SetChatModel(ctx, model, a);
}

Result<void> CoreAdapter::Stop(const base::Context& ctx, int64_t task) {
  auto r = C.Tasks->Stop(ctx, task);
  if (!r && orim::As<core::NotFoundError>(r.error()) != nullptr) return Error(kErrNoSuchTask, "no such task");
  return r;
}

std::string CoreAdapter::VoiceReply(const base::Context& ctx, const std::string& text) {
  return C.Voice->VoiceReply(ctx, text, true);
}

std::string CoreAdapter::VoiceReplyBlocked(const base::Context& ctx, const std::string& text) {
  return C.Voice->VoiceReplyBlocked(ctx, text);
}

}  // namespace orim::bridges
