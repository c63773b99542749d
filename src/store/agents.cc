// Sub-agents: references by id or slug, adding with automatic handles,
// updates, deletion with their inbox items, counts and held agents.
#include <algorithm>
#include <charconv>
#include <utility>

#include "handles/handles.h"
#include "store/handles_fill.h"
#include "store/helpers.h"
#include "store/store.h"
#include "text/clean.h"

namespace orim::store {

namespace {

// ScanAgent reads these columns by position, so a change to the order or number here must be made
// there too.
constexpr std::string_view kAgentSelect =
    "SELECT id, slug, name, goal, responsibilities, ask_first, status, chat_task_id, "
    "status_note, last_seen, created, updated, avatar, handle FROM agents";

Result<Agent> ScanAgent(const Row& r) {
  Agent a;
  a.ID = r.Int(0);
  a.Slug = r.Text(1);
  a.Name = r.Text(2);
  a.Goal = r.Text(3);
  a.Responsibilities = r.Text(4);
  a.AskFirst = r.Text(5);
  a.Status = r.Text(6);
  a.ChatTaskID = r.OptInt(7);
  a.StatusNote = r.Text(8);
  a.LastSeen = r.OptDouble(9);
  a.Created = r.Double(10);
  a.Updated = r.Double(11);
  a.Avatar = r.Text(12);
  // A NULL handle reads as the empty text, while chat_task_id and last_seen above stay optional.
  a.Handle = r.OptText(13).value_or("");
  return a;
}

json::Obj AgentEvent(const std::optional<Agent>& a) {
  // A missing agent is sent as a JSON null.
  return json::Obj{{"type", "agent"}, {"agent", a ? json::Value(a->ToJSON()) : json::Value()}};
}

std::string Repr(std::string_view s) { return json::PyRepr(json::Value(s)); }

Error HandleConflict(std::string_view handle) {
  return ConflictError(fmt::format("handle {} is taken", Repr(handle)));
}

Error SlugConflict(std::string_view slug) {
  return ConflictError(fmt::format("slug {} is taken", Repr(slug)));
}

// Both a slug clash and a handle clash are unique violations; the index name in the message tells
// them apart. AddAgent therefore asks this before the plain isUnique test, which would match
// either.
bool NamesHandleIndex(const Error& err) {
  return isUnique(err) && err.What().find("agents_handle") != std::string::npos;
}

// The handle of a change map or a new agent, normalised and checked.
Result<std::string> CheckedHandle(std::string_view given) {
  std::string h = handles::NormHandle(given);
  // HandleError answers with the reason for refusal, and an empty reason means the handle is
  // accepted.
  std::string reason = handles::HandleError(h);
  if (!reason.empty()) return ValueError("handle: " + reason);
  return h;
}

// The text of a change-map value; any other kind counts as the empty text.
std::string_view ArgText(const Arg& a) {
  return a.Kind() == Arg::Type::kText ? std::string_view(a.Text()) : std::string_view();
}

}  // namespace

json::Obj Agent::ToJSON() const {
  return json::Obj{{"id", ID},
                   {"slug", Slug},
                   {"handle", Handle},
                   {"name", Name},
                   {"goal", Goal},
                   {"responsibilities", Responsibilities},
                   {"ask_first", AskFirst},
                   {"status", Status},
                   {"chat_task_id", ChatTaskID},
                   {"status_note", StatusNote},
                   {"last_seen", OptSeconds(LastSeen)},
                   {"created", Seconds(Created)},
                   {"updated", Seconds(Updated)},
                   {"avatar", Avatar}};
}

json::Obj AgentCounts::ToJSON() const {
  return json::Obj{{"open_inbox", OpenInbox},
                   {"snoozed_inbox", SnoozedInbox},
                   {"open_questions", OpenQuestions}};
}

Result<std::optional<Agent>> Store::Agent(const base::Context& ctx, int64_t id) {
  return queryOne<store::Agent>(ctx, q(ctx), fmt::format("{} WHERE id = ?", kAgentSelect),
                                ScanAgent, args(id));
}

Result<std::optional<Agent>> Store::Agent(const base::Context& ctx, std::string_view ref) {
  // The form of the reference picks the column: "42" is looked up as an id, "42a" and "-5" as
  // slugs. A slug made of digits alone is therefore not found through this overload. The empty
  // text is not a number and goes to the slug query.
  const bool digits = !ref.empty() && std::all_of(ref.begin(), ref.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (digits) {
    int64_t id = 0;
    // Parsing goes out of range from 9223372036854775808, one past the largest int64_t.
    auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
    // A number too large for an id names no agent.
    if (ec != std::errc() || end != ref.data() + ref.size()) return std::optional<store::Agent>();
    return Agent(ctx, id);
  }
  return queryOne<store::Agent>(ctx, q(ctx), fmt::format("{} WHERE slug = ?", kAgentSelect),
                                ScanAgent, args(ref));
}

Result<std::vector<Agent>> Store::Agents(const base::Context& ctx,
                                         const std::vector<std::string>& statuses,
                                         bool include_archived) {
  std::vector<std::string> wanted = TRY(splitIn(statuses, kAgentStatuses, "status"));
  // The condition that is always true lets a later filter be added with AND, whether or not
  // another came before it.
  std::string sql = fmt::format("{} WHERE 1 = 1", kAgentSelect);
  Args a;
  // An explicit status list takes precedence over include_archived: asking for "archived" returns
  // archived agents even when the flag is false. The flag matters only when no status is named.
  if (!wanted.empty()) {
    auto [clause, list] = inClause("status", wanted);
    sql += clause;
    a = std::move(list);
  } else if (!include_archived) {
    sql += " AND status != 'archived'";
  }
  sql += " ORDER BY id";
  return queryAll<store::Agent>(ctx, q(ctx), sql, ScanAgent, a);
}

Result<Agent> Store::AddAgent(const base::Context& ctx, const NewAgent& in) {
  std::string status = in.Status.empty() ? std::string("active") : in.Status;
  TRY(check(status, kAgentStatuses, "status"));
  // Without a handle from the caller this stays empty and the row is first inserted with a NULL
  // handle. The automatic one is set afterwards, because autoHandle takes the new row's id.
  std::optional<std::string> handle;
  if (!in.Handle.empty()) handle = TRY(CheckedHandle(in.Handle));
  store::Agent out;
  // The insert, the automatic handle and the read back share one write, so an error in any of them
  // leaves no half-made agent behind.
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    double t = now();
    auto id = qr.Insert(c,
                        "INSERT INTO agents (slug, name, goal, responsibilities, ask_first, status, "
                        "created, updated, handle) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        args(in.Slug, in.Name, in.Goal, in.Responsibilities, in.AskFirst, status, t,
                             t, handle));
    if (!id) {
      if (NamesHandleIndex(id.error())) return HandleConflict(handle.value_or(""));
      if (isUnique(id.error())) return SlugConflict(in.Slug);
      return id.error();
    }
    if (!handle) {
      std::string automatic = TRY(autoHandle(c, qr, text::CleanString(in.Slug), *id));
      TRY(exec(c, qr, "UPDATE agents SET handle = ? WHERE id = ?", args(automatic, *id)));
    }
    // The row is read again so that the result and the event carry what was stored, the automatic
    // handle included.
    std::optional<store::Agent> back = TRY(Agent(c, *id));
    if (back) out = *back;
    publish(c, AgentEvent(back));
    return Ok();
  }));
  return out;
}

