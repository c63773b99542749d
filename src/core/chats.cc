// Chats: one long-lived task of kind "chat" per sub-agent plus the main
// chat, found or made on first use; posts into them, clearing, compacting,
// the chat's model and the report of an ended background task.

#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "core/core.h"
#include "text/clean.h"

namespace orim::core {

namespace {

// One refusal: an agent in this status may not do this action. The text is the rest of a sentence
// that starts with the agent's name.
struct stateRule {
  std::string_view action, status, text;
};

// A pair that is not listed is allowed. A paused agent, for one, is refused only "tell"; "chat",
// "move" and "task" pass.
constexpr stateRule kStateRules[] = {
    {"chat", "archived", "is archived: resume it first"},
    {"move", "archived", "is archived: resume it first"},
    {"move", "draft", "is a draft: approve it first"},
    {"task", "draft", "is draft: it cannot start tasks"},
    {"task", "archived", "is archived: it cannot start tasks"},
    {"tell", "draft", "is a draft waiting for the owner's approval"},
    {"tell", "paused", "is paused by the owner and takes nothing until they resume it"},
    {"tell", "archived", "is archived; the owner can bring it back"},
};

// A chat between runs rests in "done", which does not count as active here.
bool activeStatus(const std::string& s) { return s == "queued" || s == "waiting" || s == "running"; }

}  // namespace

// Compares both strings exactly and lets an unknown action or status through, so a misspelt action
// checks nothing. For an agent named Scout that is paused, "tell" fails with "Scout is paused by
// the owner and takes nothing until they resume it", while "chat" returns Ok.
Result<void> RequireAgent(const store::Agent& agent, std::string_view action) {
  for (const stateRule& r : kStateRules) {
    if (r.action == action && r.status == agent.Status) {
      return MakeAgentStateError(agent.Name + " " + std::string(r.text));
    }
  }
  return Ok();
}

// A missing result and one of nothing but white space both give the header alone, such as [task #7
// "Backup" done].
std::string EndText(const store::Task& t) {
  std::string result(t.Result ? base::TrimUnicodeSpace(*t.Result) : "");
  // The limit counts runes, not bytes: a result of exactly 3000 runes passes whole, one of 3001
  // loses its last rune and gains the note.
  if (base::RuneCount(result) > 3000) result = std::string(text::runePrefix(result, 3000)) + "\n…(trimmed; full result in the task)";
  std::string text = fmt::format("[task #{} \"{}\" {}]", t.ID, t.Title, t.Status);
  if (!result.empty()) text += "\n" + result;
  return text;
}

ChatService::ChatService(Env& env, TaskService& tasks, std::chrono::milliseconds clearWait)
    : env_(env), tasks_(tasks), ClearWait(clearWait) {}

// The background posts started by taskEnded use this object, so they have to finish before its
// members go.
ChatService::~ChatService() { WaitTaskEnds(); }

void ChatService::WaitTaskEnds() { bg.Join(); }

// Until this is called, sub-agent chats get the main chat's prompt.
void ChatService::UseAgentPrompts(std::function<std::string(const base::Context&, const store::Agent&)> prompt) {
  agentPrompt_ = std::move(prompt);
}

// Absent options reach the runner as a null value, which keeps them apart from a list that is
// present but empty.
Result<std::string> ChatService::Ask(const base::Context& ctx, int64_t task, const std::string& kind,
                                     const std::string& text, const std::optional<std::vector<std::string>>& options) {
  if (env_.Runner() == nullptr) return Error(kErrGeneric, "no task runner");
  json::Value opts;
  if (options) opts = json::Value(*options);
  return env_.Runner()->Ask(ctx, task, kind, text, opts, json::Value());
}

// Turns a missing row into a not-found error. Methods that change a chat also end with it, to
// return the row as it stands after the change.
Result<store::Task> ChatService::taskRow(const base::Context& ctx, int64_t id) {
  auto t = TRY(env_.Store()->Task(ctx, id));
  if (!t) return MakeNotFoundError(json::Value(id));
  return *t;
}

Result<store::Agent> ChatService::AgentRow(const base::Context& ctx, const json::Value& ref) {
  return core::AgentRow(ctx, *env_.Store(), ref);
}

// Finds an agent by a number or by a string. Null, an empty string, other JSON types and a
// reference with no matching row all give the same not-found error; a store failure is passed on
// as it is.
Result<store::Agent> AgentRow(const base::Context& ctx, store::Store& st, const json::Value& ref) {
  if (ref.IsNull() || (ref.IsString() && ref.Str().empty())) return MakeAgentNotFoundError(ref);
  std::optional<store::Agent> a;
  // The IsNumber test decides which lookup is used: the string "12" is looked up as a string, not
  // as id 12.
  if (auto id = ref.Int(); id && ref.IsNumber()) {
    a = TRY(st.Agent(ctx, *id));
  } else if (ref.IsString()) {
    a = TRY(st.Agent(ctx, ref.Str()));
  } else {
    return MakeAgentNotFoundError(ref);
  }
  if (!a) return MakeAgentNotFoundError(ref);
  return *a;
}

std::string ChatService::KnowledgePath(const base::Context& ctx, const store::Agent& agent) const {
  return core::KnowledgePath(ctx, env_, agent);
}

// The folder is named by the slug, not by the display name: with the wiki at /w and the slug scout
// it is /w/Agent/Agents/scout.
std::string KnowledgePath(const base::Context& ctx, const Env& env, const store::Agent& agent) {
  return env.WikiPath(ctx) + "/Agent/Agents/" + agent.Slug;
}

std::string ChatService::TaskPrefix(const base::Context& ctx, const store::Agent& agent) const {
  return core::TaskPrefix(ctx, env_, agent);
}

// The blank line at the end sets the prefix apart from the text that comes after it. People read
// the name in it, while a rule must carry the slug.
std::string TaskPrefix(const base::Context& ctx, const Env& env, const store::Agent& agent) {
  const std::string folder = KnowledgePath(ctx, env, agent);
  return fmt::format(
      "[Background task of the {0} sub-agent. Its knowledge folder is `{1}/` (read index.md first; keep notes "
      "there, not in the shared knowledge). A rule you add must set \"agent\": \"{2}\". Your result goes back to "
      "{0}.]\n\n",
      agent.Name, folder, agent.Slug);
}

// Has no way to report an error: a null task, an agent id that is absent or 0, an unset prompt
// function, a failed lookup and a missing agent all fall back to the main chat's prompt.
std::string ChatService::ChatPrompt(const base::Context& ctx, const store::Task* task) {
  if (task != nullptr && task->AgentID && *task->AgentID != 0 && agentPrompt_) {
    auto a = env_.Store()->Agent(ctx, *task->AgentID);
    if (a && *a) return agentPrompt_(ctx, **a);
  }
  return MainChatPrompt(env_.OwnerName(ctx));
}

// Finds or makes a chat without checking the agent's status against the rules; ownerChatTask does
// that. The agent is read again because the caller's copy may date from before its chat was made.
// For the main chat the lock covers both the search and the insert, so two first callers cannot
// each make one.
Result<store::Task> ChatService::ChatTask(const base::Context& ctx, const std::optional<store::Agent>& agent) {
  if (agent) {
    store::Agent row = TRY(AgentRow(ctx, json::Value(agent->ID)));
    if (row.ChatTaskID) return taskRow(ctx, *row.ChatTaskID);
    return agentChatTask(ctx, agent->ID);
  }
  std::lock_guard lock(chatMu);
  auto first = TRY(env_.Store()->FirstChatID(ctx));
  if (first) return taskRow(ctx, *first);
  const std::string prompt = ChatPrompt(ctx, nullptr);
  store::Task made;
  TRY(env_.Store()->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    store::NewTask nt;
    nt.Prompt = prompt;
    nt.Title = "Chat";
    nt.Kind = "chat";
    store::Task t = TRY(env_.Store()->AddTask(tx, nt));
    // Taking the pending messages and setting "done" in the transaction of the insert means that
    // others first see the new chat already at rest, not as work to start.
    TRY(env_.Store()->TakePending(tx, t.ID));
    auto up = TRY(env_.Store()->UpdateTask(tx, t.ID, {{"status", store::Arg("done")}}));
    made = up ? *up : t;
    return Ok();
  }));
  return made;
}

