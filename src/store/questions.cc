// Questions and file records.
#include <utility>

#include "base/strings.h"
#include "store/helpers.h"
#include "store/store.h"
#include "text/clean.h"

namespace orim::store {

namespace {

// The prefix means that each query using this list must name the table q. ScanQuestion reads these
// ten columns as positions 0 to 9, so a new column belongs at the end, and ScanOwned's index has
// to move with it.
constexpr std::string_view kQuestionColumns =
    "q.id, q.task_id, q.kind, q.text, q.options, q.payload, q.answer, q.status, q.created, "
    "q.updated";

// The most decisions DecisionHistory returns.
constexpr int kDecisionHistoryLimit = 30;

// Scan takes the first four columns and the rest are read by explicit index. Options and payload
// go through jsonColumn because they are stored as JSON text, while a NULL answer stays an empty
// optional.
Result<Question> ScanQuestion(const Row& r) {
  Question x;
  r.Scan(x.ID, x.TaskID, x.Kind, x.Text);
  x.Options = jsonColumn(r, 4);
  x.Payload = jsonColumn(r, 5);
  x.Answer = r.OptText(6);
  x.Status = r.Text(7);
  x.Created = r.Double(8);
  x.Updated = r.Double(9);
  return x;
}

Result<OwnedQuestion> ScanOwned(const Row& r) {
  OwnedQuestion x;
  x.Q = TRY(ScanQuestion(r));
  // Position 10 is the column that OwnedQuestions appends right after the ten of the shared list.
  x.AgentID = r.OptInt(10);
  return x;
}

Result<File> ScanFile(const Row& r) {
  File f;
  r.Scan(f.ID, f.TaskID, f.Name, f.Mime, f.Size, f.TS);
  return f;
}

// Same order as the fields in ScanFile.
constexpr std::string_view kFileColumns = "id, task_id, name, mime, size, ts";

}  // namespace

json::Obj Question::ToJSON() const {
  return json::Obj{{"id", ID},
                   {"task_id", TaskID},
                   {"kind", Kind},
                   {"text", Text},
                   {"options", Options},
                   {"payload", Payload},
                   {"answer", Answer},
                   {"status", Status},
                   {"created", Seconds(Created)},
                   {"updated", Seconds(Updated)}};
}

// Extends the plain question's object, so a field added to Question::ToJSON shows up here too.
json::Obj OwnedQuestion::ToJSON() const {
  json::Obj o = Q.ToJSON();
  o.Add("agent_id", AgentID);
  return o;
}

json::Obj File::ToJSON() const {
  return json::Obj{{"id", ID},     {"task_id", TaskID}, {"name", Name},
                   {"mime", Mime}, {"size", Size},      {"ts", Seconds(TS)}};
}

// Also used by AddQuestion and closeQuestion, which pass the context of their write to read back
// the row they have just changed.
Result<std::optional<Question>> Store::Question(const base::Context& ctx, int64_t id) {
  return queryOne<store::Question>(
      ctx, q(ctx), fmt::format("SELECT {} FROM questions q WHERE q.id = ?", kQuestionColumns),
      ScanQuestion, Args{id});
}

// Both filters are optional: no task id means all tasks and an empty status means any status. The
// condition 1 = 1 lets each filter be added with AND, whether or not another came before it.
Result<std::vector<Question>> Store::Questions(const base::Context& ctx,
                                               std::optional<int64_t> task_id,
                                               std::string_view status) {
  std::string sql = fmt::format("SELECT {} FROM questions q WHERE 1 = 1", kQuestionColumns);
  // This local list hides the args function, so nothing is cleaned automatically and the status is
  // cleaned by hand below.
  Args args;
  if (task_id) {
    sql += " AND q.task_id = ?";
    args.emplace_back(*task_id);
  }
  if (!status.empty()) {
    sql += " AND q.status = ?";
    args.emplace_back(text::CleanString(status));
  }
  sql += " ORDER BY q.id";
  return queryAll<store::Question>(ctx, q(ctx), sql, ScanQuestion, args);
}

// Options and payload are converted before the write starts, so a value without a JSON form fails
// before the database is touched. The INSERT names no status, which leaves that column to the
// table's default.
Result<Question> Store::AddQuestion(const base::Context& ctx, int64_t task_id,
                                    std::string_view kind, std::string_view text,
                                    const json::Value& options, const json::Value& payload) {
  Arg options_arg = TRY(jsonArg(options));
  Arg payload_arg = TRY(jsonArg(payload));
  // Within Store's methods the plain name Question finds the method, so the type needs its
  // namespace.
  store::Question out;
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    double t = now();
    int64_t id = TRY(qr.Insert(c,
                               "INSERT INTO questions (task_id, kind, text, options, payload, "
                               "created, updated) VALUES (?, ?, ?, ?, ?, ?, ?)",
                               Args{task_id, text::CleanString(kind), text::CleanString(text),
                                    options_arg, payload_arg, t, t}));
    // Reading the row back gives the caller and the event what was really stored: the cleaned
    // texts, the new id and the default status.
    std::optional<store::Question> back = TRY(Question(c, id));
    if (back) out = std::move(*back);
    publish(c, json::Obj{{"type", "question"}, {"question", back ? json::Value(out.ToJSON()) : json::Value()}});
    return Ok();
  }));
  return out;
}

