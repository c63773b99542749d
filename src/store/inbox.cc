// Inbox items: reads with filters, adding and updating, the claims that
// only one actor can win, snoozes and the follow-up queries.
#include <algorithm>
#include <utility>

#include "store/helpers.h"
#include "store/messages.h"
#include "store/store.h"
#include "text/clean.h"

namespace orim::store {

namespace {

// ScanInbox reads these columns by position, so a column added or moved here needs the same change
// there.
constexpr std::string_view kInboxSelect =
    "SELECT id, agent_id, kind, title, body, ref, files, status, snooze_until, outcome, "
    "response, created, updated FROM inbox_items";

// The default and largest answer of InboxItems when no limit is given.
constexpr int64_t kInboxDefaultLimit = 1000;

// The statuses that close an item; check refuses "open" and "snoozed" for a close, although both
// are valid inbox statuses.
constexpr std::string_view kCloseStatuses[] = {"handled", "dismissed"};

Result<InboxItem> ScanInbox(const Row& r) {
  InboxItem it;
  it.ID = r.Int(0);
  it.AgentID = r.OptInt(1);
  it.Kind = r.Text(2);
  it.Title = r.Text(3);
  it.Body = r.Text(4);
  it.Ref = jsonColumn(r, 5);
  it.Files = jsonColumn(r, 6);
  it.Status = r.Text(7);
  it.SnoozeUntil = r.OptDouble(8);
  it.Outcome = r.OptText(9);
  it.Response = r.OptText(10);
  it.Created = r.Double(11);
  it.Updated = r.Double(12);
  return it;
}

// The item member is null when there is no item.
json::Obj InboxEvent(const std::optional<InboxItem>& item) {
  return json::Obj{{"type", "inbox"}, {"item", item ? json::Value(item->ToJSON()) : json::Value()}};
}

// The binding of one value of an inbox change map to a plain column.
Result<Arg> PlainArg(std::string_view key, const json::Value& v) {
  // Texts are passed on uncleaned here because updateRow cleans each text argument when it binds
  // it.
  switch (v.Which()) {
    case json::Value::Kind::kNull:
      return Arg();
    case json::Value::Kind::kBool:
      return Arg(int64_t{v.Bool() ? 1 : 0});
    case json::Value::Kind::kString:
      return Arg(std::string(v.Str()));
    case json::Value::Kind::kNumber:
      // The integer form is tried first so that whole numbers stay integers; a number that fits
      // neither form is bound as its own text.
      if (auto i = v.Int()) return Arg(*i);
      if (auto d = v.Double()) return Arg(*d);
      return Arg(v.IfNumber()->Text);
    default:
      return ValueError(fmt::format("inbox item field {} takes a text, a number or null, not {}",
                                    json::PyRepr(json::Value(key)), json::PyRepr(v)));
  }
}

}  // namespace

json::Obj InboxItem::ToJSON() const {
  return json::Obj{{"id", ID},
                   {"agent_id", AgentID},
                   {"kind", Kind},
                   {"title", Title},
                   {"body", Body},
                   {"ref", Ref},
                   {"files", Files},
                   {"status", Status},
                   {"snooze_until", OptSeconds(SnoozeUntil)},
                   {"outcome", Outcome},
                   {"response", Response},
                   {"created", Seconds(Created)},
                   {"updated", Seconds(Updated)}};
}

// The Queryer is obtained from the context, so code inside a write passes on the context it was
// given there, not the outer one.
Result<std::optional<InboxItem>> Store::InboxItem(const base::Context& ctx, int64_t id) {
  return queryOne<store::InboxItem>(ctx, q(ctx), fmt::format("{} WHERE id = ?", kInboxSelect),
                                    ScanInbox, args(id));
}

Result<std::vector<InboxItem>> Store::InboxItems(const base::Context& ctx, const InboxFilter& f) {
  // Empty entries are dropped before the clauses are built, so a filter of nothing but empty texts
  // restricts nothing. An unknown status or kind fails before the query runs.
  std::vector<std::string> statuses = TRY(splitIn(f.Status, kInboxStatuses, "status"));
  std::vector<std::string> kinds = TRY(splitIn(f.Kind, kInboxKinds, "kind"));
  // The condition that is true for every row lets each later clause start with AND, whichever
  // filters are set.
  std::string sql = fmt::format("{} WHERE 1 = 1", kInboxSelect);
  Args a;
  for (const auto& [clause, list] : {inClause("status", statuses), inClause("kind", kinds)}) {
    sql += clause;
    // The placeholders are positional: arguments must be added in the order of their clauses, with
    // the limit last.
    a.insert(a.end(), list.begin(), list.end());
  }
  if (f.CreatedAfter) {
    sql += " AND created > ?";
    a.emplace_back(*f.CreatedAfter);
  }
  agentFilter(sql, a, f.Agent, "agent_id");
  // Newest has to sort downwards so that the limit cuts off the oldest rows. With ids 1 to 5 and a
  // limit of 2 the query gives 5, 4, and the reversal below returns 4, 5.
  sql += f.Newest ? " ORDER BY id DESC LIMIT ?" : " ORDER BY id LIMIT ?";
  // A negative limit goes to SQLite unchanged, which reads it as no limit.
  a.emplace_back(f.Limit == 0 ? kInboxDefaultLimit : f.Limit);
  std::vector<store::InboxItem> items = TRY(queryAll<store::InboxItem>(ctx, q(ctx), sql, ScanInbox, a));
  if (f.Newest) std::reverse(items.begin(), items.end());
  return items;
}

Result<std::vector<InboxItem>> Store::OpenInbox(const base::Context& ctx, const AgentRef& agent,
                                                std::optional<double> at) {
  // The outer parentheses keep the agent condition, appended with AND, applying to both halves of
  // the OR. A snoozed item whose time has come is listed here while its stored status stays
  // snoozed; ReopenSnoozed is what changes it.
  std::string sql = fmt::format(
      "{} WHERE (status = 'open' OR (status = 'snoozed' AND snooze_until <= ?))", kInboxSelect);
  Args a = args(at ? *at : now());
  agentFilter(sql, a, agent, "agent_id");
  sql += " ORDER BY id";
  return queryAll<store::InboxItem>(ctx, q(ctx), sql, ScanInbox, a);
}

// Kind, ref and files are checked and converted before the write begins, so bad input fails
// without touching the table.
Result<InboxItem> Store::AddInboxItem(const base::Context& ctx, const NewInboxItem& item) {
  TRY(check(item.Kind, kInboxKinds, "kind"));
  Arg ref = TRY(jsonArg(item.Ref));
  // emptyToNil has converted and cleaned the value already.
  std::optional<json::Value> files = TRY(emptyToNil(item.Files));
  // No files value after emptyToNil means SQL NULL in the column.
  Arg files_arg = files ? Arg(TRY(json::Marshal(*files))) : Arg();
  store::InboxItem out;
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    double t = now();
    int64_t id = TRY(qr.Insert(c,
                               "INSERT INTO inbox_items (agent_id, kind, title, body, ref, files, "
                               "created, updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               args(item.AgentID, item.Kind, item.Title, item.Body, ref, files_arg,
                                    t, t)));
    // The insert names no status, so the table's default applies; reading the row back gives the
    // caller and the event the values really stored.
    std::optional<store::InboxItem> back = TRY(InboxItem(c, id));
    if (back) out = *back;
    publish(c, InboxEvent(back));
    return Ok();
  }));
  return out;
}

