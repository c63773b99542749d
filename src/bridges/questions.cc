// Questions of agent runs and inbox items as bot messages with answer
// buttons: posting each open one once, rewriting its message to the outcome
// when it closes (wherever it was answered), and the catch-up at the start
// of a run that posts what is open and settles what closed meanwhile.
#include <cmath>

#include "base/strings.h"
#include "bridges/telegram.h"
#include <date/tz.h>
#include "inbox/inbox.h"

namespace orim::bridges {

namespace {

constexpr size_t kMaxText = 4000;
constexpr size_t kMaxLabel = 60;
// The body is cut to this before the whole message is cut to kMaxText, so a long body leaves room
// for the hint that follows it.
constexpr size_t kMaxBody = 1500;
constexpr size_t kMaxResponse = 300;

std::string questionTitle(std::string_view kind) {
  if (kind == "approval") return "\U0001F510 Approval";
  if (kind == "decision") return "\U0001F9ED Decision";
  return "\u2753 Question";
}

std::string itemLabel(std::string_view kind) {
  if (kind == "review") return "\U0001F4DD Review";
  if (kind == "alert") return "\U0001F6A8 Alert";
  if (kind == "followup") return "\u23F0 Follow-up";
  if (kind == "agent_draft") return "\U0001F916 New sub-agent";
  return "\U0001F4E5 Inbox";
}

// An action without a label gets no button. "snooze" and "request_changes" rely on this:
// renderItem turns the first into preset buttons and the second into a reply hint.
std::optional<std::string> actionLabel(std::string_view action) {
  if (action == "accept") return "\u2705 Accept";
  if (action == "acknowledge") return "\U0001F44C Acknowledge";
  if (action == "done") return "\u2705 Done";
  if (action == "approve") return "\u2705 Approve";
  if (action == "reject") return "\u274C Reject";
  if (action == "dismiss") return "\U0001F5D1 Dismiss";
  return std::nullopt;
}

std::optional<std::string> presetLabel(std::string_view key) {
  if (key == "1h") return "\u23F0 1 hour";
  if (key == "tomorrow") return "\u23F0 Tomorrow";
  return std::nullopt;
}

json::Obj button(std::string text, std::string data) {
  return json::Obj{{"text", std::move(text)}, {"callback_data", std::move(data)}};
}

bool has(const std::vector<std::string>& l, std::string_view v) {
  return std::find(l.begin(), l.end(), v) != l.end();
}

}  // namespace

// Only a value that is not an object fails; a missing or mistyped number becomes 0. Callers
// therefore cannot tell an absent ID from 0.
Result<store::Question> questionOf(const json::Value& v) {
  if (!v.IsObj()) return Errorf("question: not an object");
  store::Question q;
  q.ID = v.Val("id").Int().value_or(0);
  q.TaskID = v.Val("task_id").Int().value_or(0);
  q.Kind = std::string(v.Val("kind").Str());
  q.Text = std::string(v.Val("text").Str());
  q.Options = v.Val("options");
  q.Payload = v.Val("payload");
  // Anything but a string leaves the answer unset, which closeMsg later prints as "None".
  if (const json::Value& a = v.Val("answer"); a.IsString()) q.Answer = std::string(a.Str());
  q.Status = std::string(v.Val("status").Str());
  q.Created = v.Val("created").Double().value_or(0);
  q.Updated = v.Val("updated").Double().value_or(0);
  return q;
}

// The order matters, because a button carries the position of its option and not its text. An
// approval without options of its own gets "allow" at 0 and "deny" at 1.
std::vector<std::string> options(const store::Question& q) {
  std::vector<std::string> out;
  if (const json::List* l = q.Options.IfList()) {
    for (const json::Value& o : *l) out.push_back(json::PyStr(o));
  }
  if (out.empty() && q.Kind == "approval") out = {"allow", "deny"};
  return out;
}

// Some reply hint is added in both branches as the last paragraph, and closeMsg depends on that
// place when it cuts the hint off again.
std::pair<std::string, std::optional<json::Value>> renderQuestion(const store::Question& q) {
  std::string text = fmt::format("{} (task #{}, q{})\n\n{}", questionTitle(q.Kind), q.TaskID, q.ID, q.Text);
  const std::vector<std::string> opts = options(q);
  std::optional<json::Value> keyboard;
  if (!opts.empty()) {
    json::List rows;
    for (size_t i = 0; i < opts.size(); ++i) {
      std::string label = opts[i];
      // Only the shown label changes. The button data still refers to the option by index, so
      // "deny" of question 12 sends "q:12:1".
      if (q.Kind == "approval" && label == "allow") label = "\u2705 Approve";
      if (q.Kind == "approval" && label == "deny") label = "\u274C Deny";
      rows.push_back(json::List{button(shorten(label, kMaxLabel), fmt::format("q:{}:{}", q.ID, i))});
    }
    keyboard = json::Value(json::Obj{{"inline_keyboard", std::move(rows)}});
    text += "\n\nOr reply to this message with text.";
  } else {
    text += "\n\nReply to this message to answer.";
  }
  return {shorten(text, kMaxText), std::move(keyboard)};
}

// Also used by closeItem with the actions cleared, which yields the same text without keyboard or
// reply hint.
std::pair<std::string, std::optional<json::Value>> renderItem(const InboxEntry& e) {
  // The label starts with no white space, so trimming both ends trims only the end.
  std::string text(base::TrimPySpace(itemLabel(e.Kind) + ": " + e.Title));
  if (const std::string_view body = base::TrimPySpace(e.Body); !body.empty()) {
    text += "\n\n" + shorten(body, kMaxBody);
  }
  std::vector<json::Obj> buttons;
  for (const std::string& a : e.Actions) {
    if (auto label = actionLabel(a)) buttons.push_back(button(*label, fmt::format("i:{}:{}", e.ID, a)));
  }
  if (has(e.Actions, "snooze")) {
    // One snooze action becomes one button per labelled preset, such as "i:7:snooze:1h" for item
    // 7; presets without a label are left out.
    for (const char* key : inbox::kPresetKeys) {
      if (auto label = presetLabel(key)) buttons.push_back(button(*label, fmt::format("i:{}:snooze:{}", e.ID, key)));
    }
  }
  if (has(e.Actions, "request_changes")) text += "\n\nReply to this message with text to request changes.";
  std::optional<json::Value> keyboard;
  if (!buttons.empty()) {
    json::List rows;
    // Two buttons to a row; with five, the last row holds one.
    for (size_t i = 0; i < buttons.size(); i += 2) {
      json::List row{buttons[i]};
      if (i + 1 < buttons.size()) row.push_back(buttons[i + 1]);
      rows.push_back(std::move(row));
    }
    keyboard = json::Value(json::Obj{{"inline_keyboard", std::move(rows)}});
  }
  return {shorten(text, kMaxText), std::move(keyboard)};
}

// A question's entry in `qmsgs_` is absent, empty while its message is being sent, or the chat,
// message and task IDs once posted. Sending happens without `mu_`, so a close can arrive in
// between; it is then parked in `closed_` for the sender to pick up.
void Telegram::onQuestion(const base::Context& ctx, const store::Question& q) {
  if (q.Status == "open") {
    {
      std::lock_guard lock(mu_);
      if (qmsgs_.contains(q.ID)) return;
      // The empty row claims the question before the lock is released; a second "open" event for
      // it returns above instead of posting twice.
      qmsgs_[q.ID] = {};
    }
    const store::Task task = getTask(ctx, q.TaskID);
    auto [text, keyboard] = renderQuestion(q);
    const sendResult r = taskPost(ctx, task, text, {}, keyboard);
    std::optional<store::Question> closedMeanwhile;
    {
      std::lock_guard lock(mu_);
      // Looking for a parked close and recording the row happen under one lock. A close thus
      // either parks before this point or finds the full row, and is not lost between the two.
      if (auto it = closed_.find(q.ID); it != closed_.end()) {
        closedMeanwhile = std::move(it->second);
        closed_.erase(it);
      }
      if (!r.ok || !r.msg) {
        // Dropping the claim after a failed send lets a later event or catchUp post the question
        // again.
        qmsgs_.erase(q.ID);
        return;
      }
      if (closedMeanwhile) {
        qmsgs_.erase(q.ID);
      } else {
        qmsgs_[q.ID] = {r.msg->Chat.ID, r.msg->MessageID, q.TaskID};
      }
    }
    if (closedMeanwhile) {
      closeMsg(ctx, r.msg->Chat.ID, r.msg->MessageID, *closedMeanwhile);
    } else {
      save();
    }
    return;
  }
  std::optional<std::vector<int64_t>> row;
  {
    std::lock_guard lock(mu_);
    auto it = qmsgs_.find(q.ID);
    // No entry means there is no message to rewrite: the question was never posted here or its
    // close was already handled.
    if (it == qmsgs_.end()) return;
    if (it->second.empty()) {
      closed_[q.ID] = q;  // the poster closes the message once it exists
    } else {
      row = it->second;
    }
    qmsgs_.erase(it);
  }
  save();
  if (row && row->size() >= 2) closeMsg(ctx, (*row)[0], (*row)[1], q);
}

// Renders the question afresh rather than keeping the sent text, then replaces the last paragraph,
// the reply hint, with the outcome.
void Telegram::closeMsg(const base::Context& ctx, int64_t chat, int64_t message_id, const store::Question& q) {
  std::string text = renderQuestion(q).first;
  if (size_t cut = text.rfind("\n\n"); cut != std::string::npos) text.resize(cut);
  const std::string outcome = q.Status == "answered" ? "\u2192 " + q.Answer.value_or("None") : "(closed)";
  (void)edit(ctx, chat, message_id, shorten(text + "\n\n" + outcome, kMaxText));
}

// For a recorded question that is no longer listed as open. Its state is looked up through the
// task ID in the third place of the row, so shorter rows skip the lookup.
void Telegram::closeStale(const base::Context& ctx, int64_t id) {
  std::vector<int64_t> row;
  {
    std::lock_guard lock(mu_);
    auto it = qmsgs_.find(id);
    if (it != qmsgs_.end()) row = it->second;
  }
  std::optional<store::Question> found;
  if (row.size() >= 3 && b.Core != nullptr) {
    if (auto got = b.Core->GetTask(ctx, row[2]); got) {
      for (const store::Question& q : got->second) {
        if (q.ID == id) {
          found = q;
          break;
        }
      }
    }
  }
  // onQuestion does the whole close here: it rewrites the message, removes the record and saves.
  if (found && found->Status != "open") {
    onQuestion(ctx, *found);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // The outcome is unknown, so the text stays and only the buttons go: an edit without
    // "reply_markup" removes the inline keyboard. The removal is not saved here; catchUp saves
    // once at its end.
    qmsgs_.erase(id);
  }
  if (row.size() >= 2) {
    (void)call(ctx, "editMessageReplyMarkup", json::Obj{{"chat_id", row[0]}, {"message_id", row[1]}}, std::nullopt,
               false);
  }
}

// The same claim, send and settle steps as onQuestion, with `imsgs_` and `iclosed_`. With
// `catchUp` the given entry was just listed and is posted as it is; otherwise the item is read
// again first.
void Telegram::onInbox(const base::Context& ctx, bool catchUp, const InboxEntry& given) {
  const int64_t id = given.ID;
  if (given.Status == "open") {
    {
      std::lock_guard lock(mu_);
      if (imsgs_.contains(id)) return;
      imsgs_[id] = IMsg{};
    }
    std::optional<InboxEntry> e;
    if (catchUp) {
      e = given;
    } else if (b.Core != nullptr) {
      auto got = b.Core->InboxGet(ctx, id);
      if (!got) {
        base::Logf(b.Logf, "inbox item {}: {}", id, got.error().What());
      } else {
        e = std::move(*got);
      }
    }
    // Unreadable or closed before anything was sent: the claim goes together with any parked
    // close, which would otherwise linger with no sender to collect it.
    if (!e || e->Status != "open") {
      std::lock_guard lock(mu_);
      imsgs_.erase(id);
      iclosed_.erase(id);
      return;
    }
    auto [text, keyboard] = renderItem(*e);
    const sendResult r = e->AgentID ? toAgent(ctx, *e->AgentID, text, {}, keyboard)
                                    : send(ctx, text, std::nullopt, keyboard, target(), false);
    std::optional<InboxEntry> closedMeanwhile;
    {
      std::lock_guard lock(mu_);
      if (auto it = iclosed_.find(id); it != iclosed_.end()) {
        closedMeanwhile = std::move(it->second);
        iclosed_.erase(it);
      }
      if (!r.ok || !r.msg) {
        imsgs_.erase(id);
        return;
      }
      if (closedMeanwhile) {
        imsgs_.erase(id);
      } else {
        imsgs_[id] = IMsg{r.msg->Chat.ID, r.msg->MessageID, e->AgentID, e->Kind, 4};
      }
    }
    if (closedMeanwhile) {
      // The 2 makes closeItem skip the agent prefix, which it adds only for values above 2.
      closeItem(ctx, IMsg{r.msg->Chat.ID, r.msg->MessageID, std::nullopt, "", 2}, *closedMeanwhile);
    } else {
      save();
    }
    return;
  }
  std::optional<IMsg> posted;
  {
    std::lock_guard lock(mu_);
    auto it = imsgs_.find(id);
    if (it == imsgs_.end()) return;
    if (it->second.Posted()) {
      posted = it->second;
    } else {
      iclosed_[id] = given;
    }
    imsgs_.erase(it);
  }
  save();
  if (posted) closeItem(ctx, *posted, given);
}

void Telegram::closeItem(const base::Context& ctx, const IMsg& rec, const InboxEntry& e) {
  InboxEntry bare = e;
  // Without actions renderItem adds no hint, so nothing has to be cut off as in closeMsg.
  bare.Actions.clear();
  std::string text = renderItem(bare).first;
  if (!isForum() && rec.n > 2 && rec.Agent) text = "[" + agentName(ctx, *rec.Agent) + "] " + text;
  std::string line;
  // A snoozed item with no time, or time 0, falls through and is described by its outcome or
  // status instead.
  if (e.Status == "snoozed" && e.SnoozeUntil.value_or(0) != 0) {
    line = "\u2192 \u23F0 snoozed until " + until(ctx, *e.SnoozeUntil);
  } else {
    // The first non-empty of outcome, status and "closed" is shown, with underscores as spaces:
    // "request_changes" would read "request changes".
    std::string word = e.Outcome.value_or("");
    if (word.empty()) word = e.Status;
    if (word.empty()) word = "closed";
    std::replace(word.begin(), word.end(), '_', ' ');
    line = "\u2192 " + word;
    if (const std::string resp = e.Response.value_or(""); !resp.empty()) line += ": " + shorten(resp, kMaxResponse);
  }
  (void)edit(ctx, rec.Chat, rec.MID, shorten(text + "\n\n" + line, kMaxText));
}

// Formats seconds since the epoch to the minute, dropping the seconds: 90061.7 gives "1970-01-02
// 01:01". A null zone means UTC.
std::string localStamp(work::Zone_t zone, double t) {
  // Rounds down, also before the epoch: -0.5 becomes -1 and so 23:59 of the day before, where a
  // plain cast would give 0.
  const auto secs = static_cast<int64_t>(std::floor(t));
  const date::sys_seconds sys{std::chrono::seconds{secs}};
  date::local_seconds local{std::chrono::seconds{secs}};
  if (zone != nullptr) local = zone->to_local(sys);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count());
}

