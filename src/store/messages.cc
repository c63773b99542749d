/*
 * Stores the turns of a conversation, reads them back and moves each through the states of its
 * pending flag. AddMessage inserts a turn in one of three states. takePending claims the pending
 * ones, either as delivered or, for a live run's input, as untaken; MarkTaken then settles those
 * and SetPending hands turns back. Changes run inside write and reads go through q(ctx). Full rows
 * pass through scanMessage, which hides the untaken state, so only Untaken tells callers about it.
 * ChatSummaries derives the conversation list from the same rows.
 */
#include <algorithm>

#include "store/store.h"
#include "text/value.h"

namespace orim::store {

namespace {

// scanMessage reads these by position (files is 6, notify 7, event 8), and takePending uses the
// same list in its RETURNING clause. A change of order here needs the same change there.
constexpr std::string_view kMessageColumns =
    "id, task_id, role, text, ts, pending, files, notify, event";

// The tail may also hold ORDER BY and LIMIT. It is pasted into the SQL as text, so values belong
// in ? arguments.
std::string SelectMessages(std::string_view where) {
  return fmt::format("SELECT {} FROM messages {}", kMessageColumns, where);
}

// The stored values of messages.pending (see Message::Pending).
constexpr int64_t kDelivered = 0;
constexpr int64_t kPending = 1;
// Set by AddMessage or by a claim with input; ended by MarkTaken, by the task's next claim with
// input, or by SetPending.
constexpr int64_t kUntaken = 2;

Result<Message> scanMessage(const Row& r) {
  Message m;
  r.Scan(m.ID, m.TaskID, m.Role, m.Text, m.TS, m.Pending);
  // A message a live run has not taken up yet reads as a delivered one.
  m.Pending = m.Pending == kPending ? kPending : kDelivered;
  m.Files = jsonColumn(r, 6);
  m.Notify = r.Int(7);
  m.Event = jsonColumn(r, 8);
  return m;
}

// A turn whose event says quiet is neither unread nor a chat's last line.
constexpr std::string_view kNotQuiet = "(m.event IS NULL OR m.event NOT LIKE '%\"quiet\":true%')";

}  // namespace

json::Obj Message::ToJSON() const {
  return json::Obj{
      {"id", ID},
      {"task_id", TaskID},
      {"role", Role},
      {"text", Text},
      {"ts", json::Number{json::JSONFloat(TS)}},
      {"pending", Pending},
      {"files", Files},
      {"notify", Notify},
      {"event", Event},
  };
}

json::Obj MessageEvent(const Message& m) {
  return json::Obj{{"type", "message"}, {"message", m}};
}

// Emptiness is tested on the converted value and before cleaning, and only at the top level: []
// gives none, while [""] is kept because the list has an element.
Result<std::optional<json::Value>> emptyToNil(const json::Value& v) {
  json::Value model = TRY(json::ToValue(v));
  if (!json::Truthy(model)) return std::optional<json::Value>();
  return std::optional<json::Value>(text::CleanText(std::move(model)));
}

Result<Message> Store::AddMessage(const base::Context& ctx, const NewMessage& m) {
  // JSON values are converted before any transaction: a value that does
  // not convert writes nothing.
  auto files = TRY(emptyToNil(m.Files));
  auto event = TRY(emptyToNil(m.Event));
  Arg files_arg, event_arg;
  // Only the text form is bound to the row; the value itself is kept for the returned message.
  // When there is no value, the argument keeps its default and the column becomes null.
  if (files) files_arg = Arg(TRY(json::Marshal(*files)));
  if (event) event_arg = Arg(TRY(json::Marshal(*event)));
  // Cleaned before the write too: every other write waits while this one
  // holds the writer.
  std::string role = text::CleanString(m.Role);
  std::string msg_text = text::CleanString(m.Text);
  Message out;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // Read inside the write, so that time spent waiting for the writer does not date the turn too
    // early.
    double ts = now();
    // Pending is tested first: both flags set store 1, Untaken alone stores 2, neither stores 0.
    const int64_t pending = m.Pending ? kPending : m.Untaken ? kUntaken : kDelivered;
    Args a{m.TaskID,    role,      msg_text, ts, pending,
           files_arg,   m.Notify ? 1 : 0, event_arg};
    int64_t id = TRY(tx.Insert(c,
                               "INSERT INTO messages (task_id, role, text, ts, pending, files, "
                               "notify, event) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               a));
    // Built from the values just written instead of being read back. An untaken turn shows Pending
    // 0 here, just as scanMessage would report it.
    out = Message{.ID = id,
                  .TaskID = m.TaskID,
                  .Role = role,
                  .Text = msg_text,
                  .TS = ts,
                  .Pending = m.Pending ? 1 : 0,
                  .Files = files ? std::move(*files) : json::Value(),
                  .Notify = m.Notify ? 1 : 0,
                  .Event = event ? std::move(*event) : json::Value()};
    // The event carries the whole message with its new id, so it can only be made after the
    // insert.
    publish(c, MessageEvent(out));
    return Ok();
  }));
  return out;
}