Result<std::optional<InboxItem>> Store::UpdateInboxItem(const base::Context& ctx, int64_t id,
                                                        const InboxChanges& changes) {
  // Works in two passes: every field name is checked before any value is converted. A map with a
  // list for body and an unknown field zzz therefore reports zzz, though body comes first in key
  // order.
  Changes bound;
  for (const auto& [key, value] : changes) {
    if (key == "updated") continue;
    if (std::find(std::begin(kInboxColumns), std::end(kInboxColumns), key) ==
        std::end(kInboxColumns)) {
      return ValueError(fmt::format("cannot update inbox item field {}",
                                    json::PyRepr(json::Value(key))));
    }
  }
  for (const auto& [key, value] : changes) {
    if (key == "updated") continue;
    if (key == "status") TRY(check(value.Str(), kInboxStatuses, "status"));
    if (key == "ref" || key == "files") {
      // These two columns hold JSON, so a text is stored with its quotes and objects and lists are
      // allowed; PlainArg refuses those for the other fields.
      bound[key] = TRY(jsonArg(value));
    } else {
      bound[key] = TRY(PlainArg(key, value));
    }
  }
  std::optional<store::InboxItem> out;
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    // Unlike the claims below, this applies whatever status the item has now. An empty change map
    // still renews `updated`.
    TRY(updateRow(c, qr, "inbox_items", "inbox item", bound, now(), "id", id, kInboxColumns));
    out = TRY(InboxItem(c, id));
    // A missing item changed nothing: there is nothing to announce.
    if (out) publish(c, InboxEvent(out));
    return Ok();
  }));
  return out;
}