std::string Telegram::until(const base::Context& ctx, double t) {
  return localStamp(b.Core != nullptr ? b.Core->Location(ctx) : nullptr, t);
}

// The inbox counterpart of closeStale; the item is looked up by its own ID, so even an entry
// without a posted message can be settled.
void Telegram::closeStaleItem(const base::Context& ctx, int64_t id) {
  std::optional<IMsg> rec;
  {
    std::lock_guard lock(mu_);
    if (auto it = imsgs_.find(id); it != imsgs_.end()) rec = it->second;
  }
  std::optional<InboxEntry> e;
  if (b.Core != nullptr) {
    if (auto got = b.Core->InboxGet(ctx, id); got) e = std::move(*got);
  }
  if (e && e->Status != "open") {
    // Passes the closed entry itself, as the closing branch of onInbox does not read the item
    // again.
    onInbox(ctx, false, *e);
    return;
  }
  {
    std::lock_guard lock(mu_);
    imsgs_.erase(id);
  }
  if (rec && rec->Posted()) {
    (void)call(ctx, "editMessageReplyMarkup", json::Obj{{"chat_id", rec->Chat}, {"message_id", rec->MID}},
               std::nullopt, false);
  }
}

// Takes the map by reference and reads it only under `mu_`. The IDs are copied out because
// closeStale and closeStaleItem lock `mu_` themselves and erase from that same map while the
// caller loops.
template <class V>
std::vector<int64_t> Telegram::missing(const std::map<int64_t, V>& recorded, const std::set<int64_t>& listed) const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const auto& [id, v] : recorded) {
    if (!listed.contains(id)) out.push_back(id);
  }
  return out;
}

