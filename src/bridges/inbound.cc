// What a bot does with what it receives: membership changes, channel
// posts, button presses and messages; the owner's messages reach the agent
// as chat messages, answers, inbox actions or commands.
#include <algorithm>
#include <charconv>

#include "base/py.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "bridges/telegram.h"

namespace orim::bridges {

namespace {

// Sent for every word that command does not know, so a new command has to be added both there and
// to this text.
constexpr std::string_view kHelp =
    "Talk to me here and I'll answer as Orim AI's chat.\n/new clear the chat (fresh session)\n/compact [focus] "
    "compact the chat's context\n/model [opus|sonnet|haiku|default] show or set the chat's model\n/tasks list "
    "recent tasks\n/stop <id> stop a task\n/agents list sub-agents\nAnswer a question with its buttons, or reply "
    "to it with text.\nIn a sub-agent's topic (or replying to its message) you talk to that sub-agent; /new, "
    "/compact and /model act on it.";

// Counts characters, not bytes, so a cut never splits one; a text of fewer than n characters comes
// back whole.
std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += base::DecodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

// The whole text must be a number: "12x", an empty text, a lone "+" and values past int64 give
// nullopt. The plus sign is skipped by hand because from_chars does not accept it.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  const char* first = s.data();
  if (!s.empty() && s[0] == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || first == s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimPySpace(s)); }

}  // namespace

// A whole text of decimal digits (ASCII, or any script's digits above
// U+00FF), none otherwise; a value past int64 is no number.
std::optional<int64_t> pyDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < s.size();) {
    const base::Decoded d = base::DecodeRune(s, i);
    i += d.size;
    if (!d.valid) return std::nullopt;
    std::optional<int> digit;
    if (d.cp >= '0' && d.cp <= '9') {
      digit = static_cast<int>(d.cp - '0');
    } else if (d.cp > 0xFF) {
      digit = base::PyDecimalDigit(d.cp);
    }
    if (!digit) return std::nullopt;
    // Tests before multiplying, so v cannot overflow. With v at 922337203685477580 a digit 7 still
    // fits and gives INT64_MAX; for an 8 the bound is one lower and the text is refused.
    if (v > (INT64_MAX - *digit) / 10) return std::nullopt;
    v = v * 10 + *digit;
  }
  return v;
}

// For a label used inside a sentence: "Chat" becomes "chat". Only the first character changes,
// whatever its length in bytes.
std::string lowerFirst(std::string_view s) {
  if (s.empty()) return {};
  const size_t n = base::DecodeRune(s, 0).size;
  return base::ToLowerSimple(s.substr(0, n)) + std::string(s.substr(n));
}

// The sender must be the owner, and with no owner set nobody passes. The place is checked next: a
// private chat or the configured forum. Without a chat the sender alone decides, as for a button
// press that carries no usable message.
bool Telegram::allowed(std::optional<int64_t> sender, const std::optional<botapi::Chat>& chat) const {
  const auto owner = b.OwnerID();
  if (!sender || !owner || *sender != *owner) return false;
  if (!chat || chat->Type == "private") return true;
  std::lock_guard lock(mu_);
  return forum_ && chatID_ && chat->ID == *chatID_;
}

// Telegram puts one kind of event in an update, so the first that is present ends the handling.
// Kinds not tested here, such as edited messages, have no effect.
void Telegram::onUpdate(const base::Context& ctx, const botapi::Update& u) {
  const json::Value& raw = u.Raw;
  if (const json::Value& mcm = raw.Val("my_chat_member"); mcm.IsObj()) {
    // The chat is wrapped in a message with id 0 so that the message decoder can read it;
    // onCallback does the same.
    auto chat = botapi::DecodeMessageValue(json::Value(json::Obj{{"message_id", 0}, {"chat", mcm.Val("chat")}}));
    const std::string status(mcm.Val("new_chat_member").Val("status").Str());
    // The other statuses, such as "left" and "kicked", mean that the bot is no longer in the chat.
    const bool present = status == "member" || status == "administrator" || status == "restricted" ||
                         status == "creator";
    if (chat) noteGroupBy(chat->Chat, present, mcm.Val("from").Val("id").Int().value_or(0));
    return;
  }
  if (const json::Value& post = raw.Val("channel_post"); post.IsObj()) {
    // A channel post just shows that the bot is in that channel; its content goes no further. The
    // 0 says that nobody is known to have added the bot.
    if (auto m = botapi::DecodeMessageValue(post)) noteGroupBy(m->Chat, true, 0);
    return;
  }
  if (const json::Value& cq = raw.Val("callback_query"); cq.IsObj()) {
    onCallback(ctx, cq);
    return;
  }
  if (const json::Value& m = raw.Val("message"); m.IsObj()) {
    if (auto msg = botapi::DecodeMessageValue(m)) onMessage(ctx, *msg);
  }
}