Result<std::optional<Agent>> Store::UpdateAgent(const base::Context& ctx, int64_t id,
                                                const Changes& changes) {
  // Field names are checked before the write begins, so one unknown key refuses the whole change
  // and no column is touched.
  for (const auto& [key, value] : changes) {
    if (key == "updated") continue;
    if (std::find(std::begin(kAgentColumns), std::end(kAgentColumns), key) ==
        std::end(kAgentColumns)) {
      return ValueError(fmt::format("cannot update agent field {}", Repr(key)));
    }
  }
  // Works on a copy because the handle is replaced by its normalised form, while the caller's map
  // is const.
  Changes checked = changes;
  if (auto it = checked.find("status"); it != checked.end()) {
    TRY(check(ArgText(it->second), kAgentStatuses, "status"));
  }
  if (auto it = checked.find("handle"); it != checked.end()) {
    it->second = Arg(TRY(CheckedHandle(ArgText(it->second))));
  }
  std::optional<store::Agent> out;
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    auto changed = updateRow(c, qr, "agents", "agent", checked, now(), "id", id, kAgentColumns);
    if (!changed) {
      if (NamesHandleIndex(changed.error())) {
        // The message shows the normalised handle that was tried, which may differ from the text
        // the caller passed.
        return HandleConflict(ArgText(checked.at("handle")));
      }
      return changed.error();
    }
    out = TRY(Agent(c, id));
    // A missing agent changed nothing: there is nothing to announce.
    if (out) publish(c, AgentEvent(out));
    return Ok();
  }));
  return out;
}

// Changes the slug alone and, unlike UpdateAgent, publishes no event. An id without a row is not
// an error, since the UPDATE then simply matches nothing.
Result<void> Store::SetAgentSlug(const base::Context& ctx, int64_t id, std::string_view slug) {
  return write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    auto r = exec(c, qr, "UPDATE agents SET slug = ? WHERE id = ?", args(slug, id));
    if (!r) {
      if (isUnique(r.error())) return SlugConflict(slug);
      return r.error();
    }
    return Ok();
  });
}

