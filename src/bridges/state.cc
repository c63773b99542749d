// The saved bridge state: its JSON form, its reader, and the manager's cache.
#include "bridges/state.h"

#include <algorithm>

#include "base/strings.h"
#include "bridges/base.h"

namespace orim::bridges {

namespace {

Error Bad(std::string_view what) { return Error(kErrBadState, fmt::format("bad bridge state: {}", what)); }

// Null reads as 0, so a list [5, null] loads as 5 and 0; any other value that isn't an integer
// fails.
Result<int64_t> IntOf(const json::Value& v) {
  if (v.IsNull()) return int64_t{0};
  if (auto i = v.Int()) return *i;
  return Bad("not an integer");
}

Result<const json::Obj*> ObjOf(const json::Value& v) {
  if (const json::Obj* o = v.IfObj()) return o;
  return Bad("not an object");
}

Result<std::vector<int64_t>> IntList(const json::Value& v) {
  std::vector<int64_t> out;
  if (v.IsNull()) return out;
  const json::List* l = v.IfList();
  if (l == nullptr) return Bad("not a list");
  for (const auto& el : *l) out.push_back(TRY(IntOf(el)));
  return out;
}

Result<std::map<int64_t, int64_t>> IntTable(const json::Value& v) {
  std::map<std::string, int64_t> raw;
  for (const auto& m : *TRY(ObjOf(v))) raw[m.Key] = TRY(IntOf(m.Val));
  return intKeys(raw);
}

Result<std::map<int64_t, std::vector<int64_t>>> ListTable(const json::Value& v) {
  std::map<std::string, std::vector<int64_t>> raw;
  for (const auto& m : *TRY(ObjOf(v))) raw[m.Key] = TRY(IntList(m.Val));
  return intKeys(raw);
}

Result<std::map<int64_t, IMsg>> InboxTable(const json::Value& v) {
  std::map<std::string, IMsg> raw;
  for (const auto& m : *TRY(ObjOf(v))) raw[m.Key] = TRY(IMsg::FromJSON(m.Val));
  return intKeys(raw);
}

// Null gives a default row and unknown keys are ignored, but one member of the wrong type fails
// the row, and with it Groups::FromJSON and the first half of loadState.
Result<GroupRow> RowOf(const json::Value& v) {
  GroupRow r;
  if (v.IsNull()) return r;
  const json::Obj* o = TRY(ObjOf(v));
  for (const auto& m : *o) {
    if (m.Key == "title" || m.Key == "type") {
      if (!m.Val.IsNull() && !m.Val.IsString()) return Bad("group row text");
      (m.Key == "title" ? r.Title : r.Type) = std::string(m.Val.Str());
    } else if (m.Key == "added_by") {
      r.AddedBy = TRY(IntOf(m.Val));
    } else if (m.Key == "last_used") {
      if (m.Val.IsNull()) continue;
      auto d = m.Val.Double();
      if (!m.Val.IsNumber() || !d) return Bad("group row time");
      r.LastUsed = *d;
    }
  }
  return r;
}

// A member to read: absent or null members are skipped.
const json::Value* Member(const json::Obj& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  if (v == nullptr || v->IsNull()) return nullptr;
  return v;
}

}  // namespace

Result<int64_t> parseID(std::string_view key) {
  auto v = base::ParseInt(key, 10);
  if (!v) return Error(kErrBadState, fmt::format("strconv.ParseInt: parsing {}: invalid syntax", base::Quote(key)));
  return *v;
}

json::Value IMsg::ToJSON() const {
  json::Value agent = Agent ? json::Value(*Agent) : json::Value();
  return json::List{Chat, MID, agent, Kind};
}

// Accepts shorter lists and records in n how many places were present, 4 at most: [7, 42] gives
// Chat 7, MID 42 and n 2. Null or an empty list gives a default entry, while a single element is
// an error.
Result<IMsg> IMsg::FromJSON(const json::Value& v) {
  IMsg e;
  if (v.IsNull()) return e;
  const json::List* l = v.IfList();
  if (l == nullptr) return Bad("inbox entry is not a list");
  if (l->empty()) return e;
  if (l->size() == 1) return Error(kErrBadState, "bad bridge state");
  e.Chat = TRY(IntOf((*l)[0]));
  e.MID = TRY(IntOf((*l)[1]));
  e.n = 2;
  if (l->size() > 2) {
    // An Agent or Kind of the wrong type is left unset and still counts in n; only Chat and MID
    // can fail the entry here.
    if (auto a = (*l)[2].Int()) e.Agent = *a;
    e.n = 3;
  }
  if (l->size() > 3) {
    if ((*l)[3].IsString()) e.Kind = std::string((*l)[3].Str());
    e.n = 4;
  }
  return e;
}

json::Obj GroupRow::ToJSON() const {
  json::Obj o{{"title", Title}, {"type", Type}};
  if (AddedBy != 0) o.Add("added_by", AddedBy);
  if (LastUsed != 0) o.Add("last_used", LastUsed);
  return o;
}

// order decides what is written: an id there without a row gets an empty row, and a row whose id
// isn't in order is not saved.
json::Obj Groups::ToJSON() const {
  json::Obj o;
  for (int64_t id : order) {
    auto it = rows.find(id);
    o.Add(std::to_string(id), it == rows.end() ? GroupRow{}.ToJSON() : it->second.ToJSON());
  }
  return o;
}

Result<void> Groups::FromJSON(const json::Value& v) {
  order.clear();
  rows.clear();
  if (v.IsNull()) return Ok();
  const json::Obj* o = TRY(ObjOf(v));
  for (const auto& m : *o) {
    const int64_t id = TRY(parseID(m.Key));
    GroupRow row = TRY(RowOf(m.Val));
    // Two keys that parse to the same id keep the first one's place and the last one's row.
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    rows[id] = std::move(row);
  }
  return Ok();
}

// order runs from oldest to newest and holds the same ids as m, each once. Putting a known id
// again moves it to the end, so {1, 2, 3} becomes {2, 3, 1} after a Put of 1, and 2 is the next to
// go once the size passes kMax.
void AgentMsgs::Put(int64_t msg, int64_t agent) {
  if (m.count(msg) > 0) order.erase(std::find(order.begin(), order.end(), msg));
  order.push_back(msg);
  m[msg] = agent;
  while (order.size() > kMax) {
    m.erase(order.front());
    order.erase(order.begin());
  }
}

// Questions without entries and inbox entries that aren't Posted() are left out. loadState reads
// the same member names, so the two must change together.
json::Obj tgState(const Loaded& t) {
  json::Obj topics;
  for (const auto& [k, v] : strKeys(t.topics)) topics.Add(k, v);
  json::Obj questions;
  for (const auto& [k, v] : strKeys(t.questions)) {
    if (!v.empty()) questions.Add(k, v);
  }
  json::Obj agent_topics;
  for (const auto& [k, v] : strKeys(t.agentTopics)) agent_topics.Add(k, v);
  json::Obj inbox;
  for (const auto& [k, v] : strKeys(t.inbox)) {
    if (v.Posted()) inbox.Add(k, v.ToJSON());
  }
  // Pairs in a list keep the order from oldest to newest, which loadState replays through Put.
  json::List msgs;
  for (int64_t id : t.agentMsgs.order) {
    auto it = t.agentMsgs.m.find(id);
    msgs.push_back(json::List{id, it == t.agentMsgs.m.end() ? 0 : it->second});
  }
  return json::Obj{{"topics", topics},     {"questions", questions}, {"media_hint", t.mediaHint},
                   {"handled", t.handled}, {"agent_topics", agent_topics}, {"inbox", inbox},
                   {"agent_msgs", msgs},   {"groups", t.groups.ToJSON()}};
}

// Text that isn't a JSON object gives a default Loaded without a log line. The members are read in
// two halves that fail apart, so a broken inbox costs the sub-agent tables but not topics or
// groups.
Loaded loadState(const base::LogFunc& log, std::string_view name, std::string_view text) {
  Loaded out;
  auto parsed = json::ParseJSON(text);
  if (!parsed || !parsed->IsObj()) return out;
  const json::Obj& o = *parsed->IfObj();

  auto first = [&]() -> Result<void> {
    if (const auto* v = Member(o, "topics")) out.topics = TRY(IntTable(*v));
    if (const auto* v = Member(o, "questions")) out.questions = TRY(ListTable(*v));
    if (const auto* v = Member(o, "media_hint")) out.mediaHint = json::Truthy(*v);
    if (const auto* v = Member(o, "handled")) out.handled = TRY(IntList(*v));
    if (const auto* v = Member(o, "groups")) TRY(out.groups.FromJSON(*v));
    return Ok();
  };
  if (!first()) {
    base::Logf(log, "bad {} state, starting fresh", name);
    // Members read before the error are already in out, so they have to be emptied here: bad
    // questions leave topics filled.
    out.topics.clear();
    out.questions.clear();
    out.groups = Groups{};
  }

  auto second = [&]() -> Result<void> {
    if (const auto* v = Member(o, "agent_topics")) out.agentTopics = TRY(IntTable(*v));
    if (const auto* v = Member(o, "inbox")) out.inbox = TRY(InboxTable(*v));
    if (const auto* v = Member(o, "agent_msgs")) {
      const json::List* l = v->IfList();
      if (l == nullptr) return Bad("agent_msgs is not a list");
      for (const auto& pair : *l) {
        const json::List* p = pair.IfList();
        if (p == nullptr) return Bad("agent_msgs pair");
        // Missing places read as 0, so [5] maps message 5 to agent 0; Put also trims a saved list
        // longer than kMax to its last entries.
        const int64_t msg = p->size() > 0 ? TRY(IntOf((*p)[0])) : 0;
        const int64_t agent = p->size() > 1 ? TRY(IntOf((*p)[1])) : 0;
        out.agentMsgs.Put(msg, agent);
      }
    }
    return Ok();
  };
  if (!second()) {
    base::Logf(log, "bad sub-agent state in {} bridge state, dropped", name);
    out.agentTopics.clear();
    out.inbox.clear();
    out.agentMsgs = AgentMsgs{};
  }
  return out;
}

// Compares trimmed text without parsing: null with spaces around it becomes {}, while braces with
// a space between them are returned as they are.
std::string emptyState(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "null" || t == "{}" || t == "[]" || t == "\"\"" || t == "false" || t == "0") return "{}";
  return std::string(t);
}