// The stages must keep their order: outside groups branch off first, then an unowned bot may be
// claimed, then Admit and allowed decide on the sender. Only after that does the message get its
// reaction and reach handleMessage.
void Telegram::onMessage(const base::Context& ctx, const botapi::Message& m) {
  const json::Value& raw = m.Raw;
  if (isOutside(m.Chat)) {
    const int64_t left = raw.Val("left_chat_member").Val("id").Int().value_or(0);
    // Any message from a group shows that the bot is in it, except the one announcing that the bot
    // itself has left.
    noteGroupBy(m.Chat, !(left != 0 && left == me_.ID), 0);
    if (auto a = askOf(m)) {
      onGroupAsk(ctx, m, *a);
    } else {
      ignoreGroup();
    }
    return;
  }
  std::string text = trimmed(!m.Text.empty() ? m.Text : raw.Val("caption").Str());
  // Without forum support on this platform a message counts as outside any topic, whatever it
  // carries.
  const bool topicMsg = p.forum && raw.Val("is_topic_message").Bool();
  const std::optional<int64_t> thread = topicMsg ? std::optional<int64_t>(m.MessageThreadID) : std::nullopt;
  const json::Value& from = raw.Val("from");
  const std::optional<int64_t> sender = from.IsObj() ? from.Val("id").Int() : std::nullopt;
  // The 👀 on the message goes out beside its handling; whatever the bot
  // says about the message waits for it, and so does the end of the
  // update's handling (which sends it itself when no sender took it yet).
  std::shared_ptr<Signal> eyes;
  auto seen = [&] {
    if (eyes) awaitEyes(ctx, eyes);
  };
  auto reply = [&](const std::string& t) {
    seen();
    (void)send(ctx, t, thread, std::nullopt, m.Chat.ID, false);
  };

  // While the bot has no owner, a person writing privately is offered to the host as a candidate.
  // A text starting with "/pair" skips this and goes to Admit, and so does a message whose claim
  // the host does not take.
  if (sender && m.Chat.Type == "private" && !from.Val("is_bot").Bool() && b.host != nullptr && !b.OwnerID() &&
      !text.starts_with("/pair")) {
    std::string name = trimmed(std::string(from.Val("first_name").Str()) + " " +
                               std::string(from.Val("last_name").Str()));
    Candidate c{*sender, name, std::string(from.Val("username").Str())};
    const double at = raw.Val("date").Double().value_or(0);
    if (b.host->Claim(ctx, b.Name, c, at)) {
      reply("\U0001F44B Got it. Confirm it's you in Orim AI to finish connecting.");
      return;
    }
  }
  // An answer from Admit ends the handling, whether or not the sender was admitted.
  auto [ok, answer] = b.Admit(ctx, sender, text);
  if (answer) {
    reply(*answer);
    return;
  }
  if (!ok || !allowed(sender, m.Chat)) {
    base::Logf(b.Logf, "ignored message from {} in {}", sender ? std::to_string(*sender) : "None", m.Chat.ID);
    return;
  }
  const bool hasFile = inbound(m).present;
  // Messages with neither text nor file stop here, before the reaction, so the bot does not mark
  // something it won't handle.
  if (text.empty() && !hasFile) return;
  if (p.reactions) {
    json::Obj params{{"chat_id", m.Chat.ID},
                     {"message_id", m.MessageID},
                     {"reaction", json::List{json::Obj{{"type", "emoji"}, {"emoji", "\U0001F440"}}}}};
    eyes = react(ctx, std::move(params));
    // A file's handling posts progress messages of its own.
    if (hasFile) seen();
  }
  auto r = handleMessage(ctx, m, text, hasFile, thread, reply);
  // A failure is told to the sender unless the context has ended.
  if (!r && !ctx.Done()) {
    base::Logf(b.Logf, "handling message failed: {}", r.error().What());
    reply("\u26A0\uFE0F " + r.error().What());
  }
  seen();
}

