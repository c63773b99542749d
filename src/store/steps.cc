// Steps: adding the recorded events of engine runs (slimmed and measured
// before the write transaction opens), reading them by position or time
// window, and the figures of start and result steps.
#include <algorithm>
#include <charconv>
#include <utility>

#include "stepslim/stepslim.h"
#include "store/helpers.h"
#include "store/store.h"
#include "text/clean.h"

namespace orim::store {

namespace {

constexpr std::string_view kStepColumns = "id, task_id, ts, type, payload";

Result<Step> ScanStep(const Row& r) {
  Step s;
  r.Scan(s.ID, s.TaskID, s.TS, s.Type, s.Payload);
  return s;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

json::Obj StepObj(const Step& s, json::Value payload) {
  return json::Obj{{"id", s.ID},
                   {"task_id", s.TaskID},
                   {"ts", Seconds(s.TS)},
                   {"type", s.Type},
                   {"payload", std::move(payload)}};
}

}  // namespace

json::Obj Step::ToJSON() const { return StepObj(*this, json::RawJSON{Payload}); }

json::Obj ResultStep::ToJSON() const {
  return json::Obj{{"task_id", TaskID},
                   {"ts", Seconds(TS)},
                   {"type", Type},
                   {"cost", Cost ? json::Value(json::Number{json::JSONFloat(*Cost)}) : json::Value()},
                   {"usage", Usage},
                   {"turns", Turns},
                   {"duration_ms", DurationMS},
                   {"resume", Resume}};
}

Result<std::optional<Step>> Store::AddStep(const base::Context& ctx, int64_t task_id,
                                           std::string_view type, json::Value payload) {
  // An object is checked member by member by the writers; anything else is
  // checked here, before anything else happens.
  if (!payload.IsObj()) payload = TRY(json::ToValue(payload));
  std::optional<json::Value> slim = stepslim::SlimStep(type, std::move(payload));
  if (!slim) return std::optional<Step>();
  Step step;
  {
    // Only the text is kept: the slimmed value goes while its memory is
    // still in the cache, not after the write.
    stepslim::StoredStep stored = TRY(stepslim::StepText(std::move(*slim)));
    step.Payload = std::move(stored.Text);
    slim.reset();
  }
  step.TaskID = task_id;
  step.Type = text::CleanString(type);
  TRY(write(ctx, [&](const base::Context& c, Queryer& q) -> Result<void> {
    step.TS = now();
    // The statement borrows the payload's text and gives it back, also
    // when it fails (a write can be run again).
    Args args{task_id, step.TS, step.Type, std::move(step.Payload)};
    auto id = q.Insert(c, "INSERT INTO steps (task_id, ts, type, payload) VALUES (?, ?, ?, ?)", args);
    step.Payload = std::move(args[3]).TakeText();
    step.ID = TRY(std::move(id));
    // The payload's text is written already: the event is written around
    // it rather than the payload a second time, into a text of the size it
    // will have, member by member as writing the event object would (the
    // step's members are those of Step::ToJSON).
    std::string event;
    event.reserve(120 + step.Type.size() + step.Payload.size());
    event += R"({"type":"step","task_id":)";
    AppendInt(event, task_id);
    event += R"(,"step":{"id":)";
    AppendInt(event, step.ID);
    event += R"(,"task_id":)";
    AppendInt(event, task_id);
    event += R"(,"ts":)";
    event += json::JSONFloat(step.TS);
    event += R"(,"type":)";
    json::AppendQuoted(event, step.Type, json::Chars::kUTF8);
    event += R"(,"payload":)";
    event += step.Payload;
    event += "}}";
    publishEncoded(c, "step", std::move(event));
    return Ok();
  }));
  return std::optional<Step>(std::move(step));
}

Result<std::vector<Step>> Store::Steps(const base::Context& ctx, int64_t task_id, int64_t after) {
  return queryAll<Step>(ctx, q(ctx),
                        fmt::format("SELECT {} FROM steps WHERE task_id = ? AND id > ? ORDER BY id",
                                    kStepColumns),
                        ScanStep, Args{task_id, after});
}

Result<StepsWindowResult> Store::StepsWindow(const base::Context& ctx, int64_t task_id,
                                             double since, double until, int64_t limit) {
  if (limit < 1) return ValueError(fmt::format("limit must be positive, not {}", limit));
  std::string sql = fmt::format("SELECT {} FROM steps WHERE task_id = ? AND ts >= ?", kStepColumns);
  Args args{task_id, since};
  if (until != 0) {
    sql += " AND ts < ?";
    args.emplace_back(until);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(limit + 1);
  StepsWindowResult out;
  out.Steps = TRY(queryAll<Step>(ctx, q(ctx), sql, ScanStep, args));
  if (static_cast<int64_t>(out.Steps.size()) > limit) {
    out.More = true;
    out.Steps.resize(static_cast<size_t>(limit));
  }
  std::reverse(out.Steps.begin(), out.Steps.end());
  return out;
}

Result<std::vector<ResultStep>> Store::ResultSteps(const base::Context& ctx,
                                                   const std::optional<std::vector<int64_t>>& task_ids) {
  if (task_ids && task_ids->empty()) return std::vector<ResultStep>();
  // Each figure is read with its JSON type tested first, so a member of the
  // wrong type gives NULL, never an error.
  std::string sql =
      "SELECT task_id, ts, type,"
      " CASE WHEN json_type(payload, '$.total_cost_usd') IN ('integer', 'real')"
      "  THEN CAST(json_extract(payload, '$.total_cost_usd') AS REAL) END,"
      " CASE WHEN json_type(payload, '$.usage') = 'object'"
      "  THEN json_extract(payload, '$.usage') END,"
      " CASE WHEN json_type(payload, '$.num_turns') IN ('integer', 'real')"
      "  THEN CAST(json_extract(payload, '$.num_turns') AS INTEGER) END,"
      " CASE WHEN json_type(payload, '$.duration_ms') IN ('integer', 'real')"
      "  THEN CAST(json_extract(payload, '$.duration_ms') AS INTEGER) END,"
      " CASE json_type(payload, '$.resume')"
      "  WHEN 'true' THEN 1"
      "  WHEN 'integer' THEN json_extract(payload, '$.resume') != 0"
      "  WHEN 'real' THEN json_extract(payload, '$.resume') != 0"
      "  ELSE 0 END"
      " FROM steps WHERE (type = 'start' OR type LIKE 'result%')";
  Args args;
  if (task_ids) {
    // The ids travel as one JSON list, so that no count of tasks meets the
    // library's limit on statement parameters.
    std::string list = "[";
    for (size_t i = 0; i < task_ids->size(); ++i) {
      if (i > 0) list += ',';
      list += std::to_string((*task_ids)[i]);
    }
    list += ']';
    sql += " AND task_id IN (SELECT value FROM json_each(?))";
    args.emplace_back(std::move(list));
  }
  sql += " ORDER BY id";
  return queryAll<ResultStep>(ctx, q(ctx), sql,
                              [](const Row& r) -> Result<ResultStep> {
                                ResultStep s;
                                std::optional<std::string> usage;
                                r.Scan(s.TaskID, s.TS, s.Type, s.Cost, usage, s.Turns,
                                       s.DurationMS, s.Resume);
                                if (usage) s.Usage = TRY(json::ParseJSON(*usage));
                                return s;
                              },
                              args);
}

}  // namespace orim::store
