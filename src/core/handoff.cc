// The oversize reset and the operator's hand-off clear: a fresh engine
// session for a chat, opened by a hand-off text that sums up the recent
// conversation, its open inbox items and where its notes live.
#include <set>

#include "base/utf8.h"
#include "core/core.h"

namespace orim::core {

// Only a look: the answer reserves nothing, and another caller may take the slot right after.
// claimReset repeats the test under its own lock and is what ResetOversized relies on. A map not
// yet created means no chat was reset, so the answer is yes.
bool ChatService::CanAutoReset(int64_t chat) {
  std::lock_guard lock(resets.mu);
  if (!resets.last) return true;
  auto it = resets.last->find(chat);
  return it == resets.last->end() || env_.Now() - it->second >= kResetInterval;
}

// The test and the write of the new time share one lock, so two callers for the same chat can't
// both win. A gap of exactly kResetInterval is enough to pass. The time is noted before any reset
// work is done, which is why a failed reset must give it back.
bool ChatService::claimReset(int64_t chat) {
  std::lock_guard lock(resets.mu);
  const Time t = env_.Now();
  if (!resets.last) resets.last.emplace();
  auto it = resets.last->find(chat);
  if (it != resets.last->end() && t - it->second < kResetInterval) return false;
  (*resets.last)[chat] = t;
  return true;
}

// Erases the entry and does not bring back the earlier time. Nothing is lost by that, since a
// claim succeeds only when the earlier time had already run out.
void ChatService::unclaimReset(int64_t chat) {
  std::lock_guard lock(resets.mu);
  if (resets.last) resets.last->erase(chat);
}

Result<void> ChatService::ResetOversized(const base::Context& ctx, int64_t chat, const std::vector<int64_t>& replay,
                                  const std::string& reason) {
  // The claim comes first, so a second refusal arriving while the reset is running is turned away
  // here.
  if (!claimReset(chat)) return Error(kErrGeneric, "the conversation was already reset automatically a moment ago");
  if (auto r = resetSession(ctx, chat, "oversize", replay, reason); !r) {
    // Without this a failed reset would block the next try for a whole kResetInterval.
    unclaimReset(chat);
    return r;
  }
  env_.logf("chat {}: the engine refused its session as too large ({}); started a fresh session with a handoff, "
       "replaying {} message(s)",
       chat, reason, replay.size());
  return Ok();
}

Result<void> ChatService::resetSession(const base::Context& ctx, int64_t chat, const std::string& kind,
                                const std::vector<int64_t>& replay, const std::string& reason) {
  auto t = TRY(env_.Store()->Task(ctx, chat));
  if (!t || t->Kind != "chat") return MakeValueError(fmt::format("task {} is not a conversation", chat));
  const std::string text = TRY(Handoff(ctx, *t, kind, replay, reason));
  // The text is built before this call; the writes then share one Do and its tx context. Use tx,
  // not ctx, for store calls in here so that they stay part of it.
  return env_.Store()->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    // Must be read before the hand-off is added: that message is itself pending and would make the
    // answer always true.
    const bool pending = TRY(env_.Store()->HasPending(tx, chat));
    json::Obj event{{"action", "clear"}, {"reason", kind}};
    // The mark is set only when the hand-off is the sole thing waiting. With replay {41}, or with
    // another message already pending, it is left out.
    if (!pending && replay.empty()) event.Set("auto", true);
    TRY(env_.Store()->UpdateTask(tx, chat, {{"session_id", store::Arg()}, {"status", store::Arg("queued")}}));
    store::NewMessage m;
    m.TaskID = chat;
    m.Role = "system";
    m.Text = text;
    m.Pending = true;
    m.Event = json::Value(std::move(event));
    TRY(env_.Store()->AddMessage(tx, m));
    // The replayed messages already exist in the store; they are only made pending again, after
    // the hand-off has been added.
    if (!replay.empty()) TRY(env_.Store()->SetPending(tx, replay));
    return Ok();
  });
}