// Empty when there is nothing worth quoting: no reply, a reply to the message that opened the
// topic, or one without words. Otherwise a reply to "Ready?" puts the line "> (replying to:
// «Ready?»)" and a blank line before the text.
std::string Telegram::withQuote(const json::Value& replied, std::optional<int64_t> thread) const {
  if (!replied.IsObj() || replied.Val("forum_topic_created").IsObj()) return {};
  if (thread && replied.Val("message_id").Int().value_or(0) == *thread) return {};
  std::string_view t = replied.Val("text").Str();
  if (t.empty()) t = replied.Val("caption").Str();
  const std::string q = fieldsPy(t);
  if (q.empty()) return {};
  return "> (replying to: \u00AB" + shorten(q, 300) + "\u00BB)\n\n";
}

// The first match takes the message: a command, the answer to a question, changes asked for on a
// review item, the task of the topic, a sub-agent, and last the main chat. A file is saved before
// these targets are tried, because each of them gets the text with the file's line.
Result<void> Telegram::handleMessage(const base::Context& ctx, const botapi::Message& m, std::string text,
                                     bool hasFile, std::optional<int64_t> thread, const Reply& reply) {
  // A file whose caption starts with "/" is not a command, since the file would be lost.
  if (!text.empty() && text.starts_with("/") && !hasFile) {
    if (!thread) {
      std::lock_guard lock(mu_);
      // A typed command outside a topic ends a pending voice turn.
      voiceTurn_ = false;
    }
    return command(ctx, text, thread, reply);
  }
  const std::optional<int64_t> task = taskForThread(thread);
  std::optional<int64_t> agentID = agentForThread(thread);
  const json::Value& replied = m.Raw.Val("reply_to_message");
  const int64_t replyID = replied.IsObj() ? replied.Val("message_id").Int().value_or(0) : 0;
  std::optional<int64_t> question;
  std::optional<std::pair<int64_t, IMsg>> item;
  // An id of 0 stands for no reply. The three tables are read under one lock, and the inbox item
  // is copied because it is used after the lock is gone.
  if (replyID != 0) {
    std::lock_guard lock(mu_);
    for (const auto& [qid, row] : qmsgs_) {
      if (row.size() >= 2 && row[1] == replyID) {
        question = qid;
        break;
      }
    }
    for (const auto& [iid, im] : imsgs_) {
      if (im.Posted() && im.MID == replyID) {
        item = std::make_pair(iid, im);
        break;
      }
    }
    // The topic takes precedence: writing in the topic of a task or sub-agent addresses that one,
    // whatever message was replied to. Elsewhere the replied message can name the sub-agent,
    // directly or through its inbox item.
    if (!task && !agentID) {
      if (auto it = agentMsgs_.m.find(replyID); it != agentMsgs_.m.end()) {
        agentID = it->second;
      } else if (item && item->second.Agent) {
        agentID = item->second.Agent;
      }
    }
  }
  bool spoken = false;
  if (hasFile) {
    int64_t into = 0;
    if (task) {
      into = *task;
    } else {
      // The file is stored with the conversation that will receive it: the sub-agent's chat, or
      // the main one when agentID is empty.
      into = TRY(b.Core->ChatTask(ctx, agentID)).ID;
    }
    auto [path, kind] = TRY(saveInbound(ctx, m, into));
    std::string line = "- `" + path + "`";
    // A kind marks a recording to be transcribed; the line then holds the result of that instead
    // of the file's path, and the turn counts as spoken.
    if (!kind.empty()) {
      line = TRY(transcribe(ctx, path, kind, thread, m.Chat.ID));
      spoken = true;
    }
    text = withAttachment(text, line);
  }
  if (question) return b.Core->Answer(ctx, *question, text);
  // Only review items take a reply as an action. A reply to another inbox item goes on as ordinary
  // chat text, with the item quoted.
  if (item && item->second.Kind == "review") {
    auto done = act(ctx, item->first, "request_changes", text, "");
    if (!done) return done.error();
    // A text from act means that the item was settled elsewhere in the meantime; an empty one
    // means success.
    if (!done->empty()) reply("Already handled.");
    return {};
  }
  // Added after questions and reviews have been dealt with: those are tied to their item by id,
  // while a conversation needs the quote to know what is meant.
  text = withQuote(replied, thread) + text;
  if (task) return b.Core->SendMessage(ctx, *task, text);
  if (agentID) {
    TRY(b.Core->Chat(ctx, text, agentID));
    // The message is already handed over at this point, so if the sub-agent can't be looked up,
    // only the notice is left out.
    if (auto a = agent(ctx, *agentID); a && a->Status == "paused") {
      reply("\u23F8 " + (a->Name.empty() ? fmt::format("Agent {}", a->ID) : a->Name) +
            " is paused: your message will be delivered when it is resumed.");
    }
    return {};
  }
  // Whether the chat is busy decides only what becomes of the voice turn:
  // when the turn is not spoken and none is pending, it stays unset either
  // way, and the core is not asked.
  bool asked = spoken;
  if (!asked) {
    std::lock_guard lock(mu_);
    asked = voiceTurn_;
  }
  // True when the core was not asked, which skips both updates below. For a typed message with a
  // voice turn pending and a free chat, asked is true, busy false, and the flag becomes false; a
  // spoken one would set it. If the chat is busy, the flag stays with the turn in progress.
  const bool busy = asked ? b.Core->ChatBusy(ctx) : true;
  if (!busy) {
    std::lock_guard lock(mu_);
    // Set before the text is handed over, so that the answer cannot come before the flag; if the
    // handover fails, it is taken back below.
    voiceTurn_ = spoken;
  }
  auto r = b.Core->Chat(ctx, text, std::nullopt);
  if (!r && !busy) {
    std::lock_guard lock(mu_);
    voiceTurn_ = false;
  }
  return r;
}