Result<std::vector<std::string>> orderedKeys(std::string_view text) {
  json::Value v = TRY(json::ParseJSON(text));
  std::vector<std::string> keys;
  if (v.IsNull()) return keys;
  const json::Obj* o = v.IfObj();
  if (o == nullptr) return Error(kErrBadState, "bad bridge state");
  for (const auto& m : *o) keys.push_back(m.Key);
  return keys;
}

// ---- the manager's cache ----------------------------------------------------

Result<std::optional<store::BridgeState>> StateCache::read(const base::Context& ctx, const std::string& name) {
  // The Read hook goes before Store. With neither, there is no row and the cache works from memory
  // alone.
  if (Read) return Read(ctx, name);
  if (Store == nullptr) return std::optional<store::BridgeState>();
  return Store->BridgeState(ctx, name);
}

Result<void> StateCache::write(const base::Context& ctx, const std::string& name, const json::Value& v,
                               const std::optional<std::string>& fp) {
  if (Write) return Write(ctx, name, v, fp);
  if (Store == nullptr) return Ok();
  return Store->SetBridgeState(ctx, name, v, fp);
}

// Fills the cache on first use. mu_ is released during the read so that a slow store doesn't hold
// up other names.
std::string StateCache::State(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = states_.find(name); it != states_.end()) return it->second;
  }
  std::string text = "{}";
  auto row = read(base::Context::Background(), name);
  if (!row) {
    base::Logf(Logf, "bridge {}: cannot read its state: {}", name, row.error().What());
  } else if (*row) {
    text = emptyState((*row)->State);
  }
  std::lock_guard lock(mu_);
  // emplace keeps an entry that another thread put in during the read, so a newer SaveState isn't
  // replaced by the older stored text.
  auto [it, fresh] = states_.emplace(name, text);
  return it->second;
}

