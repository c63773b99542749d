// Store events into bot activity: the agent's replies in the main chat and
// in sub-agents' chats, the notified messages of background tasks, start
// and end notices of tasks in forum mode, the typing indicator while a task
// runs, a spoken copy of the main chat's reply to a spoken turn, and the
// question and inbox events handed on to their messages.
#include <exception>
#include <filesystem>

#include "base/strings.h"
#include "base/utf8.h"
#include "bridges/telegram.h"

namespace orim::bridges {

namespace {

// Compared with RuneCount in onTask, so it limits characters, not bytes.
constexpr size_t kResultExcerpt = 1500;

bool blank(std::string_view s) { return fieldsPy(s).empty(); }

// The fields of a store task that event delivery reads.
store::Task taskOf(const json::Value& v) {
  // Missing fields become 0 or empty. Result and AgentID stay unset instead, so a null result is
  // not mistaken for a text and a task without an agent is not routed to one.
  store::Task t;
  t.ID = v.Val("id").Int().value_or(0);
  t.Kind = std::string(v.Val("kind").Str());
  t.Title = std::string(v.Val("title").Str());
  t.Status = std::string(v.Val("status").Str());
  if (v.Val("result").IsString()) t.Result = std::string(v.Val("result").Str());
  t.AgentID = v.Val("agent_id").Int();
  return t;
}

// An empty answer means the status is not an end state; onTask relies on that to stay silent.
std::string_view iconOf(std::string_view status) {
  if (status == "done") return "\u2705";
  if (status == "failed") return "\u26A0\uFE0F";
  if (status == "cancelled") return "\u23F9";
  return {};
}

}  // namespace

void Telegram::OnEvent(const base::Context& ctx, const bus::Event& ev) {
  // Without a target chat every event is dropped here, before decoding, so agent and task events
  // do not update the bridge's records either.
  if (!target()) return;
  auto body = ev.Decode();
  if (!body) return;
  const std::string& type = ev.Type();
  if (type == "message") {
    if (const json::Value* m = body->Get("message"); m != nullptr && m->IsObj()) onMessageEvent(ctx, *m);
  } else if (type == "task") {
    if (const json::Value* t = body->Get("task"); t != nullptr && t->IsObj()) onTask(ctx, taskOf(*t));
  } else if (type == "agent") {
    onAgent(*body);
  } else if (type == "question") {
    if (const json::Value* q = body->Get("question"); q != nullptr && q->IsObj()) {
      if (auto got = questionOf(*q)) onQuestion(ctx, *got);
    }
  } else if (type == "inbox") {
    if (const json::Value* i = body->Get("item"); i != nullptr && i->IsObj()) {
      if (auto got = InboxEntry::FromJSON(*i)) onInbox(ctx, false, *got);
    }
  } else if (type == "step") {
    const int64_t task = body->Val("task_id").Int().value_or(0);
    const json::Value& step = body->Val("step");
    const int64_t chat = chatTID();
    // A chat of 0 means no main chat is known; without that test a step lacking task_id, read as
    // 0, would match it. The prefix lets through failed results as well as "result/success", so
    // turnEnded also clears up after a failed turn.
    if (chat != 0 && task == chat && step.IsObj() && step.Val("type").Str().starts_with("result")) {
      turnEnded(std::string(step.Val("type").Str()), step.Val("payload"));
    }
  }
}

void Telegram::onMessageEvent(const base::Context& ctx, const json::Value& m) {
  const std::string role(m.Val("role").Str());
  if (role == "user") {
    groupSaw(m);
    return;
  }
  if (role != "assistant") return;
  std::vector<FileRef> files;
  if (const json::List* l = m.Val("files").IfList()) {
    for (const json::Value& f : *l) {
      if (!f.IsObj()) {
        // One malformed entry discards the whole file list; the text is still delivered if it is
        // not blank.
        files.clear();
        break;
      }
      files.push_back(FileRef::FromJSON(f));
    }
  }
  const std::string text(m.Val("text").Str());
  if (blank(text) && files.empty()) return;
  if (const json::Value& e = m.Val("event"); e.IsObj() && e.Val("quiet").Bool()) return;
  const int64_t task = m.Val("task_id").Int().value_or(0);
  const int64_t notify = m.Val("notify").Int().value_or(0);
  const int64_t chat = chatTID();
  // The order of the branches sets the rule: messages of the main chat and of sub-agents' chats go
  // out whatever notify says, while any other task's message needs a nonzero notify.
  if (chat != 0 && task == chat) {
    // True means the group took the reply, so it is neither posted here nor kept for speech.
    if (groupReply(ctx, m, files)) return;
    if (!blank(text) && notify == 0) {
      // Each later reply replaces the earlier one, so turnEnded speaks only the last. The lock
      // ends before post, which calls the Bot API.
      std::lock_guard lock(mu_);
      chatLast_ = text;
    }
    (void)post(ctx, text, files, std::nullopt, target(), false);
    return;
  }
  if (auto agentID = chatAgent(ctx, task)) {
    (void)toAgent(ctx, *agentID, text, files, std::nullopt);
    return;
  }
  if (notify == 0) return;
  (void)taskPost(ctx, getTask(ctx, task), text, files, std::nullopt);
}

store::Task Telegram::getTask(const base::Context& ctx, int64_t id) {
  if (b.Core != nullptr) {
    if (auto got = b.Core->GetTask(ctx, id); got && got->first) return *got->first;
  }
  // When the lookup fails or finds nothing, a bare task with just the id and kind lets the message
  // still go out.
  store::Task t;
  t.ID = id;
  t.Kind = "task";
  return t;
}

sendResult Telegram::taskPost(const base::Context& ctx, const store::Task& t, std::string_view md,
                              const std::vector<FileRef>& files, const std::optional<json::Value>& keyboard) {
  // A sub-agent's task is posted through toAgent and never gets a topic of its own from thread.
  if (t.AgentID) return toAgent(ctx, *t.AgentID, md, files, keyboard);
  const std::optional<int64_t> topic = thread(ctx, t);
  if (!files.empty()) return post(ctx, md, files, topic, target(), false);
  return send(ctx, md, topic, keyboard, target(), false);
}

void Telegram::onTask(const base::Context& ctx, const store::Task& t) {
  // Comes before the early return because chat tasks and chats without forum topics need the
  // typing indicator too.
  setTyping(ctx, t);
  if (t.Kind == "chat" || !isForum()) return;
  bool wasSeen = false;
  std::string before;
  bool startDue = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = seen_.find(t.ID); it != seen_.end()) {
      wasSeen = true;
      before = it->second;
    }
    seen_[t.ID] = t.Status;
    // Queued then running announces a start, as does a task first seen running. A return to
    // running from another status does not, and started_ keeps the notice to one per task.
    if (t.Status == "running" && !started_.contains(t.ID) && (!wasSeen || before == "queued")) {
      startDue = true;
      started_.insert(t.ID);
    }
  }
  if (!wasSeen && t.Status == "queued" && !t.AgentID) (void)thread(ctx, t);
  if (startDue) {
    (void)taskPost(ctx, t, fmt::format("\u25B6\uFE0F {} started", label(t)), {}, std::nullopt);
    return;
  }
  const std::string_view icon = iconOf(t.Status);
  // A repeated "done" event is silent, but a task first seen already ended is still announced.
  if (icon.empty() || (wasSeen && before == t.Status)) return;
  std::string text = fmt::format("{} {} {}", icon, label(t), t.Status);
  const std::string result(base::TrimPySpace(t.Result.value_or("")));
  if (!result.empty()) {
    text += "\n\n" + shorten(result, kResultExcerpt);
    // A result of 1501 characters gets this line; one of exactly 1500 does not.
    if (base::RuneCount(result) > kResultExcerpt) text += "\n\n\u2026more in web UI";
  }
  (void)taskPost(ctx, t, text, {}, std::nullopt);
}