// Three outcomes: an empty string when the action was done, "Already handled" when the item had
// changed before, and an error for the rest.
Result<std::string> Telegram::act(const base::Context& ctx, int64_t id, const std::string& action,
                                  const std::optional<std::string>& response, const std::string& until) {
  auto r = b.Core->InboxAct(ctx, id, action, response, until);
  if (!r) {
    if (const InboxConflict* c = orim::As<InboxConflict>(r.error())) {
      // The conflict brings the item's present state. If it is no longer open, that state goes to
      // onInbox as if it had been announced.
      if (c->Entry.Status != "open") onInbox(ctx, false, c->Entry);
      return std::string("Already handled");
    }
    return r.error();
  }
  return std::string();
}

Result<void> Telegram::command(const base::Context& ctx, const std::string& text, std::optional<int64_t> thread,
                               const Reply& reply) {
  // "/stop@my_bot #12" gives the word "/stop" and the arguments "#12": the part from "@" is what
  // Telegram adds to address one bot among several. Without a space the whole text is the word.
  const size_t sp = text.find(' ');
  std::string word = text.substr(0, sp);
  if (size_t at = word.find('@'); at != std::string::npos) word.resize(at);
  word = base::ToLowerSimple(word);
  const std::string args = sp == std::string::npos ? "" : trimmed(std::string_view(text).substr(sp + 1));
  // Inside a sub-agent's topic /new, /model and /compact act on its chat; elsewhere this is empty
  // and they act on the main one.
  const std::optional<int64_t> agentID = agentForThread(thread);
  const std::string label = agentID ? agentName(ctx, *agentID) + "'s chat" : "Chat";
  Core* core = b.Core;
  if (word == "/new") {
    TRY(core->ClearChat(ctx, agentID));
    reply("\U0001F9F9 " + label + " cleared. Next message starts a fresh session.");
    return {};
  }
  if (word == "/stop") {
    std::string_view a = args;
    while (a.starts_with('#')) a.remove_prefix(1);
    std::optional<int64_t> id = pyDigits(a);
    // Without a usable number the command means the task whose topic it was written in; "#12" from
    // the /tasks list works because the sign was removed above.
    if (!id) id = taskForThread(thread);
    if (!id) {
      reply("Usage: /stop <id>");
      return {};
    }
    auto r = core->Stop(ctx, *id);
    if (!r) {
      // An unknown number is a normal reply here, not a failure for onMessage to log.
      if (orim::Is(r.error(), kErrNoSuchTask)) {
        reply(fmt::format("No task #{}", *id));
        return {};
      }
      return r.error();
    }
    reply(fmt::format("\u23F9 stopping #{}", *id));
    return {};
  }
  if (word == "/model") {
    if (!args.empty()) {
      auto t = core->SetChatModel(ctx, args, agentID);
      if (!t) {
        // The name is not checked here: the core decides which models it takes, and its refusal is
        // shown as it is.
        reply("\u26A0\uFE0F " + t.error().What());
        return {};
      }
      reply("\U0001F9E0 " + label + " now uses " + args + " from the next turn.");
      return {};
    }
    auto t = core->ChatTask(ctx, agentID);
    if (!t) {
      reply("\u26A0\uFE0F " + t.error().What());
      return {};
    }
    reply("\U0001F9E0 " + label + " model: " + (t->Model.empty() ? "default" : t->Model) + ".");
    return {};
  }
  if (word == "/tasks") {
    // Fetches more than it shows, because chat tasks are left out: of the 30 fetched, at most 15
    // others are listed.
    auto tasks = TRY(core->ListTasks(ctx, 30));
    std::vector<std::string> lines;
    for (const store::Task& t : tasks) {
      if (t.Kind == "chat") continue;
      if (lines.size() == 15) break;
      lines.push_back(fmt::format("#{} [{}] {}", t.ID, t.Status, shorten(t.Title, 60)));
    }
    reply(lines.empty() ? "No tasks." : base::Join(lines, "\n"));
    return {};
  }
  if (word == "/agents") {
    std::vector<std::string> lines;
    for (const Agent& a : loadAgents(ctx)) {
      if (a.Status == "archived") continue;
      // A sub-agent without counts is shown with zeros.
      const Agent::CountsT n = a.Counts.value_or(Agent::CountsT{});
      lines.push_back(fmt::format("• {} [{}]: {} waiting on you, {} open items",
                                  shorten(a.Name.empty() ? a.Slug : a.Name, 60), a.Status, n.Waiting, n.OpenItems));
    }
    reply(lines.empty() ? "No sub-agents yet." : base::Join(lines, "\n"));
    return {};
  }
  if (word == "/compact") {
    // Any text after the word is passed on as the focus, and an empty one means none was given.
    auto r = core->CompactChat(ctx, args, agentID);
    if (!r) {
      reply("\u26A0\uFE0F " + r.error().What());
      return {};
    }
    reply("\U0001F5DC Compacting " + lowerFirst(label) + " context\u2026");
    return {};
  }
  reply(std::string(kHelp));
  return {};
}

