// Inbox entries, keys and the listing.
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "inbox/inbox.h"
#include "store/store.h"

namespace orim::inbox {

namespace {

// Rank orders the entries of one agent in List: alerts and follow-ups (0) come before questions
// (1), then reviews (2) and drafts (3). The action lists hold what a live entry offers; "unsnooze"
// is absent because itemEntry adds it for snoozed items only.
const KindInfo kKinds[] = {
    {"alert", "item", 0, {"acknowledge", "dismiss", "snooze"}},
    {"followup", "item", 0, {"done", "dismiss", "snooze"}},
    {"question", "question", 1, {"answer"}},
    {"approval", "question", 1, {"answer"}},
    {"decision", "question", 1, {"answer"}},
    {"review", "item", 2, {"accept", "request_changes", "dismiss", "snooze"}},
    {"agent_draft", "item", 3, {"approve", "reject", "snooze"}},
};

// Maps a closing action to the status and outcome it stands for. Status and outcome can differ in
// tone: "reject" gives status "dismissed" with outcome "rejected". "answer", "snooze" and
// "unsnooze" have no row, so OutcomeOf returns nullptr for them.
constexpr OutcomeInfo kOutcomes[] = {
    {"accept", "handled", "accepted"},       {"request_changes", "handled", "changes_requested"},
    {"acknowledge", "handled", "acknowledged"}, {"done", "handled", "done"},
    {"approve", "handled", "approved"},      {"reject", "dismissed", "rejected"},
    {"dismiss", "dismissed", "dismissed"},
};

constexpr std::string_view kWaking[] = {"accept", "request_changes", "approve", "reject"};

// None becomes JSON null, so the key still appears in the view; an empty string stays a string.
json::Value optText(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::List actionList(const std::vector<std::string>& actions) {
  json::List l;
  l.reserve(actions.size());
  for (const auto& a : actions) l.emplace_back(a);
  return l;
}

}  // namespace

// ---- errors

Error Refuse(std::string msg) {
  // The text is copied first because msg is moved into the detail on the next line.
  std::string text = msg;
  return Error(kErrRefused, std::move(text)).WithDetail(Refusal{std::move(msg)});
}
const Refusal* AsRefusal(const Error& err) { return As<Refusal>(err); }

Error NotFound(std::string key) {
  std::string text = key;
  return Error(kErrNotFound, std::move(text)).WithDetail(NotFoundError{std::move(key)});
}
const NotFoundError* AsNotFound(const Error& err) { return As<NotFoundError>(err); }

// Key "item:12" with status "handled" and outcome "accepted" reads "item:12 is already handled
// (accepted)". A null or empty outcome drops the bracket, as with question views, whose outcome is
// null.
Error Conflict(json::Obj entry) {
  std::string text = fmt::format("{} is already {}", json::PyStr(entry.Val("key")), json::PyStr(entry.Val("status")));
  const json::Value& outcome = entry.Val("outcome");
  if (!outcome.IsNull() && !(outcome.IsString() && outcome.Str().empty()))
    text += fmt::format(" ({})", json::PyStr(outcome));
  // The entry is moved last: outcome refers into it and must not be read afterwards.
  return Error(kErrConflict, std::move(text)).WithDetail(ConflictError{std::move(entry)});
}
const ConflictError* AsConflict(const Error& err) { return As<ConflictError>(err); }

// ---- tables

const KindInfo* KindOf(std::string_view kind) {
  // A linear scan of a fixed table; the returned pointer refers to static data and stays valid for
  // the whole run.
  for (const auto& k : kKinds)
    if (k.Kind == kind) return &k;
  return nullptr;
}

const OutcomeInfo* OutcomeOf(std::string_view action) {
  for (const auto& o : kOutcomes)
    if (o.Action == action) return &o;
  return nullptr;
}

bool Waking(std::string_view action) {
  return std::find(std::begin(kWaking), std::end(kWaking), action) != std::end(kWaking);
}

json::Obj Preset::ToJSON() const { return json::Obj{{"key", Key}, {"until", Until}}; }

// The lists hold the store records' own JSON, not the views itemEntry builds, so they carry no
// rank or action list from here.
json::Obj SweepResult::ToJSON() const {
  auto list = [](const std::vector<store::InboxItem>& items) {
    json::List l;
    for (const auto& it : items) l.emplace_back(it.ToJSON());
    return l;
  };
  return json::Obj{{"promoted", list(Promoted)}, {"settled", list(Settled)}, {"reopened", list(Reopened)}};
}

// ---- keys

std::string Key::Text() const { return fmt::format("{}:{}", Source, ID); }

// Leading zeros are accepted, so "item:0012" gives source "item" and id 12, and Key::Text then
// prints the shorter "item:12".
Result<Key> ParseKey(std::string_view key) {
  // Only the first colon splits. In "item:1:2" the second part is "1:2", which the digit check
  // turns down.
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return NotFound(std::string(key));
  std::string_view source = key.substr(0, colon), digits = key.substr(colon + 1);
  if (source != "question" && source != "item") return NotFound(std::string(key));
  // Checked before parsing so that signs and spaces are refused: "item:-5" and "item:+5" are not
  // keys.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return NotFound(std::string(key));
  // A run of digits too long for 64 bits passes the check above and fails here, with the same
  // not-found answer.
  auto id = base::ParseInt(digits, 10);
  if (!id) return NotFound(std::string(key));
  return Key{std::string(source), *id};
}

// ---- the service

double Inbox::epoch() const {
  return clocks_->UnixSeconds();
}

store::Store* Inbox::store() const { return Agents->Store; }

// The returned pointer refers into a map node, which stays in place when further agents are added,
// so it is good as long as the Lookup lives. nullptr means the store has no such agent.
Result<const store::Agent*> Inbox::Lookup::get(const base::Context& ctx, store::Store* st, int64_t id) {
  auto it = seen.find(id);
  if (it == seen.end()) {
    // A failed read leaves through TRY before anything is cached; only a found agent or a
    // confirmed miss is remembered.
    auto a = TRY(st->Agent(ctx, id));
    it = seen.emplace(id, std::move(a)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Appends the four agent fields to a view and sets AgentID, which less sorts by. Both entry
// builders call it last, so these keys end the view.
Result<void> Inbox::tag(const base::Context& ctx, Entry& e, std::optional<int64_t> agent, Lookup& look) {
  // Id 0 and no id both mean the main agent. Folding them into none lets less place such entries
  // first and shows agent_id as null.
  if (agent && *agent == 0) agent.reset();
  e.AgentID = agent;
  const store::Agent* a = nullptr;
  // When the id has no record, agent_id still shows it while slug, name and status are null.
  if (agent) a = TRY(look.get(ctx, store(), *agent));
  e.View.Add("agent_id", agent ? json::Value(*agent) : json::Value());
  e.View.Add("agent_slug", a ? json::Value(a->Slug) : json::Value());
  e.View.Add("agent_name", a ? json::Value(a->Name) : json::Value());
  e.View.Add("agent_status", a ? json::Value(a->Status) : json::Value());
  return {};
}

// The owner is passed in because it comes from elsewhere: List gets it with the owned question,
// entry reads it from the question's task.
Result<Inbox::Entry> Inbox::questionEntry(const base::Context& ctx, const store::Question& q,
                                          std::optional<int64_t> agent, Lookup& look) {
  Entry e;
  const KindInfo* k = KindOf(q.Kind);
  // A kind missing from the table is still a question a run may wait on:
  // it ranks with the questions and can be answered.
  e.Rank = k ? k->Rank : 1;
  e.Key = fmt::format("question:{}", q.ID);
  e.Created = q.Created;
  e.Status = q.Status;
  // A question in another status keeps an empty action list but is still built, so Get can show
  // it.
  if (q.Status == "open") {
    if (k) {
      for (auto a : k->Actions) e.Actions.emplace_back(a);
    } else {
      e.Actions.emplace_back("answer");
    }
  }
  // Built member by member: the values are moved in, not copied.
  json::Obj& v = e.View;
  // Room for the 18 fields below and the four that tag adds.
  v.reserve(22);
  v.Add("key", e.Key);
  v.Add("source", "question");
  v.Add("id", q.ID);
  v.Add("kind", q.Kind);
  v.Add("title", q.Text);
  // Questions have no body, files, snooze time or outcome; the fixed values keep these keys
  // present in both sorts of entry.
  v.Add("body", "");
  v.Add("files", json::Value());
  v.Add("created", q.Created);
  v.Add("updated", q.Updated);
  v.Add("status", q.Status);
  v.Add("snooze_until", json::Value());
  v.Add("outcome", json::Value());
  v.Add("response", optText(q.Answer));
  v.Add("task_id", q.TaskID);
  v.Add("options", q.Options);
  v.Add("payload", q.Payload);
  v.Add("rank", e.Rank);
  v.Add("actions", actionList(e.Actions));
  TRY(tag(ctx, e, agent, look));
  return e;
}

Result<Inbox::Entry> Inbox::itemEntry(const base::Context& ctx, const store::InboxItem& it, Lookup& look) {
  Entry e;
  const KindInfo* k = KindOf(it.Kind);
  // An item stored with a question's kind, such as "approval", is treated as unknown: rank 0 and
  // no "answer" action.
  if (k && k->Source != "item") k = nullptr;
  e.Rank = k ? k->Rank : 0;
  e.Key = fmt::format("item:{}", it.ID);
  e.Created = it.Created;
  e.Status = it.Status;
  if (it.Status == "open" || it.Status == "snoozed") {
    if (k)
      for (auto a : k->Actions) e.Actions.emplace_back(a);
    // Added even for an unknown kind. A snoozed alert ends up with acknowledge, dismiss, snooze
    // and unsnooze.
    if (it.Status == "snoozed") e.Actions.emplace_back("unsnooze");
  }
  json::Obj& v = e.View;
  v.reserve(23);
  v.Add("key", e.Key);
  v.Add("source", "item");
  v.Add("id", it.ID);
  v.Add("kind", it.Kind);
  v.Add("title", it.Title);
  v.Add("body", it.Body);
  v.Add("files", it.Files);
  v.Add("created", it.Created);
  v.Add("updated", it.Updated);
  v.Add("status", it.Status);
  v.Add("snooze_until", it.SnoozeUntil ? json::Value(*it.SnoozeUntil) : json::Value());
  v.Add("outcome", optText(it.Outcome));
  v.Add("response", optText(it.Response));
  v.Add("ref", it.Ref);
  v.Add("rank", e.Rank);
  v.Add("actions", actionList(e.Actions));
  // The drafted agent is named by the item's ref; it.AgentID is the item's owner, handled by tag.
  // The "draft" key is present for this kind even when null, for an absent or zero id or a missing
  // record.
  if (it.Kind == "agent_draft") {
    json::Value draft;
    if (auto id = it.Ref.Val("agent_id").Int(); id && *id != 0) {
      const store::Agent* a = TRY(look.get(ctx, store(), *id));
      if (a) draft = a->ToJSON();
    }
    e.View.Add("draft", std::move(draft));
  }
  TRY(tag(ctx, e, it.AgentID, look));
  return e;
}

Result<Inbox::Entry> Inbox::entry(const base::Context& ctx, std::string_view source, int64_t id, Lookup& look) {
  std::string key = fmt::format("{}:{}", source, id);
  if (source == "item") {
    auto it = TRY(store()->InboxItem(ctx, id));
    if (!it) return NotFound(key);
    return itemEntry(ctx, *it, look);
  }
  if (source == "question") {
    auto q = TRY(store()->Question(ctx, id));
    if (!q) return NotFound(key);
    // A question belongs to its task's agent. If the task is gone, no agent is set and the entry
    // counts as the main agent's.
    auto task = TRY(store()->Task(ctx, q->TaskID));
    std::optional<int64_t> agent;
    if (task) agent = task->AgentID;
    return questionEntry(ctx, *q, agent, look);
  }
  // Reached when a caller of Get passes another source; ParseKey has already ruled that out for
  // GetKey.
  return NotFound(key);
}

Result<json::Obj> Inbox::Get(const base::Context& ctx, std::string_view source, int64_t id) {
  Lookup look;
  auto e = TRY(entry(ctx, source, id, look));
  // View is a member of a local, so a plain return would copy it.
  return std::move(e.View);
}

Result<json::Obj> Inbox::GetKey(const base::Context& ctx, std::string_view key) {
  Key k = TRY(ParseKey(key));
  return Get(ctx, k.Source, k.ID);
}

Result<json::Obj> Inbox::itemView(const base::Context& ctx, const store::InboxItem& it) {
  Lookup look;
  auto e = TRY(itemEntry(ctx, it, look));
  return std::move(e.View);
}

Result<std::optional<int64_t>> Inbox::filter(const base::Context& ctx, const agents::Ref& value, bool& main) {
  // Reset first, so the early returns leave no old value. No value or "" gives no id and false,
  // "main" gives no id and true, and any other reference gives the id of its agent row.
  main = false;
  if (std::holds_alternative<std::monostate>(value)) return std::optional<int64_t>();
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (s->empty()) return std::optional<int64_t>();
    if (*s == "main") {
      main = true;
      return std::optional<int64_t>();
    }
  }
  store::Agent a = TRY(Agents->Row(ctx, value));
  return std::optional<int64_t>(a.ID);
}

bool less(const Inbox::Entry& a, const Inbox::Entry& b) {
  // Must come first: after it both sides have an id or neither does, which makes the dereferences
  // below valid.
  if (a.AgentID.has_value() != b.AgentID.has_value()) return !a.AgentID.has_value();
  if (a.AgentID && *a.AgentID != *b.AgentID) return *a.AgentID < *b.AgentID;
  if (a.Rank != b.Rank) return a.Rank < b.Rank;
  if (a.Created != b.Created) return a.Created < b.Created;
  // Compared as bytes, so "item:10" comes before "item:9". Distinct keys make the order complete.
  return a.Key < b.Key;
}

Result<json::Obj> Inbox::List(const base::Context& ctx, const agents::Ref& filter_value, std::optional<double> now) {
  double at = now ? *now : epoch();
  bool main = false;
  std::optional<int64_t> id = TRY(filter(ctx, filter_value, main));
  // At most one of the two lines below applies, as filter never returns an id together with main;
  // with neither, ref stays unset and covers every agent.
  store::AgentRef ref;
  if (main) ref = store::AgentRef("main");
  if (id) ref = store::AgentRef(*id);

  // Shared by all entries of this listing, so an agent with many entries is read once.
  Lookup look;
  std::vector<Entry> open;
  auto questions = TRY(store()->OwnedQuestions(ctx, ref, "open"));
  for (const auto& oq : questions) open.push_back(TRY(questionEntry(ctx, oq.Q, oq.AgentID, look)));
  auto items = TRY(store()->OpenInbox(ctx, ref, at));
  for (const auto& it : items) open.push_back(TRY(itemEntry(ctx, it, look)));
  std::stable_sort(open.begin(), open.end(), less);

  store::InboxFilter f;
  f.Agent = ref;
  f.Status = {"snoozed"};
  f.Limit = -1;
  auto snoozed_items = TRY(store()->InboxItems(ctx, f));
  // Keeps only items due strictly later than now: with now at 1000, 1000 is dropped and 1001
  // stays. It also guarantees the sort below a snooze time to dereference.
  std::erase_if(snoozed_items, [&](const store::InboxItem& it) { return !(it.SnoozeUntil && *it.SnoozeUntil > at); });
  std::stable_sort(snoozed_items.begin(), snoozed_items.end(), [](const store::InboxItem& a, const store::InboxItem& b) {
    if (*a.SnoozeUntil != *b.SnoozeUntil) return *a.SnoozeUntil < *b.SnoozeUntil;
    return a.ID < b.ID;
  });

  json::List open_list, snoozed_list;
  open_list.reserve(open.size());
  // Moved out only after sorting; from here on the entries in open have no usable view.
  for (auto& e : open) open_list.emplace_back(std::move(e.View));
  for (const auto& it : snoozed_items) snoozed_list.emplace_back(TRY(itemEntry(ctx, it, look)).View);
  // Counted before the lists are moved into out, after which their sizes would no longer be
  // reliable.
  int64_t n_open = static_cast<int64_t>(open_list.size()), n_snoozed = static_cast<int64_t>(snoozed_list.size());
  json::Obj out;
  out.Add("items", std::move(open_list));
  out.Add("snoozed", std::move(snoozed_list));
  out.Add("counts", json::Obj{{"open", n_open}, {"snoozed", n_snoozed}});
  return out;
}

}  // namespace orim::inbox