// The row is read again under the lock: of two callers that both saw no chat in ChatTask, the
// second finds the first one's chat here and returns it. A draft gets no chat.
Result<store::Task> ChatService::agentChatTask(const base::Context& ctx, int64_t agent_id) {
  std::lock_guard lock(chatMu);
  store::Agent agent = TRY(AgentRow(ctx, json::Value(agent_id)));
  if (agent.ChatTaskID) return taskRow(ctx, *agent.ChatTaskID);
  if (agent.Status == "draft") return MakeAgentStateError(agent.Name + " is a draft: approve it first");
  const std::string prompt = agentPrompt_ ? agentPrompt_(ctx, agent) : MainChatPrompt(env_.OwnerName(ctx));
  store::Task made;
  TRY(env_.Store()->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    store::NewTask nt;
    nt.Prompt = prompt;
    nt.Title = agent.Name;
    nt.Kind = "chat";
    nt.AgentID = agent.ID;
    store::Task t = TRY(env_.Store()->AddTask(tx, nt));
    TRY(env_.Store()->TakePending(tx, t.ID));
    TRY(env_.Store()->UpdateTask(tx, t.ID, {{"status", store::Arg("done")}}));
    // The link to the agent is written together with the task. If the agent has gone meanwhile,
    // the error fails the whole transaction, so no chat is left without its agent.
    auto up = TRY(env_.Store()->UpdateAgent(tx, agent.ID, {{"chat_task_id", store::Arg(t.ID)}}));
    if (!up) return MakeAgentNotFoundError(json::Value(agent.ID));
    made = TRY(taskRow(tx, t.ID));
    return Ok();
  }));
  return made;
}