// Failing to read messages or inbox items fails the whole text, while handoffWiki falls back to a
// default path instead. Any kind other than "oversize" gets the operator's wording, and the reason
// is then left out.
Result<std::string> ChatService::Handoff(const base::Context& ctx, const store::Task& task, const std::string& kind,
                                  const std::vector<int64_t>& replay, const std::string& reason) {
  const std::string owner = env_.OwnerName(ctx);
  auto msgs = TRY(handoffMessages(ctx, task, owner, replay));
  auto inbox = TRY(handoffInbox(ctx, task));
  auto [open, log] = handoffWiki(ctx, task);
  std::string b;
  if (kind == "oversize") {
    b += "[orim-agent] Your previous session grew too large and was reset; continue from this summary; don't greet.";
    if (!reason.empty()) b += "\nThe engine refused the old session: " + reason;
  } else {
    b += "[orim-agent] Your previous session was cleared by the operator; continue from this summary; don't greet.";
  }
  b += "\n\n## Recent conversation (oldest first, trimmed)\n";
  if (msgs.empty()) b += "(nothing recent)\n";
  for (const std::string& l : msgs) b += l + "\n";
  b += "\n## Open inbox items for this conversation\n";
  if (inbox.empty()) b += "(none)\n";
  for (const std::string& l : inbox) b += l + "\n";
  b += fmt::format("\n## Where things stand\nRead `{}` and `{}` before you continue any work; keep them current.\n",
                   open, log);
  if (!replay.empty()) {
    b += fmt::format("\n{}'s message that the old session could not take follows; answer it now.", owner);
  } else {
    b += "\nNothing waits for an answer: reply with one short line that you are ready.";
  }
  return b;
}

// Walks from the newest message back, so the limits drop the oldest ones, and reverses the result
// at the end to read oldest first.
Result<std::vector<std::string>> ChatService::handoffMessages(const base::Context& ctx, const store::Task& task,
                                                       const std::string& owner, const std::vector<int64_t>& replay) {
  auto recent = TRY(env_.Store()->RecentMessages(ctx, task.ID, 400));
  const std::set<int64_t> skip(replay.begin(), replay.end());
  std::vector<std::string> taken;
  size_t total = 0;
  for (const store::Message& m : recent) {
    // An owner's clear is a border: what was said before it must not leak into the new session.
    if (isOwnerClear(m.Event)) break;
    // Replayed and pending messages reach the new session by themselves and would appear twice.
    // Rows with an "action" event, such as an earlier hand-off, are not conversation.
    if (skip.contains(m.ID) || m.Pending == 1 || automatic(m) || hasEvent(m.Event, "action")) continue;
    if (m.Role != "user" && m.Role != "assistant") continue;
    if (m.Role == "user" && m.Text == task.Prompt) continue;
    const std::string text = oneLine(m.Text, 600);
    if (text.empty()) continue;
    const std::string line = (m.Role == "user" ? owner : std::string("you")) + ": " + text;
    const size_t n = base::RuneCount(line);
    // Stops rather than skips, so the summary has no hole in the middle. With 11,700 characters
    // taken, a line of 400 ends the walk even if a shorter, older one would fit.
    if (n + total > 12000) break;
    taken.push_back(line);
    if (taken.size() == 20) break;
    total += n;
  }
  return std::vector<std::string>(taken.rbegin(), taken.rend());
}

Result<std::vector<std::string>> ChatService::handoffInbox(const base::Context& ctx, const store::Task& task) {
  // An agent ID that is absent or 0 stands for the main agent.
  store::AgentRef ref("main");
  if (task.AgentID && *task.AgentID != 0) ref = store::AgentRef(*task.AgentID);
  std::vector<std::string> lines;
  auto qs = TRY(env_.Store()->OwnedQuestions(ctx, ref, "open"));
  for (const store::OwnedQuestion& q : qs) {
    lines.push_back(fmt::format("- {} #{}: {}", q.Q.Kind, q.Q.ID, oneLine(runner::DecisionTitle(q.Q), 200)));
  }
  auto items = TRY(env_.Store()->OpenInbox(ctx, ref, env_.Epoch()));
  for (const store::InboxItem& it : items) {
    lines.push_back(fmt::format("- {} #{}: {}", it.Kind, it.ID, oneLine(it.Title, 200)));
  }
  // Questions were added first, so inbox items are the first to be cut. With 23 lines, 20 stay and
  // a last one says "and 3 more", which makes 21.
  if (lines.size() > 20) {
    const size_t more = lines.size() - 20;
    lines.resize(20);
    lines.push_back(fmt::format("- …and {} more (list_my_inbox)", more));
  }
  return lines;
}

std::pair<std::string, std::string> ChatService::handoffWiki(const base::Context& ctx, const store::Task& task) {
  std::string base = env_.WikiPath(ctx) + "/Agent";
  if (task.AgentID && *task.AgentID != 0) {
    // A failed lookup or an unknown agent keeps the main path, so the hand-off is still written.
    auto a = env_.Store()->Agent(ctx, *task.AgentID);
    if (a && *a) base = KnowledgePath(ctx, **a);
  }
  return {base + "/open.md", base + "/log.md"};
}

}  // namespace orim::core
