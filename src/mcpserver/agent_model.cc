/*
 * Adapts the sub-agent service, the work lists and the owner's inbox to the Agents interface the
 * tools call. Each method forwards to one of the three objects, then reshapes the result into JSON
 * objects or the interface's own structs. Errors pass through unchanged except in Draft and
 * Withdraw, which translate the kinds a tool has to tell apart. Service, Work and Box start out
 * null and are used unchecked, so they must be set before the first call.
 */
#include "mcpserver/agent_model.h"

#include "core/errors.h"

namespace orim::mcpserver {

namespace {

// Copies the objects out of a list in their order. Elements that are not objects are dropped, and
// a value that is no list gives an empty vector.
std::vector<json::Obj> Objects(const json::Value& v) {
  std::vector<json::Obj> out;
  if (const json::List* l = v.IfList()) {
    for (const json::Value& e : *l) {
      if (const json::Obj* o = e.IfObj()) out.push_back(*o);
    }
  }
  return out;
}

}  // namespace

Result<std::pair<store::Agent, json::Obj>> AgentModel::Draft(const base::Context& ctx, const std::string& name,
                                                             const std::string& goal,
                                                             const json::Value& responsibilities,
                                                             const json::Value& ask_first) {
  auto d = Service->Draft(ctx, name, goal, responsibilities, ask_first);
  if (!d) {
    // Only invalid input becomes a value error, with the service's message kept; other failures
    // keep their kind.
    if (Is(d.error(), agents::kErrInvalid)) return Fail(core::MakeValueError(d.error().Message()));
    return Fail(d.error());
  }
  return std::make_pair(d->Agent, d->Item.ToJSON());
}

Result<json::Obj> AgentModel::Get(const base::Context& ctx, const store::Agent& a) { return Service->Get(ctx, a); }

Result<std::pair<std::vector<json::Obj>, std::vector<json::Obj>>> AgentModel::Inbox(const base::Context& ctx,
                                                                                    std::optional<int64_t> agent) {
  agents::Ref filter;
  if (agent) filter = *agent;
  json::Obj box = TRY(Box->List(ctx, filter));
  // Open and snoozed entries stay apart, in that order in the pair.
  return std::make_pair(Objects(box.Val("items")), Objects(box.Val("snoozed")));
}

Result<std::vector<json::Obj>> AgentModel::List(const base::Context& ctx, bool include_archived) {
  json::List views = TRY(Service->List(ctx, include_archived));
  return Objects(json::Value(std::move(views)));
}

Result<std::vector<WorkItem>> AgentModel::OpenItems(const base::Context& ctx, const store::Agent& a) {
  // An agent with the slug "mail" has its work list at "Agent/Agents/mail".
  work::OpenFile f = TRY(Work->ReadOpen(ctx, "Agent/Agents/" + a.Slug));
  std::vector<WorkItem> out;
  for (const work::Item& i : f.Items) {
    // An item without a due time keeps an empty optional, so it can't be confused with one due at
    // 0.
    std::optional<double> due;
    if (i.DueAt) due = static_cast<double>(*i.DueAt);
    out.push_back({i.Title, i.State, i.Note, due, i.Done});
  }
  return out;
}

Result<json::Obj> AgentModel::RequestReview(const base::Context& ctx, const store::Agent& a, const std::string& title,
                                            const std::string& summary, const std::vector<FileRef>& files,
                                            int64_t task) {
  std::vector<agents::FileRef> refs;
  // The two FileRef types are distinct, so the members are copied one by one and their order here
  // must match agents::FileRef.
  for (const FileRef& f : files) refs.push_back({f.id, f.name, f.mime, f.size});
  store::InboxItem item = TRY(Service->RequestReview(ctx, agents::Ref(a), title, summary, refs, task));
  return item.ToJSON();
}

Result<json::Obj> AgentModel::Withdraw(const base::Context& ctx, const std::string& key, std::optional<int64_t> agent,
                                       const std::string& reason, const std::string& replaced_by) {
  auto r = Box->Withdraw(ctx, key, agent, reason, replaced_by);
  if (r) return r;
  // `e` refers into `r`, so `r` has to stay untouched until the new error is built.
  const Error& e = r.error();
  if (const inbox::NotFoundError* nf = inbox::AsNotFound(e)) {
    // The key comes from the inbox's error, not from the `key` argument, and travels as a typed
    // detail.
    return Fail(Error(kErrInboxNotFound, e.Message(), e).WithDetail(InboxKey{nf->Key}));
  }
  if (Is(e, inbox::kErrRefused)) return Fail(Error(kErrInboxRefused, e.Message(), e));
  if (Is(e, inbox::kErrConflict)) return Fail(Error(kErrInboxConflict, e.Message(), e));
  return r;
}

}  // namespace orim::mcpserver