Result<std::optional<Agent>> Store::DeleteAgent(const base::Context& ctx, int64_t id) {
  std::optional<store::Agent> gone;
  TRY(write(ctx, [&](const base::Context& c, Queryer& qr) -> Result<void> {
    // The agent is read before it is deleted, since the event and the return value both need its
    // data afterwards. An unknown id ends here with success, an empty result and no event.
    gone = TRY(Agent(c, id));
    if (!gone) return Ok();
    TRY(exec(c, qr, "DELETE FROM inbox_items WHERE agent_id = ?", args(id)));
    // While a task still names the agent the foreign key refuses this, and
    // the whole transaction (the inbox items included) rolls back.
    TRY(exec(c, qr, "DELETE FROM agents WHERE id = ?", args(id)));
    // The agent member is null because the row is gone; id and slug tell listeners which one was
    // removed.
    publish(c, json::Obj{{"type", "agent"},
                         {"agent", nullptr},
                         {"id", gone->ID},
                         {"slug", gone->Slug},
                         {"removed", true}});
    return Ok();
  }));
  return gone;
}

// Two grouped queries fill one map, first the inbox counts and then the open questions. An agent
// with nothing to count has no entry, so callers must treat a missing key as zeros.
Result<std::map<int64_t, AgentCounts>> Store::AgentCounts(const base::Context& ctx,
                                                          const AgentRef& agent) {
  std::map<int64_t, store::AgentCounts> out;
  std::string sql =
      "SELECT agent_id, status, count(*) FROM inbox_items WHERE status IN ('open', 'snoozed')";
  Args a;
  agentFilter(sql, a, agent, "agent_id");
  sql += " GROUP BY agent_id, status";
  // Each row is one pair of agent and status. The rows (3, open, 2) and (3, snoozed, 1) give agent
  // 3 an OpenInbox of 2 and a SnoozedInbox of 1. Items without an agent are gathered under key 0.
  TRY(q(ctx).Query(ctx, sql, a, [&](const Row& r) -> Result<bool> {
    store::AgentCounts& c = out[r.OptInt(0).value_or(0)];
    (r.TextView(1) == "open" ? c.OpenInbox : c.SnoozedInbox) += r.Int(2);
    return true;
  }));
  // The agent of a question is found through its task, hence the join.
  sql = "SELECT t.agent_id, count(*) FROM questions q JOIN tasks t ON t.id = q.task_id"
        " WHERE q.status = 'open'";
  // The second statement has its own placeholders, so the arguments of the first must not remain
  // in the list.
  a.clear();
  agentFilter(sql, a, agent, "t.agent_id");
  sql += " GROUP BY t.agent_id";
  TRY(q(ctx).Query(ctx, sql, a, [&](const Row& r) -> Result<bool> {
    // Indexing creates the entry when an agent has open questions but no inbox items; its inbox
    // counts then keep their initial values.
    out[r.OptInt(0).value_or(0)].OpenQuestions += r.Int(1);
    return true;
  }));
  return out;
}

Result<std::set<int64_t>> Store::HeldAgentIDs(const base::Context& ctx) {
  auto ids = TRY(queryAll<int64_t>(
      ctx, q(ctx), "SELECT id FROM agents WHERE status IN ('paused', 'archived')", scanInt));
  return std::set<int64_t>(ids.begin(), ids.end());
}

Result<std::optional<Agent>> Store::AgentByHandle(const base::Context& ctx,
                                                  std::string_view handle) {
  std::string h = handles::NormHandle(handle);
  // When nothing is left after normalising, the answer is no agent and no query is run.
  if (h.empty()) return std::optional<store::Agent>();
  // The stored handle is lowered for the comparison, so capitals in the column do not prevent a
  // match.
  return queryOne<store::Agent>(ctx, q(ctx), fmt::format("{} WHERE lower(handle) = ?", kAgentSelect),
                                ScanAgent, args(h));
}

Result<std::string> Store::FreeHandle(const base::Context& ctx, std::string_view wanted,
                                      int64_t keep_id) {
  std::string base = handles::NormHandle(wanted);
  // Only the shape is tested here, whereas CheckedHandle applies HandleError to a handle that is
  // to be stored as given.
  if (!handles::HandleShaped(base)) {
    return ValueError(fmt::format("handle: {}", handles::kShapeReason));
  }
  return freeHandle(ctx, q(ctx), base, keep_id);
}

Result<void> Store::FillHandles(const base::Context& ctx) {
  // The whole fill runs inside one write, so a failure part of the way undoes the handles already
  // set.
  return write(ctx, [&](const base::Context& c, Queryer& qr) { return fillHandlesIn(c, qr); });
}

}  // namespace orim::store