void Telegram::setTyping(const base::Context&, const store::Task& t) {
  if (t.ID == 0) return;
  bool looping = false;
  {
    std::lock_guard lock(mu_);
    auto it = typing_.find(t.ID);
    looping = it != typing_.end();
    // Any status other than running ends the loop, and erasing the entry lets a later run start a
    // new one.
    if (t.Status != "running") {
      if (looping) {
        it->second.Cancel();
        typing_.erase(it);
      }
      return;
    }
  }
  if (looping) return;
  auto [loopCtx, cancel] = b.WorkCtx().WithCancel();
  // Runs without mu_, since thread takes the topic lock, which must come before mu_. Another event
  // may start a loop meanwhile, hence the second check below.
  const std::optional<int64_t> topic = thread(loopCtx, t);
  {
    std::lock_guard lock(mu_);
    if (typing_.contains(t.ID)) {
      cancel.Cancel();
      return;
    }
    // Stored before the loop starts, so an end event arriving in between finds something to
    // cancel.
    typing_[t.ID] = cancel;
  }
  // The loop is not tracked work: the pump does not wait for it, and a stop
  // ends it at once instead of draining it.
  if (!b.Loop(loopCtx, [this, topic](const base::Context& c) { typingLoop(c, topic, "typing"); })) {
    std::lock_guard lock(mu_);
    typing_.erase(t.ID);  // the bridge is stopping
  }
}