// Checks the status of the row just read, not of the caller's copy. The "chat" rules refuse only
// an archived agent; a draft without a chat is refused later, by agentChatTask.
Result<store::Task> ChatService::ownerChatTask(const base::Context& ctx, const std::optional<store::Agent>& agent) {
  if (agent) {
    store::Agent row = TRY(AgentRow(ctx, json::Value(agent->ID)));
    TRY(RequireAgent(row, "chat"));
    return ChatTask(ctx, row);
  }
  return ChatTask(ctx, std::nullopt);
}

// Common path of posts: picks the chat, offers a plain owner message as the answer to a question
// the chat is blocked on, and otherwise sends it as a new message. With checkAgent false the
// status rules are skipped.
Result<store::Task> ChatService::chat(const base::Context& ctx, const std::string& text, const std::string& role,
                               const json::Value& event, const std::optional<store::Agent>& agent, bool checkAgent,
                               bool ownerText) {
  store::Task t = TRY(checkAgent ? ownerChatTask(ctx, agent) : ChatTask(ctx, agent));
  if (env_.Runner() == nullptr) return Error(kErrGeneric, "no task runner");
  // Only words typed by the owner may answer a question or reach mentioned agents. A task report
  // has the role "system" and an event, and GroupChat passes ownerText as false, so neither does.
  const bool plain = checkAgent && ownerText && role == "user" && event.IsNull();
  bool answered = false;
  if (plain) {
    if (std::optional<int64_t> q = env_.Runner()->Blocking(t.ID)) {
      auto a = env_.Runner()->Answer(ctx, *q, text);
      if (a) {
        // An answer that was taken is not sent a second time as a message. A value error means the
        // text did not fit the question, so it goes on to Send; other errors end the call with
        // nothing sent.
        answered = true;
      } else if (!Is(a.error(), runner::kErrValue)) {
        return a.error();
      }
    }
  }
  if (!answered) TRY(env_.Runner()->Send(ctx, t.ID, text, role, event));
  // Mentions go out only once the chat itself has the text, since a failed Send returns above.
  if (plain) deliverMentions(ctx, text, agent);
  return taskRow(ctx, t.ID);
}

Result<store::Task> ChatService::Chat(const base::Context& ctx, const std::string& text, const std::string& role,
                               const json::Value& event, const std::optional<store::Agent>& agent, bool checkAgent) {
  return chat(ctx, text, role, event, agent, checkAgent, true);
}

Result<store::Task> ChatService::GroupChat(const base::Context& ctx, const std::string& text) {
  return chat(ctx, text, "user", json::Value(), std::nullopt, true, false);
}

// A run that has already given its result does not count as busy by itself; then pending messages
// decide. The call makes the main chat if there is none yet.
Result<bool> ChatService::ChatBusy(const base::Context& ctx) {
  store::Task t = TRY(ChatTask(ctx, std::nullopt));
  if (env_.Runner() != nullptr) {
    if (std::optional<runner::RunInfo> info = env_.Runner()->RunOf(t.ID); info && !info->AfterResult) return true;
  }
  return env_.Store()->HasPending(ctx, t.ID);
}