Result<std::vector<Message>> Store::Messages(const base::Context& ctx, int64_t task_id) {
  return queryAll<Message>(ctx, q(ctx), SelectMessages("WHERE task_id=? ORDER BY id"),
                           scanMessage, args(task_id));
}

// Reads backwards from the message before `before`, or from the newest one when that is 0, then
// turns the page round. A caller gets the next older page by passing the ID of the first message
// it holds.
Result<MessagePage> Store::MessagesPage(const base::Context& ctx, int64_t task_id,
                                        int64_t before, int64_t limit) {
  std::string where = "WHERE task_id=?";
  Args a{task_id};
  if (before != 0) {
    where += " AND id<?";
    a.push_back(Arg(before));
  }
  where += " ORDER BY id DESC LIMIT ?";
  // One row more than asked for shows whether older ones remain: with a limit of 50, a 51st row
  // sets More and is then dropped.
  a.push_back(Arg(limit + 1));
  MessagePage page;
  page.Messages = TRY(queryAll<Message>(ctx, q(ctx), SelectMessages(where), scanMessage, a));
  if (static_cast<int64_t>(page.Messages.size()) > limit) {
    page.More = true;
    // Rows are still newest first, so the cut removes the oldest. The max keeps a negative limit
    // from turning into a huge size in the cast.
    page.Messages.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  }
  std::reverse(page.Messages.begin(), page.Messages.end());
  return page;
}

// Rows come in id order, not in the order of ids. A duplicate id gives one row, and an id of
// another task gives none.
Result<std::vector<Message>> Store::MessagesByID(const base::Context& ctx, int64_t task_id,
                                                 const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<Message>();
  Args a{task_id};
  for (int64_t id : ids) a.push_back(Arg(id));
  return queryAll<Message>(ctx, q(ctx),
                           SelectMessages(fmt::format("WHERE task_id=? AND id IN ({}) ORDER BY id",
                                                      placeholders(ids.size()))),
                           scanMessage, a);
}

Result<std::vector<Message>> Store::takePending(const base::Context& ctx, int64_t task_id,
                                               bool input) {
  std::vector<Message> taken;
  auto r = write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // Settles what an earlier claim left untaken, and must run before the new claim, or it would
    // clear that one too. With message 5 at 2 and message 6 at 1, the result is 5 at 0, 6 at 2,
    // and only 6 returned.
    if (input) {
      TRY(exec(c, tx, "UPDATE messages SET pending=? WHERE task_id=? AND pending=?",
               args(kDelivered, task_id, kUntaken)));
    }
    // Claiming and reading in one statement means that no turn is flagged without being returned,
    // and that a second claim cannot get the same rows.
    taken = TRY(queryAll<Message>(
        c, tx,
        fmt::format("UPDATE messages SET pending=? WHERE task_id=? AND pending=? RETURNING {}",
                    kMessageColumns),
        scanMessage, args(input ? kUntaken : kDelivered, task_id, kPending)));
    return Ok();
  });
  // A failed claim changed no flag, so it hands back no rows either.
  if (!r) return r.error();
  // SQLite promises no order for RETURNING rows, so conversation order is restored here.
  std::sort(taken.begin(), taken.end(),
            [](const Message& a, const Message& b) { return a.ID < b.ID; });
  // RETURNING yields the row after the update, which scanMessage has read as 0.
  for (auto& m : taken) m.Pending = 1;  // as it was before the claim
  return taken;
}

Result<std::vector<Message>> Store::TakePending(const base::Context& ctx, int64_t task_id) {
  return takePending(ctx, task_id, false);
}

Result<std::vector<Message>> Store::TakeInput(const base::Context& ctx, int64_t task_id) {
  return takePending(ctx, task_id, true);
}

// Works from any state, so a turn already delivered becomes pending again too.
Result<void> Store::SetPending(const base::Context& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    for (int64_t id : ids) {
      TRY(exec(c, tx, "UPDATE messages SET pending=? WHERE id=?", args(kPending, id)));
    }
    return Ok();
  });
}