// claimInbox: one conditional status change of one item. The winner gets
// the item and the event; when no row changed, none and no event.
Result<std::optional<InboxItem>> Store::claimInbox(const base::Context& ctx, int64_t id,
                                                   std::string_view sets, Args set_args,
                                                   std::string_view from) {
  // The status test and the change are one UPDATE, which is what lets a single caller win. If two
  // callers close item 5, the first sets it to handled and the second finds no row whose status is
  // in `from`. Both `sets` and `from` are pasted into the SQL, so they must be fixed texts from
  // code, and set_args must match the placeholders of `sets` in order.
  std::optional<store::InboxItem> out;
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    Args a = std::move(set_args);
    a.emplace_back(now());
    a.emplace_back(id);
    int64_t changed = TRY(exec(
        c, qr,
        fmt::format("UPDATE inbox_items SET {}, updated = ? WHERE id = ? AND status IN ({})", sets,
                    from),
        a));
    // No changed row means either that the id does not exist or that its status is not in `from`;
    // the caller gets none for both.
    if (changed != 1) return Ok();
    out = TRY(InboxItem(c, id));
    publish(c, InboxEvent(out));
    return Ok();
  }));
  return out;
}

Result<std::optional<InboxItem>> Store::CloseInboxItem(const base::Context& ctx, int64_t id,
                                                       std::string_view status,
                                                       const std::optional<std::string>& outcome,
                                                       const std::optional<std::string>& response) {
  TRY(check(status, kCloseStatuses, "status"));
  // An absent outcome or response is written as NULL, replacing what was stored. The snooze time
  // is cleared so that a closed item keeps none.
  return claimInbox(ctx, id, "status = ?, outcome = ?, response = ?, snooze_until = NULL",
                    args(status, outcome, response), "'open', 'snoozed'");
}

Result<std::optional<InboxItem>> Store::SnoozeInboxItem(const base::Context& ctx, int64_t id,
                                                        double until) {
  // Snoozing an already snoozed item replaces its time. The time is not compared with now: one in
  // the past is accepted, and OpenInbox lists the item at once.
  return claimInbox(ctx, id, "status = 'snoozed', snooze_until = ?", args(until),
                    "'open', 'snoozed'");
}

Result<std::optional<InboxItem>> Store::UnsnoozeInboxItem(const base::Context& ctx, int64_t id) {
  // An open or closed item does not match, so it is left as it is and gives none.
  return claimInbox(ctx, id, "status = 'open', snooze_until = NULL", {}, "'snoozed'");
}

// Collects the due ids first, then reopens each through its own claim. The time `at` just selects
// the items; their `updated` comes from now().
ReopenedItems Store::ReopenSnoozed(const base::Context& ctx, std::optional<double> at) {
  ReopenedItems out;
  auto ids = queryAll<int64_t>(
      ctx, q(ctx), "SELECT id FROM inbox_items WHERE status = 'snoozed' AND snooze_until <= ?",
      scanInt, args(at ? *at : now()));
  if (!ids) {
    out.Err = std::move(ids).error();
    return out;
  }
  for (int64_t id : *ids) {
    auto item = UnsnoozeInboxItem(ctx, id);
    if (!item) {
      out.Err = std::move(item).error();
      return out;
    }
    // None means that the item left the snoozed status after the ids were read, so this call did
    // not reopen it and does not report it.
    if (*item) out.Items.push_back(std::move(**item));
  }
  return out;
}

Result<std::vector<InboxItem>> Store::OpenFollowups(const base::Context& ctx) {
  // json_type raises an error on malformed JSON, so the CASE makes sure it runs on valid text
  // alone; a NULL ref falls to ELSE 0. The test is for presence, not content: {"work": null} is
  // listed because its type is the text 'null', while {} is not.
  return queryAll<store::InboxItem>(
      ctx, q(ctx),
      fmt::format("{} WHERE kind = 'followup' AND status IN ('open', 'snoozed')"
                  " AND CASE WHEN json_valid(ref) THEN json_type(ref, '$.work') IS NOT NULL"
                  " ELSE 0 END ORDER BY id",
                  kInboxSelect),
      ScanInbox);
}

// The status is not part of the condition, so a handled or dismissed follow-up still counts as
// existing. The time must be equal, not merely close: a due_at stored as 100 or 100.0 matches 100.
// Binding cleans work and key, as jsonArg cleans the texts of a ref before it is stored.
Result<bool> Store::HasFollowup(const base::Context& ctx, std::string_view work,
                                std::string_view key, double due_at) {
  // The ref members are compared by JSON type: texts for work and key, a
  // number of either kind for due_at, compared as a float.
  auto n = TRY(queryOne<int64_t>(
      ctx, q(ctx),
      "SELECT count(*) FROM inbox_items WHERE kind = 'followup' AND CASE WHEN json_valid(ref) THEN"
      " json_type(ref, '$.work') = 'text' AND json_extract(ref, '$.work') = ?"
      " AND json_type(ref, '$.key') = 'text' AND json_extract(ref, '$.key') = ?"
      " AND json_type(ref, '$.due_at') IN ('integer', 'real')"
      " AND CAST(json_extract(ref, '$.due_at') AS REAL) = ? ELSE 0 END",
      scanInt, args(work, key, due_at)));
  return n.value_or(0) > 0;
}

}  // namespace orim::store
