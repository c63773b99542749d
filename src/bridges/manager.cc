// The bridge manager's slots, settings, status objects, bridge events and
// the guarded way to a live bridge.
#include "bridges/manager.h"

#include <cmath>
#include <exception>

#include "base/strings.h"
#include "core/env.h"
#include "netproxy/netproxy.h"
#include "registry/registry.h"

namespace orim::bridges {

Error UnknownError(std::string_view name) {
  return Error(kErrUnknownBridge, fmt::format("unknown bridge '{}'", name));
}

// The state goes in twice: in the text for a reader, and as a NotConnected detail that
// AsNotConnected can recover without parsing the message.
Error NotConnectedError(std::string_view name, std::string_view state) {
  return Error(kErrNotConnected, fmt::format("{} is not connected ({})", name, state))
      .WithDetail(NotConnected{std::string(name), std::string(state)});
}

const NotConnected* AsNotConnected(const Error& err) { return orim::As<NotConnected>(err); }

Factories DefaultFactories() {
  return {
      {"telegram", [](Manager& m, const std::string& name) -> std::shared_ptr<Bridge> { return NewTelegram(&m, name); }},
      {"bale", [](Manager& m, const std::string& name) -> std::shared_ptr<Bridge> { return NewBale(&m, name); }},
  };
}

namespace {

// An integer setting: integers as they are, other numbers truncated.
std::optional<int64_t> IntSetting(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  if (auto i = v->Int()) return i;
  // Truncation goes towards zero, so 3.9 gives 3 and -3.9 gives -3. The bound sits just under the
  // int64_t limit of about 9.22e18, because casting a double outside that range is undefined; NaN
  // and infinities are refused for the same reason.
  if (auto d = v->Double(); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18) {
    return static_cast<int64_t>(std::trunc(*d));
  }
  return std::nullopt;
}

}  // namespace

Manager::Manager(bridges::Core* core, registry::Registry* reg, store::Store* st, Factories factories,
                 base::Clocks* clocks)
    : Core(core), Reg(reg), Store(st), clocks_(clocks) {
  // An empty set of factories selects the built-in ones; ForCore relies on this by passing
  // Factories{}.
  if (factories.empty()) factories = DefaultFactories();
  for (auto& [name, f] : factories) {
    auto s = std::make_unique<slot>();
    s->name = name;
    s->factory = std::move(f);
    // order_ and slots_ get the same names, which lets the loops over order_ dereference
    // find(name) without a null check. find reads slots_ without taking mu_, so the map must not
    // change while other threads use the manager.
    order_.push_back(name);
    slots_.emplace(name, std::move(s));
  }
  states_.Store = st;
}

Manager::~Manager() {
  Shutdown();
  tasks_.Stop();
  tasks_.Join();
}

// Takes over SafeMode alone; a null config leaves the present value as it is.
Manager& Manager::FromConfig(const config::Config* cfg) {
  if (cfg != nullptr) SafeMode = cfg->SafeMode;
  return *this;
}

Manager::slot* Manager::find(std::string_view name) const {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : it->second.get();
}

bool Manager::Has(std::string_view name) const { return find(name) != nullptr; }

double Manager::now() const { return clocks_->UnixSeconds(); }

std::string Manager::Endpoint(const std::string& name) {
  auto it = Endpoints.find(name);
  return it == Endpoints.end() ? std::string() : it->second;
}

// The pointer is copied under mu_ and shares ownership, so the bridge outlives a later change of
// the slot while the caller holds it. Unlike live, this hands back the connection whatever the
// state is, and null for an unknown name.
std::shared_ptr<Bridge> Manager::Conn(const std::string& name) {
  slot* s = find(name);
  if (s == nullptr) return nullptr;
  std::lock_guard lock(mu_);
  return s->conn;
}

int Manager::Attempts(const std::string& name) {
  slot* s = find(name);
  if (s == nullptr) return 0;
  std::lock_guard lock(mu_);
  return s->attempts;
}

// A setting that is missing or has the wrong type leaves the default of its field, so one bad
// value does not spoil the others.
Config ConfigFrom(const std::string& name, const json::Obj& vals) {
  const std::string prefix = "bridges." + name + ".";
  auto get = [&](std::string_view field) { return vals.Get(prefix + std::string(field)); };
  Config c;
  if (const auto* v = get("enabled"); v != nullptr && v->IsBool()) c.Enabled = v->Bool();
  if (const auto* v = get("token"); v != nullptr && v->IsString()) c.Token = std::string(v->Str());
  if (const auto* v = get("group_reply"); v != nullptr && v->IsString()) c.GroupReply = std::string(v->Str());
  c.OwnerID = IntSetting(get("owner_id"));
  c.ChatID = IntSetting(get("chat_id"));
  if (const auto* v = get("groups"); v != nullptr && v->IsObj()) {
    std::set<int64_t> off;
    for (const auto& m : *v->IfObj()) {
      auto id = base::ParseInt(m.Key);
      // Only an explicit false switches a group off: {"-100": false, "-200": true, "x": false}
      // yields just -100. When nothing is off, GroupsOff keeps its default rather than becoming an
      // empty set.
      if (id && m.Val.IsBool() && !m.Val.Bool()) off.insert(*id);
    }
    if (!off.empty()) c.GroupsOff = std::move(off);
  }
  return c;
}

Result<Config> Manager::ReadConfig(const base::Context& ctx, const std::string& name) {
  if (Reg == nullptr) return Config{};
  const std::string prefix = "bridges." + name + ".";
  std::vector<std::string> keys;
  // Asks only for keys the registry describes under this bridge's prefix. With none, the bridge
  // settings stay at their defaults, but the proxy settings are still loaded below.
  for (const auto& m : Reg->Describe()) {
    if (m.Key.starts_with(prefix)) keys.push_back(m.Key);
  }
  Config c;
  if (!keys.empty()) c = ConfigFrom(name, TRY(Reg->Values(ctx, keys)));
  registry::ProxyReader reader(Reg);
  c.Net = TRY(netproxy::Load(ctx, &reader));
  return c;
}

// For callers that cannot pass an error on: a failed read is logged and gives an empty Config,
// which looks the same as a bridge with nothing set.
Config Manager::config(const std::string& name) {
  auto c = ReadConfig(base::Context::Background(), name);
  if (!c) {
    base::Logf(Logf, "bridge {}: cannot read its config: {}", name, c.error().What());
    return Config{};
  }
  return *c;
}

// Call without holding mu_: the state changes under the lock taken here, and publish comes after
// its release because statusOf takes mu_ again.
void Manager::set(slot& s, const std::string& state, const std::string& msg) {
  std::string text = msg;
  if (!text.empty()) {
    // An error text may quote the bot token, and the text ends up in status objects and events.
    // With token abc, "bad abc" is stored as "bad [redacted]".
    const std::string token = config(s.name).Token;
    if (!token.empty()) base::ReplaceAll(text, token, "[redacted]");
  }
  {
    std::lock_guard lock(mu_);
    s.state = state;
    // An empty message clears the previous error, whereas the time of the last ok stays through
    // later failures.
    s.err = text.empty() ? std::nullopt : std::optional<std::string>(text);
    if (state == "ok") s.lastOK = now();
    if (state == "disabled") s.polls.clear();
    // Both the state and the polls decide who is in the health list, so it is rebuilt under the
    // same lock as the change.
    relist();
  }
  publish(s);
}

void Manager::publish(slot& s, json::Obj extra) {
  if (Store == nullptr) return;
  json::Obj ev{{"type", "bridge"}, {"name", s.name}, {"bridge", statusOf(base::Context::Background(), s)}};
  for (auto& m : extra) ev.Add(m.Key, std::move(m.Val));
  // A failed publish is logged and dropped; the state change it reports stands.
  if (auto r = Store->Bus.Publish(ev); !r) {
    base::Logf(Logf, "bridge {}: event dropped: {}", s.name, r.error().What());
  }
}

// Settings are read before mu_ is taken and the bridge is asked for its own status after it is
// released. The lock covers only the copying of the slot and pairing fields, so these agree with
// each other.
json::Obj Manager::statusOf(const base::Context& ctx, slot& s) {
  auto cfg = ReadConfig(ctx, s.name);
  if (!cfg) {
    base::Logf(Logf, "bridge {}: cannot read its config: {}", s.name, cfg.error().What());
    cfg = Config{};
  }
  std::string state;
  std::optional<std::string> err, username;
  std::optional<double> lastOK;
  std::shared_ptr<Bridge> conn;
  json::Value pairing;
  {
    std::lock_guard lock(mu_);
    state = s.state;
    err = s.err;
    lastOK = s.lastOK;
    username = s.username;
    conn = s.conn;
    auto it = pairs_.find(s.name);
    // An expired pairing is left in place and merely not shown, so the field is null from the
    // moment of expiry.
    if (it != pairs_.end() && now() < it->second.expires) {
      json::List cands;
      for (const auto& c : it->second.candidates) {
        cands.emplace_back(json::Obj{{"id", c.ID}, {"name", c.Name}, {"username", c.Username}});
      }
      pairing = json::Obj{{"expires", it->second.expires}, {"candidates", std::move(cands)}};
    }
  }
  json::Obj out{
      {"name", s.name},
      {"enabled", cfg->Enabled},
      {"state", state},
      {"error", err ? json::Value(*err) : json::Value(nullptr)},
      {"last_ok", lastOK ? json::Value(*lastOK) : json::Value(nullptr)},
      {"username", username ? json::Value(*username) : json::Value(nullptr)},
      {"owner_id", cfg->OwnerID ? json::Value(*cfg->OwnerID) : json::Value(nullptr)},
      {"pairing", std::move(pairing)},
      // Whether a bot token is saved: an enabled bridge without one cannot
      // start, and the owner is asked for it.
      {"token_set", !cfg->Token.empty()},
  };
  if (conn && state == "ok") {
    try {
      for (auto& m : conn->Status()) {
        // The bridge may add fields but not replace those set above, such as name or state. If its
        // Status throws, the common fields are still returned.
        if (!out.Has(m.Key)) out.Add(m.Key, std::move(m.Val));
      }
    } catch (const std::exception& e) {
      base::Logf(Logf, "bridge {}: status failed: {}", s.name, e.what());
    } catch (...) {
      base::Logf(Logf, "bridge {}: status failed: {}", s.name, "unknown exception");
    }
  }
  return out;
}

Result<json::Obj> Manager::StatusOf(const base::Context& ctx, const std::string& name) {
  slot* s = find(name);
  if (s == nullptr) return UnknownError(name);
  return statusOf(ctx, *s);
}

json::List Manager::List(const base::Context& ctx) {
  json::List out;
  for (const auto& name : order_) out.emplace_back(statusOf(ctx, *find(name)));
  return out;
}

std::vector<Polled> Manager::Polling() {
  std::lock_guard lock(mu_);
  return polling();
}

// The caller holds mu_, as Polling and relist do, since slot states and polls are read here.
std::vector<Polled> Manager::polling() {
  std::vector<Polled> out;
  for (const auto& name : order_) {
    const slot& s = *find(name);
    if (s.polls.empty() || s.state == "disabled" || s.state == "auth_failed") continue;
    out.push_back(Polled{s.name, s.polls, {}});
  }
  return out;
}

void Manager::relist() {
  json::List list;
  for (const auto& p : polling()) list.emplace_back(p.ToJSON());
  json::Value v(std::move(list));
  // An equal list keeps the old object. A changed one gets a new object instead of an edit in
  // place, because HealthList hands out the pointer and readers use it after mu_ is released.
  if (*health_ == v) return;
  health_ = std::make_shared<const json::Value>(std::move(v));
}

std::shared_ptr<const json::Value> Manager::HealthList() {
  std::lock_guard lock(mu_);
  return health_;
}

void Manager::Changed(const std::string& name) {
  if (slot* s = find(name)) publish(*s);
}

// The state is checked only at this moment; the returned pointer keeps the bridge object alive but
// does not promise that it stays connected.
Result<std::shared_ptr<Bridge>> Manager::live(const std::string& name) {
  slot* s = find(name);
  if (s == nullptr) return UnknownError(name);
  std::lock_guard lock(mu_);
  if (s->conn && s->state == "ok") return s->conn;
  return NotConnectedError(name, s->state);
}

namespace {

// If ctx itself reports no error, the wait that ended early is still returned as canceled.
Error Ended(const base::Context& ctx) {
  auto e = ctx.Err();
  return e ? Error(kErrCanceled, "context canceled") : e.error();
}

// Runs fn as tracked work of the bridge and waits for it or for ctx.
template <class T>
Result<T> Tracked(const base::Context& ctx, Bridge& inst, std::function<Result<T>(const base::Context&)> fn) {
  // The result slot is shared with the work because a wait cut short by ctx returns while fn may
  // still be running and about to write to it.
  auto out = std::make_shared<std::optional<Result<T>>>();
  auto done = inst.base().Track([fn = std::move(fn), out](const base::Context& c) { *out = fn(c); });
  if (!done->Wait(ctx)) return Ended(ctx);
  // The work counts as done but fn never stored a result, so there is nothing to dereference.
  if (!out->has_value()) return Errorf("bridge work did not finish");
  return **out;
}

}  // namespace

Result<json::Obj> Manager::Test(const base::Context& ctx, const std::string& name, const std::string& text) {
  auto inst = TRY(live(name));
  const std::string t = text.empty() ? std::string("Test message from Orim AI.") : text;
  Bridge* b = inst.get();
  return Tracked<json::Obj>(ctx, *inst, [b, t](const base::Context& c) { return b->Test(c, t); });
}

Result<bool> Manager::SendTo(const base::Context& ctx, const std::string& name, int64_t chat, const std::string& text,
                             const std::vector<FileRef>& files) {
  auto inst = TRY(live(name));
  auto* g = dynamic_cast<GroupBridge*>(inst.get());
  if (g == nullptr) {
    std::lock_guard lock(mu_);
    return NotConnectedError(name, find(name)->state);
  }
  // Text and files are captured by value, as the work can outlast this call when ctx ends first.
  auto r = Tracked<bool>(ctx, *inst, [g, chat, text, files](const base::Context& c) -> Result<bool> {
    return g->SendTo(c, chat, text, files);
  });
  if (!r) return Fail(r.error());
  return *r;
}

Result<bool> Manager::LeaveGroup(const base::Context& ctx, const std::string& name, int64_t chat) {
  auto inst = TRY(live(name));
  auto* l = dynamic_cast<GroupBridge*>(inst.get());
  if (l == nullptr) {
    std::lock_guard lock(mu_);
    return NotConnectedError(name, find(name)->state);
  }
  auto left = TRY(Tracked<bool>(ctx, *inst, [l, chat](const base::Context& c) -> Result<bool> {
    return l->LeaveGroup(c, chat);
  }));
  // Only a real departure is announced. Telegram, for one, answers false for an id of zero or
  // above, for its own forum chat and for a failed leaveChat call.
  if (left) publish(*find(name));
  return left;
}

std::vector<json::Obj> Manager::Groups() {
  std::vector<json::Obj> out;
  for (const auto& name : order_) {
    std::shared_ptr<Bridge> conn;
    {
      // The lock is held per bridge and only to copy the connection, so ListGroups runs without
      // mu_.
      std::lock_guard lock(mu_);
      const slot& s = *find(name);
      if (s.state != "ok") continue;
      conn = s.conn;
    }
    // A null connection casts to null as well, so it is skipped together with bridges that have no
    // group support.
    auto* g = dynamic_cast<GroupBridge*>(conn.get());
    if (g == nullptr) continue;
    for (const auto& grp : g->ListGroups()) {
      out.push_back(json::Obj{{"bridge", name}, {"id", grp.ID}, {"title", grp.Title}, {"type", grp.Type}});
    }
  }
  return out;
}

std::unique_ptr<Manager> ForCore(const CoreServices& c, agents::Service* agents, inbox::Inbox* box, CoreOptions o) {
  auto adapter = std::make_unique<CoreAdapter>();
  adapter->C = c;
  adapter->Agents = agents;
  adapter->Inbox = box;
  const core::Env* env = c.Env;
  auto m = std::make_unique<Manager>(adapter.get(), env != nullptr ? env->Reg() : nullptr,
                                     env != nullptr ? env->Store() : nullptr, Factories{}, o.Clocks);
  // The manager was built with the adapter's raw pointer and now takes ownership. Moving the
  // unique_ptr does not move the object, so that pointer stays valid.
  m->adapter = std::move(adapter);
  m->Endpoints = std::move(o.Endpoints);
  m->Elsewhere = std::move(o.Elsewhere);
  if (env != nullptr) m->FromConfig(&env->Cfg());
  return m;
}

}  // namespace orim::bridges