// Shared body of the two public variants. With only_open, a question that is missing or no longer
// open gives an empty result and no event. Without it, a question that was already answered can be
// changed again.
Result<std::optional<Question>> Store::closeQuestion(const base::Context& ctx, int64_t id,
                                                     const std::optional<std::string>& answer,
                                                     std::string_view status, bool only_open) {
  // An empty status stands for the usual case, "answered".
  std::string st = status.empty() ? std::string("answered") : text::CleanString(status);
  std::optional<store::Question> out;
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    std::string sql = "UPDATE questions SET answer = ?, status = ?, updated = ? WHERE id = ?";
    // Testing the status inside the UPDATE makes the first answer final. With the default status,
    // answering question 7 with "yes" changes one row; a later "no" changes none, so "yes" stays.
    if (only_open) sql += " AND status = 'open'";
    // Without an answer this stays empty and NULL is written, which also clears an answer stored
    // earlier.
    std::optional<std::string> clean_answer;
    if (answer) clean_answer = text::CleanString(*answer);
    int64_t changed = TRY(exec(c, qr, sql, Args{clean_answer, st, now(), id}));
    if (only_open && changed == 0) return Ok();
    out = TRY(Question(c, id));
    publish(c, json::Obj{{"type", "question"},
                         {"question", out ? json::Value(out->ToJSON()) : json::Value()}});
    return Ok();
  }));
  return out;
}

Result<std::optional<Question>> Store::CloseOpenQuestion(const base::Context& ctx, int64_t id,
                                                         const std::optional<std::string>& answer,
                                                         std::string_view status) {
  return closeQuestion(ctx, id, answer, status, true);
}

Result<std::optional<Question>> Store::CloseQuestion(const base::Context& ctx, int64_t id,
                                                     const std::optional<std::string>& answer,
                                                     std::string_view status) {
  return closeQuestion(ctx, id, answer, status, false);
}

// The join brings in the agent of the question's task, so a question without a matching task row
// is left out.
Result<std::vector<OwnedQuestion>> Store::OwnedQuestions(const base::Context& ctx,
                                                         const AgentRef& agent,
                                                         std::string_view status) {
  std::string sql = fmt::format(
      "SELECT {}, t.agent_id FROM questions q JOIN tasks t ON t.id = q.task_id WHERE 1 = 1",
      kQuestionColumns);
  Args args;
  if (!status.empty()) {
    sql += " AND q.status = ?";
    args.emplace_back(text::CleanString(status));
  }
  // Called after the status filter: the list must hold its values in the order in which their
  // question marks appear in the SQL.
  agentFilter(sql, args, agent, "t.agent_id");
  sql += " ORDER BY q.id";
  return queryAll<OwnedQuestion>(ctx, q(ctx), sql, ScanOwned, args);
}

