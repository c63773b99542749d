// The due sweep (follow-ups of due work items, settling, reopening snoozed
// items), its loop, and withdrawal of an agent's own entries.
#include <exception>
#include <set>
#include <tuple>

#include "base/strings.h"
#include "base/utf8.h"
#include "inbox/inbox.h"
#include "store/store.h"

namespace orim::inbox {

namespace {

constexpr std::string_view kNudge =
    "[inbox] Follow-up due: \"{title}\" in {folder}/open.md. It is in {owner}'s inbox now; do what is due, then "
    "update the item.";

std::optional<int64_t> mainIsNone(std::optional<int64_t> id) {
  if (id && *id == 0) return std::nullopt;
  return id;
}

// The work item and due time a follow-up was made for.
using FollowupKey = std::tuple<std::string, std::string, double>;

// Every follow-up of any status by what it was made for.
Result<std::set<FollowupKey>> knownFollowups(const base::Context& ctx, store::Store* st) {
  auto items = TRY(st->InboxItems(ctx, store::InboxFilter{.Kind = {"followup"}, .Limit = -1}));
  std::set<FollowupKey> out;
  for (const auto& it : items) {
    const json::Value* work = it.Ref.Get("work");
    const json::Value* key = it.Ref.Get("key");
    const json::Value* due = it.Ref.Get("due_at");
    if (work == nullptr || key == nullptr || due == nullptr || !work->IsString() || !key->IsString() ||
        !due->IsNumber())
      continue;
    auto d = base::ParseFloat(due->IfNumber()->Text);
    if (d) out.emplace(std::string(work->Str()), std::string(key->Str()), *d);
  }
  return out;
}

}  // namespace

Result<SweepResult> Inbox::Sweep(const base::Context& ctx, std::optional<double> now) {
  double at = now ? *now : epoch();
  SweepResult out;
  store::Store* st = store();

  // Promote: one follow-up per due, unfinished work item and due time.
  std::optional<std::set<FollowupKey>> known;
  if (Work != nullptr) {
    for (const std::string& folder : Work->Folders(ctx)) {
      auto view = Work->ReadOpen(ctx, folder);
      if (!view) {
        logf("cannot read {}/open.md: {}", folder, view.error().What());
        continue;
      }
      std::optional<json::Obj> owner = TRY(Work->OwnerOf(ctx, folder));
      std::optional<int64_t> agent_id;
      bool archived = false;
      if (owner) {
        agent_id = owner->Val("id").Int();
        archived = owner->Val("status").Str() == "archived";
      }
      for (const work::Item& it : view->Items) {
        if (it.Done || !it.DueAt || static_cast<double>(*it.DueAt) > at) continue;
        double due = static_cast<double>(*it.DueAt);
        // Most due items were promoted in an earlier pass: one read of the
        // follow-ups made so far settles those without a query per item
        // and without the write transaction.
        if (!known) known = TRY(knownFollowups(ctx, st));
        if (known->contains({folder, it.Key, due})) continue;
        std::optional<store::InboxItem> added;
        TRY(st->Do(ctx, [&](const base::Context& tc) -> Result<void> {
          if (TRY(st->HasFollowup(tc, folder, it.Key, due))) return {};
          added = TRY(st->AddInboxItem(
              tc, store::NewInboxItem{.Kind = "followup",
                                      .Title = it.Title,
                                      .Body = it.Note,
                                      .AgentID = agent_id,
                                      .Ref = json::Obj{{"work", folder}, {"key", it.Key}, {"due_at", due}}}));
          return {};
        }));
        if (!added) continue;
        out.Promoted.push_back(*added);
        if (archived) continue;
        std::string text = agents::Fill(kNudge, {{"title", it.Title}, {"folder", folder}, {"owner", Agents->OwnerName(ctx)}});
        json::Obj event{{"inbox", json::Obj{{"id", added->ID}, {"kind", "followup"}, {"outcome", "due"}}}};
        auto r = Agents->Tell(ctx, agent_id, text, event, true);
        if (!r) logf("cannot nudge about {} in {}: {}", it.Title, folder, r.error().What());
      }
    }
  }

  // Settle: follow-ups whose work item is finished, gone or rescheduled.
  auto followups = TRY(st->OpenFollowups(ctx));
  for (const auto& fu : followups) {
    Found f = workItem(ctx, fu.Ref);
    if (f.Err) {
      // The list exists but could not be read this time: the item may well
      // still be open, so the follow-up waits for the next pass.
      logf("cannot read {}/open.md to settle inbox item {}: {}", fu.Ref.Val("work").Str(), fu.ID, f.Err->What());
      continue;
    }
    std::string_view outcome;
    if (!f.Item || f.Item->Done) {
      outcome = "done";
    } else if (!sameDue(*f.Item, fu.Ref)) {
      outcome = "superseded";
    }
    if (outcome.empty()) continue;
    auto closed = TRY(st->CloseInboxItem(ctx, fu.ID, "handled", std::string(outcome), std::nullopt));
    if (closed) out.Settled.push_back(std::move(*closed));
  }

  // Reopen snoozed items whose time has come.
  store::ReopenedItems re = st->ReopenSnoozed(ctx, at);
  out.Reopened = std::move(re.Items);
  if (re.Err) return std::unexpected(std::move(*re.Err));
  return out;
}

void Inbox::RunDue(const base::Context& ctx) {
  if (Agents != nullptr && Agents->Cfg.SafeMode) return;
  for (;;) {
    if (!base::Sleep(ctx, DueEvery) || ctx.Done()) return;
    Pass(ctx);
  }
}

void Inbox::Pass(const base::Context& ctx) {
  try {
    auto r = Sweep(ctx);
    if (!r && !ctx.Done()) logf("due sweep failed: {}", r.error().What());
    if (Work != nullptr) {
      work::ArchiveResult a = Work->ArchiveDone(ctx);
      if (a.Err && !ctx.Done()) logf("done archive failed: {}", a.Err->What());
    }
  } catch (const std::exception& e) {
    logf("due sweep failed: {}", e.what());
  } catch (...) {
    logf("due sweep failed: unknown exception");
  }
}

Result<json::Obj> Inbox::Withdraw(const base::Context& ctx, std::string_view key_text, std::optional<int64_t> agent,
                                  std::string_view reason_text, std::string_view replaced_text) {
  agent = mainIsNone(agent);
  Key key = TRY(ParseKey(base::TrimUnicodeSpace(key_text)));
  std::string_view reason = base::TrimUnicodeSpace(reason_text);
  if (reason.empty()) return Refuse("reason is required");
  if (base::RuneCount(reason) > kMaxReason) return Refuse(fmt::format("reason is at most {} characters", kMaxReason));

  Lookup look;
  std::string_view replaced_by = base::TrimUnicodeSpace(replaced_text);
  if (!replaced_by.empty()) {
    // Compared as parsed keys, so "item:07" names item:7 as well.
    Key other = TRY(ParseKey(replaced_by));
    if (other.Source == key.Source && other.ID == key.ID) return Refuse("replaced_by must be a different entry");
    Entry e = TRY(entry(ctx, other.Source, other.ID, look));
    if (mainIsNone(e.AgentID) != agent) return Refuse(fmt::format("{} is not one of your entries", replaced_by));
  }

  Entry e = TRY(entry(ctx, key.Source, key.ID, look));
  if (mainIsNone(e.AgentID) != agent)
    return Refuse(fmt::format("{} is not one of your entries: only the owner can close it", key.Text()));
  if (e.Status != "open" && e.Status != "snoozed") return Conflict(std::move(e.View));

  if (key.Source == "item") {
    std::string outcome = replaced_by.empty() ? std::string("withdrawn") : "superseded by " + std::string(replaced_by);
    auto closed = TRY(store()->CloseInboxItem(ctx, key.ID, "dismissed", outcome, std::string(reason)));
    if (!closed) return conflict(ctx, "item", key.ID);
    return itemView(ctx, *closed);
  }
  std::string kind(e.View.Val("kind").Str());
  if (kind == "decision") {
    auto closed = TRY(store()->CloseOpenQuestion(ctx, key.ID, std::nullopt, "closed"));
    if (!closed) return conflict(ctx, "question", key.ID);
    return Get(ctx, "question", key.ID);
  }
  return Refuse(fmt::format("question:{} is a question a run is waiting on ({}): it cannot be withdrawn", key.ID, kind));
}

}  // namespace orim::inbox