void Telegram::typingLoop(const base::Context& ctx, std::optional<int64_t> topic, const std::string& action,
                          const std::shared_ptr<Signal>& first) {
  // Fires at most once, after the first call whatever its result, or on leaving the loop, so
  // voiceReply is not left waiting out its full limit.
  auto raise = [&] {
    if (first && !first->Fired()) first->Fire();
  };
  while (!ctx.Done()) {
    const auto to = target();
    if (!to) break;
    json::Obj params{{"chat_id", *to}, {"action", action}};
    if (topic && isForum()) params = params.With("message_thread_id", *topic);
    const sendResult r = call(ctx, "sendChatAction", std::move(params), std::nullopt, false);
    raise();
    // A 404 ends the loop; other failures are simply tried again at the next beat.
    if (r.code == 404) break;
    if (!wait(ctx, TypingEvery)) break;
  }
  raise();
}

void Telegram::turnEnded(const std::string& type, const json::Value& payload) {
  groupEnded();
  std::string last;
  bool spoken = false;
  {
    std::lock_guard lock(mu_);
    last = std::move(chatLast_);
    // A moved-from string has no guaranteed content, so it is cleared. Both fields are reset even
    // when nothing will be spoken, or they would leak into the next turn.
    chatLast_.clear();
    spoken = voiceTurn_;
    voiceTurn_ = false;
  }
  const bool isError = payload.IsObj() && json::Truthy(payload.Val("is_error"));
  if (!spoken || last.empty() || type != "result/success" || isError) return;
  b.Track([this, last = std::move(last)](const base::Context& work) { voiceReply(work, last); });
}

void Telegram::voiceReply(const base::Context& ctx, const std::string& text) {
  if (b.Core == nullptr) return;
  if (std::string why = b.Core->VoiceReplyBlocked(ctx, text); !why.empty()) {
    base::Logf(b.Logf, "{}: voice reply skipped: {}", b.Name, why);
    return;
  }
  auto first = std::make_shared<Signal>();
  auto [loopCtx, cancel] = ctx.WithCancel();
  if (!b.Loop(loopCtx, [this, first](const base::Context& c) { typingLoop(c, std::nullopt, "record_voice", first); })) {
    first->Fire();  // the bridge is stopping: no indicator to wait for
  }
  std::string path;
  try {
    path = b.Core->VoiceReply(ctx, text);
  } catch (const std::exception& e) {
    base::Logf(b.Logf, "{}: voice reply failed: {}", b.Name, e.what());
    path.clear();
  }
  (void)first->Wait(ctx, base::Clock::now() + VoiceActionWait);
  // Cancelled only after the wait above; otherwise a quick synthesis could end the loop before its
  // first action was sent.
  cancel.Cancel();
  if (path.empty()) return;
  std::string why;
  const auto data = readWhole(path, &why);
  if (!data) {
    base::Logf(b.Logf, "{}: voice reply: {}", b.Name, why);
    return;
  }
  // Read again because the target may have changed during synthesis.
  const auto to = target();
  if (!to) return;
  const upload up{"voice", std::filesystem::path(path).filename().string(), *data};
  (void)call(ctx, "sendVoice", json::Obj{{"chat_id", *to}}, std::nullopt, false, &up);
}

}  // namespace orim::bridges