// Needs `b.Core` set, which Run checks first. A list that cannot be read leaves its records
// untouched: treating it as empty would settle every message still open.
void Telegram::catchUp(const base::Context& ctx) {
  if (auto open = b.Core->OpenQuestions(ctx); !open) {
    base::Logf(b.Logf, "{}: cannot list open questions: {}", b.Name, open.error().What());
  } else {
    std::set<int64_t> ids;
    for (const store::Question& q : *open) {
      // Questions already recorded return at once, so only those without a message are posted.
      onQuestion(ctx, q);
      ids.insert(q.ID);
    }
    for (int64_t id : missing(qmsgs_, ids)) closeStale(ctx, id);
  }
  if (auto items = b.Core->InboxList(ctx); !items) {
    base::Logf(b.Logf, "cannot list the inbox: {}", items.error().What());
  } else {
    std::set<int64_t> ids;
    for (const InboxEntry& e : *items) {
      // Entries from other sources are neither posted nor counted as listed.
      if (e.Source != "item") continue;
      onInbox(ctx, true, e);
      ids.insert(e.ID);
    }
    for (int64_t id : missing(imsgs_, ids)) closeStaleItem(ctx, id);
  }
  // Also covers the records that closeStale and closeStaleItem erased without saving.
  save();
}

}  // namespace orim::bridges