void StateCache::SaveState(const std::string& name, const json::Value& value) {
  // Held to the end so that saves reach the store in the order they enter the cache. It is taken
  // before mu_, and mu_ is not held across a read or write.
  std::lock_guard outer(state_mu_);
  auto text = json::Marshal(value);
  if (!text) {
    base::Logf(Logf, "bridge {}: state not encodable: {}", name, text.error().What());
    return;
  }
  bool decided = false;
  {
    std::lock_guard lock(mu_);
    states_[name] = *text;
    decided = fp_set_[name];
  }
  // When no fingerprint is settled for this name, the stored one is taken over; otherwise the
  // write below would replace it with none.
  if (!decided) {
    auto row = read(base::Context::Background(), name);
    std::optional<std::string> fp;
    if (row && *row) fp = (*row)->Fingerprint;
    std::lock_guard lock(mu_);
    fps_[name] = fp;
    fp_set_[name] = true;
  }
  std::optional<std::string> fp;
  {
    std::lock_guard lock(mu_);
    fp = fps_[name];
  }
  if (auto w = write(base::Context::Background(), name, value, fp); !w) {
    base::Logf(Logf, "bridge {}: cannot save its state: {}", name, w.error().What());
  }
}

// Loads the state into the cache and ties it to the token; the store is not written until
// commitState or SaveState.
void StateCache::prepareState(const base::Context& ctx, const std::string& name, std::string_view token) {
  const auto fresh = Fingerprint(token);
  auto row = read(ctx, name);
  if (!row) base::Logf(Logf, "bridge {}: cannot read its state: {}", name, row.error().What());
  std::string text = "{}";
  std::optional<std::string> stored;
  const bool have = row && *row;
  if (have) {
    text = emptyState((*row)->State);
    stored = (*row)->Fingerprint;
  }
  // Resets only when both fingerprints exist and differ: stored A with fresh B gives {}, while an
  // empty or missing stored one keeps the state and takes on B.
  if (have && stored && !stored->empty() && fresh && *stored != *fresh) {
    base::Logf(Logf, "bridge {}: bot token changed, state reset", name);
    text = "{}";
  }
  std::lock_guard lock(mu_);
  states_[name] = text;
  fps_[name] = fresh ? fresh : stored;
  fp_set_[name] = true;
}

// Meant to follow prepareState: for an unknown name fps_[name] adds an empty entry, and the row
// would be written without a fingerprint.
void StateCache::commitState(const base::Context& ctx, const std::string& name) {
  std::lock_guard outer(state_mu_);
  const std::string text = State(name);
  std::optional<std::string> fp;
  {
    std::lock_guard lock(mu_);
    fp = fps_[name];
  }
  // Cached text that doesn't parse is written as an empty object.
  json::Value v = json::ParseJSON(text).value_or(json::Value(json::Obj{}));
  if (auto w = write(ctx, name, v, fp); !w) {
    base::Logf(Logf, "bridge {}: cannot save its state: {}", name, w.error().What());
  }
}

}  // namespace orim::bridges
