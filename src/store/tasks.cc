/*
 * Reads and writes rows of the tasks table and reports changes as task events. The single-task and
 * list reads extend one shared SELECT and decode rows through one scanner, so a task has the same
 * shape wherever it comes from. Adding and updating run inside a write callback: change the row,
 * read it back through the same lookup, then publish what was read. The counting and existence
 * queries bypass that SELECT and return plain numbers.
 */
#include "store/fold_sql.h"
#include "store/store.h"

namespace orim::store {

namespace {

// The column order must match scanTask, which reads by position. The LEFT JOIN keeps tasks without
// an agent; their slug is NULL. It ends before WHERE so that callers can append their own
// conditions.
constexpr std::string_view kSelectTask =
    "SELECT tasks.id, tasks.kind, tasks.title, tasks.prompt, tasks.status, tasks.batch, "
    "tasks.session_id, tasks.result, tasks.created, tasks.updated, tasks.retry_of, "
    "tasks.agent_id, tasks.model, agents.slug "
    "FROM tasks LEFT JOIN agents ON agents.id = tasks.agent_id";

Result<Task> scanTask(const Row& r) {
  Task t;
  r.Scan(t.ID, t.Kind, t.Title, t.Prompt, t.Status, t.Batch, t.SessionID, t.Result, t.Created,
         t.Updated, t.RetryOf, t.AgentID, t.Model, t.AgentSlug);
  return t;
}

}  // namespace

json::Obj Task::ToJSON() const {
  return json::Obj{
      {"id", ID},
      {"kind", Kind},
      {"title", Title},
      {"prompt", Prompt},
      {"status", Status},
      {"batch", Batch},
      {"session_id", SessionID},
      {"result", Result},
      {"created", Seconds(Created)},
      {"updated", Seconds(Updated)},
      {"retry_of", RetryOf},
      {"agent_id", AgentID},
      {"model", Model},
      {"agent_slug", AgentSlug},
  };
}

json::Obj TaskEvent(const Task& t) { return json::Obj{{"type", "task"}, {"task", t}}; }

Result<std::optional<Task>> Store::Task(const base::Context& ctx, int64_t id) {
  std::string sql(kSelectTask);
  sql += " WHERE tasks.id=?";
  // Inside a Store member, plain Task names this method, so the record type needs store::.
  return queryOne<store::Task>(ctx, q(ctx), sql, scanTask, args(id));
}

Result<std::vector<Task>> Store::Tasks(const base::Context& ctx, const TaskFilter& f) {
  std::string sql(kSelectTask);
  // An always-true condition lets each optional filter below start with AND. Values must be pushed
  // in the order their placeholders appear in the SQL.
  sql += " WHERE 1=1";
  Args a;
  // Statuses are cleaned (by inClause), not trimmed and not checked.
  auto [status_sql, status_args] = inClause("tasks.status", CSV(f.Status));
  sql += status_sql;
  a.insert(a.end(), status_args.begin(), status_args.end());
  if (!f.Q.empty()) {
    std::string q_text = text::CleanString(f.Q);
    sql += " AND ";
    sql += likeQuery({"tasks.title", "tasks.prompt"});
    // The same text is bound twice, once for each searched column.
    a.push_back(Arg(q_text));
    a.push_back(Arg(std::move(q_text)));
  }
  // Rows come newest id first, so passing the lowest id of one page fetches the next: after ids 90
  // to 41, Before=41 continues at 40 or lower.
  if (f.Before != 0) {
    sql += " AND tasks.id<?";
    a.push_back(Arg(f.Before));
  }
  if (!f.Kind.empty()) {
    sql += " AND tasks.kind=?";
    a.push_back(bindArg(f.Kind));
  }
  // Being optional, a bound of 0 still filters here, unlike Before.
  if (f.UpdatedAfter) {
    sql += " AND tasks.updated>?";
    a.push_back(Arg(*f.UpdatedAfter));
  }
  agentFilter(sql, a, f.Agent, "tasks.agent_id");
  sql += " ORDER BY tasks.id DESC LIMIT ?";
  a.push_back(Arg(f.Limit == 0 ? int64_t{200} : f.Limit));  // a negative limit is none
  return queryAll<store::Task>(ctx, q(ctx), sql, scanTask, a);
}

Result<Task> Store::AddTask(const base::Context& ctx, const NewTask& t) {
  std::string kind = t.Kind.empty() ? "task" : t.Kind;
  store::Task added;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // One clock reading fills both columns, so a new task has equal created and updated times.
    double now = this->now();
    int64_t id = TRY(tx.Insert(
        c,
        "INSERT INTO tasks (kind, title, prompt, batch, retry_of, agent_id, model, created, "
        "updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        args(kind, t.Title, t.Prompt, t.Batch, t.RetryOf, t.AgentID, t.Model, now, now)));
    // The insert sets no status and knows no slug; reading the row back supplies both for the
    // event and the return value.
    auto back = TRY(Task(c, id));
    if (!back) return Errorf("store: task {} vanished after its insert", id);
    added = std::move(*back);
    publish(c, TaskEvent(added));
    NewMessage prompt;
    prompt.TaskID = id;
    prompt.Role = "user";
    prompt.Text = t.Prompt;
    prompt.Pending = true;
    // If storing the prompt message fails, the error leaves the callback and AddTask returns it
    // instead of the task.
    TRY(AddMessage(c, prompt));
    return Ok();
  }));
  return added;
}

Result<std::optional<Task>> Store::UpdateTask(const base::Context& ctx, int64_t id,
                                              const Changes& changes) {
  std::optional<store::Task> updated;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(updateRow(c, tx, "tasks", "task", changes, now(), "id", id, kTaskColumns));
    // An unknown id yields an empty optional, not an error.
    updated = TRY(Task(c, id));
    // A missing task changed nothing: there is nothing to announce.
    if (updated) publish(c, TaskEvent(*updated));
    return Ok();
  }));
  return updated;
}

// Chats are not counted, and since is inclusive. A status that no counted task has is absent from
// the map rather than present with 0.
Result<std::map<std::string, int64_t>> Store::TaskStatusCounts(const base::Context& ctx,
                                                               std::optional<double> since) {
  std::string sql = "SELECT status, count(*) FROM tasks WHERE kind='task'";
  Args a;
  if (since) {
    sql += " AND created>=?";
    a.push_back(Arg(*since));
  }
  sql += " GROUP BY status";
  std::map<std::string, int64_t> out;
  TRY(q(ctx).Query(ctx, sql, a, [&](const Row& r) -> Result<bool> {
    out[r.Text(0)] = r.Int(1);
    return true;
  }));
  return out;
}

// Picks the lowest-id chat that has no agent, or an empty optional if there is none.
Result<std::optional<int64_t>> Store::FirstChatID(const base::Context& ctx) {
  return queryOne<int64_t>(ctx, q(ctx),
                           "SELECT id FROM tasks WHERE kind='chat' AND agent_id IS NULL "
                           "ORDER BY id LIMIT 1",
                           scanInt);
}

Result<bool> Store::HasData(const base::Context& ctx) {
  auto v = TRY(queryOne<int64_t>(ctx, q(ctx),
                                 "SELECT EXISTS (SELECT 1 FROM tasks) OR EXISTS (SELECT 1 FROM "
                                 "settings) OR EXISTS (SELECT 1 FROM owner)",
                                 scanInt));
  // EXISTS yields 0 or 1, so a row in any one of the three tables makes this true.
  return v.value_or(0) != 0;
}

}  // namespace orim::store