// Buttons reach either an inbox item or a question, and the outcome goes back as the short text
// Telegram shows to the presser. Failures become such a text too, so nothing is returned to
// onUpdate.
void Telegram::onCallback(const base::Context& ctx, const json::Value& cq) {
  std::optional<botapi::Chat> chat;
  if (const json::Value& msg = cq.Val("message"); msg.IsObj()) {
    if (auto m = botapi::DecodeMessageValue(json::Value(json::Obj{{"message_id", 0}, {"chat", msg.Val("chat")}}))) {
      // A chat without an id is treated as absent, and allowed then judges by the presser alone.
      if (m->Chat.ID != 0) chat = m->Chat;
    }
  }
  // Presses in outside groups are dropped without any acknowledgement.
  if (chat && isOutside(*chat)) return;
  const int64_t presser = cq.Val("from").Val("id").Int().value_or(0);
  const std::string qid(cq.Val("id").Str());
  auto ack = [&](const std::optional<std::string>& text) {
    json::Obj params{{"callback_query_id", qid}};
    // Telegram limits this text to 200 characters. Error texts can be of any length, so they are
    // cut to 190; the other answers are short fixed phrases.
    if (text) params = params.With("text", text->starts_with("Failed: ") ? firstRunes(*text, 190) : *text);
    (void)call(ctx, "answerCallbackQuery", std::move(params), std::nullopt, false);
  };
  if (!allowed(presser != 0 ? std::optional<int64_t>(presser) : std::nullopt, chat)) {
    base::Logf(b.Logf, "ignored callback from {}", presser);
    // A refused press is acknowledged as well, without text, so that the button stops showing that
    // it is loading.
    ack(std::nullopt);
    return;
  }
  const std::string data(cq.Val("data").Str());
  std::string answer;
  if (data.size() > 1 && data.starts_with("i:")) {
    answer = inboxCallback(ctx, data);
  } else {
    // Set beforehand as the wording of success; answerButton replaces it when the question is no
    // longer open.
    answer = "Answered";
    if (auto r = answerButton(ctx, data, answer); !r) {
      base::Logf(b.Logf, "callback {} failed: {}", base::PyRepr(data), r.error().What());
      answer = "Failed: " + r.error().What();
    }
  }
  ack(answer);
}