// The test for the untaken state matters: a turn that SetPending has handed back meanwhile stays
// pending and is not lost to a late take-up.
Result<void> Store::MarkTaken(const base::Context& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    for (int64_t id : ids) {
      TRY(exec(c, tx, "UPDATE messages SET pending=? WHERE id=? AND pending=?",
               args(kDelivered, id, kUntaken)));
    }
    return Ok();
  });
}

Result<std::vector<int64_t>> Store::Untaken(const base::Context& ctx, int64_t task_id) {
  return queryAll<int64_t>(ctx, q(ctx),
                           "SELECT id FROM messages WHERE task_id=? AND pending=? ORDER BY id",
                           scanInt, args(task_id, kUntaken));
}

// Newest first, unlike Messages and MessagesPage.
Result<std::vector<Message>> Store::RecentMessages(const base::Context& ctx, int64_t task_id,
                                                   int64_t n) {
  return queryAll<Message>(ctx, q(ctx),
                           SelectMessages("WHERE task_id=? ORDER BY id DESC LIMIT ?"),
                           scanMessage, args(task_id, n));
}

// The task is part of the condition, so an id that belongs to another task deletes nothing.
Result<void> Store::DeleteMessages(const base::Context& ctx, int64_t task_id,
                                   const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    for (int64_t id : ids) {
      TRY(exec(c, tx, "DELETE FROM messages WHERE id=? AND task_id=?", args(id, task_id)));
    }
    return Ok();
  });
}

// An untaken turn, stored as 2, does not count.
Result<bool> Store::HasPending(const base::Context& ctx, int64_t task_id) {
  auto found = TRY(queryOne<int64_t>(ctx, q(ctx),
                                     "SELECT 1 FROM messages WHERE task_id=? AND pending=1 LIMIT 1",
                                     scanInt, args(task_id)));
  return found.has_value();
}

// Works in two queries: the first gets status, unread count and the id of the last line for each
// chat, the second fetches those lines together. The join leaves out ids that have no task. A last
// line must have visible text and differ from the task's prompt.
Result<std::map<int64_t, ChatSummary>> Store::ChatSummaries(
    const base::Context& ctx, const std::map<int64_t, std::optional<double>>& seen) {
  std::map<int64_t, ChatSummary> out;
  if (seen.empty()) return out;
  // The map's keys are already in ascending order.
  std::string values;
  Args a;
  a.reserve(seen.size() * 2);
  for (const auto& [id, at] : seen) {
    values += values.empty() ? "(?, ?)" : ", (?, ?)";
    a.push_back(Arg(id));
    // A chat without a seen time binds null, which the query turns into -1, so its assistant turns
    // count as unread from the start. With 100, only those later than 100 count.
    a.push_back(Arg(at));
  }
  // The unread count reads the partial index over assistant messages
  // alone; in the last-line lookup the unary plus keeps the planner from
  // choosing an index for the role test.
  std::string sql = fmt::format(
      "WITH seen(id, seen) AS (VALUES {}) "
      "SELECT tasks.id, tasks.status, "
      "(SELECT count(*) FROM messages m WHERE m.task_id = tasks.id AND m.role = 'assistant' "
      "AND m.ts > coalesce(seen.seen, -1) AND {}), "
      "(SELECT max(m.id) FROM messages m WHERE m.task_id = tasks.id "
      "AND +m.role IN ('user', 'assistant') AND {} "
      "AND trim(m.text, ' ' || char(9, 10, 13)) <> '' AND m.text <> tasks.prompt) "
      "FROM seen JOIN tasks ON tasks.id = seen.id",
      values, kNotQuiet, kNotQuiet);
  std::map<int64_t, int64_t> last_of;  // message id -> task id
  TRY(q(ctx).Query(ctx, sql, a, [&](const Row& r) -> Result<bool> {
    ChatSummary s;
    s.Status = r.Text(1);
    s.Unread = r.Int(2);
    out.emplace(r.Int(0), std::move(s));
    // Null means that no turn qualifies; the chat keeps its entry, with Last unset.
    if (!r.IsNull(3)) last_of.emplace(r.Int(3), r.Int(0));
    return true;
  }));
  if (last_of.empty()) return out;
  Args ids;
  ids.reserve(last_of.size());
  for (const auto& [mid, tid] : last_of) ids.push_back(Arg(mid));
  auto lasts = TRY(queryAll<Message>(
      ctx, q(ctx), SelectMessages(fmt::format("WHERE id IN ({})", placeholders(ids.size()))),
      scanMessage, ids));
  for (auto& m : lasts) {
    auto it = last_of.find(m.ID);
    if (it != last_of.end()) out[it->second].Last = std::move(m);
  }
  return out;
}

}  // namespace orim::store
