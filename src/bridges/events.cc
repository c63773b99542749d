// Store events into bot activity: the agent's replies in the main chat,
// the notified messages of background tasks and the typing indicator
// while a task runs.
#include "bridges/telegram.h"

namespace orim::bridges {

namespace {

bool blank(std::string_view s) { return fieldsPy(s).empty(); }

}  // namespace

void Telegram::OnEvent(const base::Context& ctx, const bus::Event& ev) {
  if (!target()) return;
  auto body = ev.Decode();
  if (!body) return;
  const std::string& type = ev.Type();
  if (type == "message") {
    if (const json::Value* m = body->Get("message"); m != nullptr && m->IsObj()) onMessageEvent(ctx, *m);
  } else if (type == "task") {
    if (const json::Value* t = body->Get("task"); t != nullptr && t->IsObj()) onTask(ctx, *t);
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
    if (chat != 0 && task == chat && step.IsObj() && step.Val("type").Str().starts_with("result")) {
      // The main chat's turn is over: what it collected for the turn goes.
      groupEnded();
      std::lock_guard lock(mu_);
      chatLast_.clear();
      voiceTurn_ = false;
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
  const auto to = target();
  if (!to) return;
  const int64_t chat = chatTID();
  if (chat != 0 && task == chat) {
    if (groupReply(ctx, m, files)) return;
    if (!blank(text) && notify == 0) {
      std::lock_guard lock(mu_);
      chatLast_ = text;
    }
    (void)post(ctx, text, files, std::nullopt, *to, false);
    return;
  }
  if (notify == 0) return;
  // A sub-agent's task speaks in the sub-agent's own place, which this
  // bridge does not keep yet; the main agent's tasks post to the target.
  if (b.Core != nullptr) {
    if (auto got = b.Core->GetTask(ctx, task); got && got->first && got->first->AgentID) return;
  }
  (void)post(ctx, text, files, std::nullopt, *to, false);
}

void Telegram::onTask(const base::Context& ctx, const json::Value& t) { setTyping(ctx, t); }

void Telegram::setTyping(const base::Context&, const json::Value& t) {
  const int64_t id = t.Val("id").Int().value_or(0);
  const std::string status(t.Val("status").Str());
  if (id == 0) return;
  if (status != "running") {
    std::lock_guard lock(mu_);
    if (auto it = typing_.find(id); it != typing_.end()) {
      it->second.Cancel();
      typing_.erase(it);
    }
    return;
  }
  auto [loopCtx, cancel] = b.WorkCtx().WithCancel();
  {
    std::lock_guard lock(mu_);
    if (typing_.contains(id)) {
      cancel.Cancel();
      return;
    }
    typing_[id] = cancel;
  }
  b.Track([this, loopCtx = loopCtx](const base::Context&) { typingLoop(loopCtx, std::nullopt, "typing"); });
}

void Telegram::typingLoop(const base::Context& ctx, std::optional<int64_t> topic, const std::string& action) {
  while (!ctx.Done()) {
    const auto to = target();
    if (!to) return;
    json::Obj params{{"chat_id", *to}, {"action", action}};
    if (topic && isForum()) params = params.With("message_thread_id", *topic);
    const sendResult r = call(ctx, "sendChatAction", std::move(params), std::nullopt, false);
    if (r.code == 404) return;
    if (!wait(ctx, TypingEvery)) return;
  }
}

}  // namespace orim::bridges