// The data has three parts, of which the second is the question and the third the option: "x:7:1"
// answers question 7 with its second option. An error is returned for malformed data, while a
// closed question is an ordinary answer.
Result<void> Telegram::answerButton(const base::Context& ctx, const std::string& data, std::string& answer) {
  const std::vector<std::string> parts = base::Split(data, ":");
  if (parts.size() != 3) return Errorf("expected 3 parts in the button data, got {}", parts.size());
  const auto qid = parseInt64(parts[1]);
  if (!qid) return Errorf("invalid question id: {}", base::PyRepr(parts[1]));
  const auto idx = parseInt64(parts[2]);
  if (!idx) return Errorf("invalid option index: {}", base::PyRepr(parts[2]));
  auto open = TRY(b.Core->OpenQuestions(ctx));
  // The question is looked up at the time of the press, since an old message keeps its buttons
  // after the question was settled.
  auto it = std::find_if(open.begin(), open.end(), [&](const store::Question& q) { return q.ID == *qid; });
  if (it == open.end()) {
    answer = "Already answered or closed";
    return {};
  }
  const std::vector<std::string> opts = options(*it);
  // A negative index counts from the end: with three options -1 picks the last, while -4 gives -1
  // and is refused, like 3.
  int64_t i = *idx < 0 ? static_cast<int64_t>(opts.size()) + *idx : *idx;
  if (i < 0 || i >= static_cast<int64_t>(opts.size())) return Errorf("list index out of range");
  return b.Core->Answer(ctx, *qid, opts[static_cast<size_t>(i)]);
}

// The data is "i:id:action", with a fourth part for how long to snooze: "i:5:snooze:x" snoozes
// item 5 with x as the time. The returned text is ready to show, and its "Failed: " prefix is what
// makes ack shorten it.
std::string Telegram::inboxCallback(const base::Context& ctx, const std::string& data) {
  const std::vector<std::string> parts = base::Split(data, ":");
  if (parts.size() < 3) return fmt::format("Failed: expected at least 3 parts in the button data, got {}", parts.size());
  const auto id = parseInt64(parts[1]);
  if (!id) return "Failed: invalid item id: " + base::PyRepr(parts[1]);
  const std::string& action = parts[2];
  // A fourth part matters for snoozing alone and is ignored with other actions.
  const std::string until = action == "snooze" && parts.size() > 3 ? parts[3] : "";
  auto r = act(ctx, *id, action, std::nullopt, until);
  if (!r) {
    // An item that has been deleted is a normal outcome for an old button, so it gets its own text
    // and is not logged.
    if (orim::Is(r.error(), kErrInboxItemNotFound)) return "No longer exists";
    base::Logf(b.Logf, "callback {} failed: {}", base::PyRepr(data), r.error().What());
    return "Failed: " + r.error().What();
  }
  // A text from act, meaning the item was already handled, replaces the usual confirmation.
  if (!r->empty()) return *r;
  return action == "snooze" ? "Snoozed" : "Done";
}

}  // namespace orim::bridges