// Stops the chat's work first, so that a run still going does not write into the session being
// replaced, then either drops the session or resets it with a handoff.
Result<store::Task> ChatService::clearChat(const base::Context& ctx, const std::optional<store::Agent>& agent,
                                    bool handoff) {
  store::Task t = TRY(ownerChatTask(ctx, agent));
  if (env_.Runner() != nullptr && (env_.Runner()->Live(t.ID) || activeStatus(t.Status))) {
    TRY(env_.Runner()->Stop(ctx, t.ID));
    // Stop may return before the run is gone, so this polls up to 200 times: with a ClearWait of
    // 50 ms that is about 10 seconds, after which clearing goes on regardless. If the context ends
    // first, the chat is stopped but not cleared.
    for (int i = 0; i < 200 && env_.Runner()->Live(t.ID); ++i) {
      if (!base::Sleep(ctx, ClearWait)) return ctx.Err().error();
    }
  }
  if (!handoff) {
    // The dropped messages, the emptied session and the note in the chat are saved together or not
    // at all.
    TRY(env_.Store()->Do(ctx, [&](const base::Context& tx) -> Result<void> {
      TRY(env_.Store()->TakePending(tx, t.ID));
      TRY(env_.Store()->UpdateTask(tx, t.ID, {{"session_id", store::Arg()}, {"status", store::Arg("done")}}));
      store::NewMessage m;
      m.TaskID = t.ID;
      m.Role = "system";
      m.Text = "Chat cleared: new session";
      m.Event = json::Obj{{"action", "clear"}};
      TRY(env_.Store()->AddMessage(tx, m));
      return Ok();
    }));
    return taskRow(ctx, t.ID);
  }
  TRY(env_.Store()->TakePending(ctx, t.ID));
  TRY(resetSession(ctx, t.ID, "handoff", {}, ""));
  env_.logf("chat {}: cleared with a handoff", t.ID);
  if (env_.Runner() != nullptr) env_.Runner()->Kick();
  return taskRow(ctx, t.ID);
}

Result<store::Task> ChatService::ClearChat(const base::Context& ctx, const std::optional<store::Agent>& agent) {
  return clearChat(ctx, agent, false);
}

Result<store::Task> ChatService::ClearChatHandoff(const base::Context& ctx, const std::optional<store::Agent>& agent) {
  return clearChat(ctx, agent, true);
}

// Compacting is a message to the existing session, so a chat without one is refused before
// anything is sent.
Result<store::Task> ChatService::CompactChat(const base::Context& ctx, const std::string& focus_in,
                                      const std::optional<store::Agent>& agent) {
  store::Task t = TRY(ownerChatTask(ctx, agent));
  if (!t.SessionID || t.SessionID->empty()) {
    return MakeValueError("nothing to compact: the chat has no session yet");
  }
  // The focus is cut to 500 runes. "prices" gives "/compact prices"; with no focus the trim leaves
  // a bare "/compact" and the event has no focus key.
  const std::string focus = std::string(text::runePrefix(JoinWords(focus_in), 500));
  const std::string text(base::TrimSpace("/compact " + focus));
  json::Obj event{{"action", "compact"}};
  if (!focus.empty()) event.Set("focus", focus);
  if (env_.Runner() == nullptr) return Error(kErrGeneric, "no task runner");
  TRY(env_.Runner()->Send(ctx, t.ID, text, "system", json::Value(std::move(event))));
  return taskRow(ctx, t.ID);
}

// The model is checked first, so a bad name fails before a chat is made for it. Setting the model
// it already has writes nothing; otherwise the runner is told only after the row is saved.
Result<store::Task> ChatService::SetChatModel(const base::Context& ctx, const std::string& model,
                                       const std::optional<store::Agent>& agent) {
  const std::string clean = TRY(tasks_.CheckModel(model));
  store::Task t = TRY(ownerChatTask(ctx, agent));
  if (clean == t.Model) return t;
  auto up = TRY(env_.Store()->UpdateTask(ctx, t.ID, {{"model", store::Arg(clean)}}));
  if (env_.Runner() != nullptr) env_.Runner()->ModelChanged(t.ID);
  return up ? *up : t;
}

// Posts the report to the chat of the task's agent, or to the main chat when there is none. Chats
// are left out, or the end of a chat's run would post into that chat and start it again. The
// thread gets copies, because t is only borrowed for this call.
void ChatService::taskEnded(const store::Task& t) {
  if (t.Kind == "chat") return;
  json::Obj event{{"task_id", t.ID}, {"title", t.Title}, {"status", t.Status}};
  const std::string text = EndText(t);
  const std::optional<int64_t> agent = t.AgentID && *t.AgentID != 0 ? t.AgentID : std::nullopt;
  const int64_t id = t.ID;
  (void)bg.Go("task end", [this, event = std::move(event), text, agent, id](const base::Context& ctx) {
    auto log = env_.Log();
    const bool ok = base::Guarded("task end", log, [&] {
      std::optional<store::Agent> owner;
      if (agent) {
        // The agent is read when the post runs, not when the task ended. If it is archived by
        // then, Chat refuses the post and the report is only logged.
        auto a = AgentRow(ctx, json::Value(*agent));
        if (!a) {
          env_.logf("feeding task {}'s end to its chat failed: {}", id, a.error().What());
          return;
        }
        owner = *a;
      }
      auto r = Chat(ctx, text, "system", json::Value(event), owner, true);
      if (!r) env_.logf("feeding task {}'s end to its chat failed: {}", id, r.error().What());
    });
    if (!ok) env_.logf("feeding task {}'s end to its chat failed: {}", id, "unexpected exception");
  });
}

}  // namespace orim::core