// Gives settled decisions only, the latest change first, with the higher id first when times are
// equal. The limit applies after the filters, so a search can reach decisions that are too old for
// the unfiltered list.
Result<std::vector<Question>> Store::DecisionHistory(const base::Context& ctx,
                                                     const AgentRef& agent,
                                                     std::string_view search) {
  std::string sql = fmt::format(
      "SELECT {} FROM questions q JOIN tasks t ON t.id = q.task_id"
      " WHERE q.kind = 'decision' AND q.status IN ('answered', 'closed')",
      kQuestionColumns);
  Args args;
  agentFilter(sql, args, agent, "t.agent_id");
  // The search text is matched as it is given (not cleaned), as a plain
  // substring: no character of it is a pattern.
  std::string_view needle = base::TrimSpace(search);
  // A search of nothing but white space counts as no search.
  if (!needle.empty()) {
    // Using instr instead of LIKE makes "50%" match just those three characters. Both sides are
    // lowered to ignore case, which SQLite by default does for ASCII letters only. The coalesce
    // turns a missing answer into an empty text, so the comparison gives a number and not NULL.
    sql +=
        " AND (instr(lower(q.text), lower(?)) > 0"
        " OR instr(lower(coalesce(q.answer, '')), lower(?)) > 0)";
    // Bound twice, once for the question's text and once for its answer.
    args.emplace_back(std::string(needle));
    args.emplace_back(std::string(needle));
  }
  sql += fmt::format(" ORDER BY q.updated DESC, q.id DESC LIMIT {}", kDecisionHistoryLimit);
  return queryAll<store::Question>(ctx, q(ctx), sql, ScanQuestion, args);
}

// The caller chooses the id, and it is cleaned once so that the INSERT and the read back use the
// same key. Only the record is written here, not the file's content.
Result<File> Store::AddFile(const base::Context& ctx, std::string_view id, int64_t task_id,
                            std::string_view name, std::string_view mime, int64_t size) {
  store::File out;
  std::string clean_id = text::CleanString(id);
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    TRY(exec(c, qr,
             "INSERT INTO files (id, task_id, name, mime, size, ts) VALUES (?, ?, ?, ?, ?, ?)",
             Args{clean_id, task_id, text::CleanString(name), text::CleanString(mime), size,
                  now()}));
    std::optional<store::File> back = TRY(File(c, clean_id));
    if (back) out = std::move(*back);
    return Ok();
  }));
  return out;
}

// The id is cleaned as in AddFile; otherwise an id that cleaning alters would never find its row.
Result<std::optional<File>> Store::File(const base::Context& ctx, std::string_view id) {
  return queryOne<store::File>(ctx, q(ctx),
                               fmt::format("SELECT {} FROM files WHERE id = ?", kFileColumns),
                               ScanFile, Args{text::CleanString(id)});
}

Result<std::vector<File>> Store::FilesOfTasks(const base::Context& ctx,
                                              const std::vector<int64_t>& task_ids) {
  // No tasks means no files, so no query with an empty IN list is built.
  if (task_ids.empty()) return std::vector<store::File>();
  // One value for each placeholder made from task_ids.size() below. The newest files come first,
  // and the id settles equal times so that the order is stable.
  Args args(task_ids.begin(), task_ids.end());
  return queryAll<store::File>(ctx, q(ctx),
                               fmt::format("SELECT {} FROM files WHERE task_id IN ({}) "
                                           "ORDER BY ts DESC, id",
                                           kFileColumns, placeholders(task_ids.size())),
                               ScanFile, args);
}

// Deletes the record alone; the stored file of the same name in the files folder is not touched
// here. The result is false when no record had the id.
Result<bool> Store::DeleteFile(const base::Context& ctx, std::string_view id) {
  bool deleted = false;
  std::string clean_id = text::CleanString(id);
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    deleted = TRY(exec(c, qr, "DELETE FROM files WHERE id = ?", Args{clean_id})) > 0;
    return Ok();
  }));
  return deleted;
}

}  // namespace orim::store
