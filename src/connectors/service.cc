// The connector service: views, list changes, events, tests and hooks.
#include "connectors/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/py.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/wait.h"
#include "core/status.h"
#include "netproxy/netproxy.h"
#include "registry/entry.h"
#include "runner/runner.h"

namespace orim::connectors {

Error NotFoundError(const std::string& name) {
  // The name is also attached as the error's detail, so a caller can read it without parsing the
  // message.
  return Error(kErrNotFound, "unknown connector " + name).WithDetail(name);
}

namespace {

// writeServers reads these settings before and after storing a new list and hands both readings to
// ApplySettings.
const std::vector<std::string> kSchedulerKeys = {"max_tasks", "night", "killed"};

// Shorter names first, names of equal length bytewise.
bool nameLess(const std::string& a, const std::string& b) {
  // Size decides first, so "zeta" (4) comes before "alpha" (5); only equal sizes reach the byte
  // comparison.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool sameButEnabled(const json::Value& a, const json::Value& b) {
  // Anything that is not an object counts as different, even two equal non-objects.
  if (!a.IsObj() || !b.IsObj()) return false;
  return a.IfObj()->Without("enabled") == b.IfObj()->Without("enabled");
}

std::string nameError(const std::string& name, const json::Obj& masked) {
  // The checks run in order and the first one that fails gives the message; an empty string means
  // the name can be used. Names are compared with the list passed in, so a rename must skip this
  // check when the name stays the same.
  if (!ValidName(name)) return "1-64 letters, digits, - or _";
  if (name == "agent") return "reserved for the built-in server";
  if (masked.Has(name)) return "a connector named " + base::PyRepr(name) + " already exists";
  return "";
}

// A custom server entry: a deep copy of an object without "template".
std::optional<json::Obj> rawServer(const json::Value& server, FieldErrors& errs) {
  // Problems are recorded in errs and nullopt is returned, so the caller can gather the errors of
  // other fields before it answers.
  const json::Obj* o = server.IfObj();
  if (!o) {
    errs.Set("server", "must be an object");
    return std::nullopt;
  }
  if (o->Has("template")) {
    errs.Set("server", "template: set by the catalog, not on a custom connector");
    return std::nullopt;
  }
  auto copy = registry::Normalize(server);
  // If normalizing fails or gives something else, the object is used as it was sent and its
  // judgement is left to the validation in writeServers.
  if (!copy || !copy->IsObj()) return *o;
  return *copy->IfObj();
}

bool isDir(const std::string& p) {
  // stat follows symbolic links, so a link to a folder counts as a folder; a path that cannot be
  // read counts as none.
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool switchedOff(const json::Value& entry) {
  // Only a literal false switches a connector off. A missing "enabled", a null or the string
  // "false" all leave it on.
  const json::Value& e = entry.Val("enabled");
  return e.IsBool() && !e.Bool();
}

// Whether the change switches on a connector that runs a local command: it
// starts a program on this machine, so it needs the owner's recent sign-in.
bool switchesOnLocal(const json::Value& before, const json::Value& after) {
  // Entries are matched by name. Remote entries and those that are still off are passed over, and
  // one local entry going from "enabled": false to on is enough for true.
  const json::Obj* a = after.IfObj();
  if (!a) return false;
  for (const auto& m : *a) {
    if (!m.Val.IsObj() || TransportOf(*m.Val.IfObj()) != "stdio" || switchedOff(m.Val)) continue;
    const json::Value& old = before.Val(m.Key);
    if (old.IsObj() && switchedOff(old)) return true;
  }
  return false;
}

}  // namespace

void Service::logf(std::string_view line) const {
  if (Logf) {
    Logf(line);
  } else {
    base::StderrLine(line);
  }
}

Result<std::optional<json::Obj>> Service::servers(const base::Context& ctx) {
  json::Value v = TRY(Reg->Value(ctx, "mcp.servers"));
  // A setting that is unset or not an object gives nullopt, not an error; the callers here turn
  // that into an empty list. The values are the plain ones, so they must not go into an answer
  // unmasked.
  if (!v.IsObj()) return std::optional<json::Obj>();
  return std::optional<json::Obj>(*v.IfObj());
}

Result<json::Obj> Service::publicServers(const base::Context& ctx) {
  // The masked counterpart of servers: a secret shows as an object instead of its string. Add,
  // Update and Remove edit this form and write the whole list back.
  json::Value v = TRY(Reg->Public(ctx, "mcp.servers"));
  json::Value n = TRY(registry::Normalize(v));
  if (!n.IsObj()) return json::Obj{};
  return *n.IfObj();
}

Result<std::map<std::string, json::Obj>> Service::states(const base::Context& ctx) {
  auto rows = TRY(Store->ConnectorStates(ctx));
  std::map<std::string, json::Obj> out;
  for (const auto& r : rows) {
    auto v = json::ParseJSON(r.State);
    // A row that does not parse to an object is skipped, so its connector shows as "untested" and
    // the other rows still load.
    if (v && v->IsObj()) out[r.Name] = *v->IfObj();
  }
  return out;
}

Result<json::Obj> Service::view(const base::Context& ctx, const std::string& name, const json::Obj& plain,
                                const std::map<std::string, json::Obj>& st, const json::Obj* masked) {
  // Two forms of one entry are combined: plain supplies the facts, and masked, which may be null,
  // supplies what may be shown of secrets and of a custom server.
  json::Obj v;
  v.Add("name", name);
  v.Add("enabled", !switchedOff(json::Value(plain)));
  v.Add("template", plain.Val("template"));
  v.Add("auth", plain.Val("auth"));
  v.Add("transport", TransportOf(plain));
  // One value in env or headers that is not a string, such as a null, is enough to ask the user to
  // enter the values again.
  bool reentry = false;
  for (const char* box : {"env", "headers"}) {
    if (const json::Obj* o = plain.Val(box).IfObj()) {
      for (const auto& m : *o) reentry = reentry || !m.Val.IsString();
    }
  }
  v.Add("needs_reentry", reentry);
  auto it = st.find(name);
  // A copy is changed from here on, so the sign-in adjustments below affect only the view and
  // never the stored state.
  json::Obj state = it != st.end() ? it->second : json::Obj{{"status", "untested"}};
  if (plain.Val("auth").Str() == "oauth" && plain.Val("auth").IsString()) {
    SigninStatus s = TRY(OAuth->Status(ctx, name));
    state.Set("oauth", s.ToJSON());
    const std::string cur(state.Val("status").Str());
    // Without a sign-in, "ok" or "untested" would mislead, so they give way to "needs_signin". Any
    // other status is kept, because it says more about what went wrong.
    if (!s.SignedIn && (cur == "untested" || cur == "ok")) state.Set("status", "needs_signin");
  }
  v.Add("state", state);
  const Template* t = nullptr;
  // An id the catalog does not know leaves t null, and the connector is then shown like a custom
  // one, with its masked server.
  if (const json::Value* id = plain.Val("template").Get("id"); id && id->IsString()) t = FindTemplate(id->Str());
  if (t) {
    v.Add("values", ValuesOf(*t, plain).Values);
    json::Obj secrets;
    for (const auto& f : t->Fields) {
      if (!f.Secret) continue;
      // Secret fields are reported only as set or not set. The flag comes from the masked leaf,
      // for instance {"set": true}; without a masked entry each of them reads false.
      bool set = false;
      if (masked) {
        const json::Value& leaf = masked->Val(f.Target.Type == "env" ? "env" : "headers").Val(f.Target.Name);
        set = leaf.IsObj() && json::Truthy(leaf.Val("set"));
      }
      secrets.Add(f.Key, set);
    }
    v.Add("secrets", secrets);
  } else if (masked) {
    v.Add("server", *masked);
  }
  return v;
}

Result<json::List> Service::List(const base::Context& ctx) {
  auto plain = TRY(servers(ctx)).value_or(json::Obj{});
  json::Obj masked = TRY(publicServers(ctx));
  auto st = TRY(states(ctx));
  std::vector<std::string> names;
  for (const auto& m : plain) {
    // Entries that are not objects are left out here, which is what makes the unchecked IfObj()
    // dereference below valid.
    if (m.Val.IsObj()) names.push_back(m.Key);
  }
  std::sort(names.begin(), names.end(), nameLess);
  json::List out;
  for (const auto& n : names) {
    const json::Value& me = masked.Val(n);
    out.push_back(TRY(view(ctx, n, *plain.Get(n)->IfObj(), st, me.IsObj() ? me.IfObj() : nullptr)));
  }
  return out;
}

Result<std::optional<json::Obj>> Service::Connector(const base::Context& ctx, const std::string& name) {
  auto plain = TRY(servers(ctx)).value_or(json::Obj{});
  const json::Value* e = plain.Get(name);
  // An unknown name and an entry that is not an object both give nullopt, so callers can tell "no
  // such connector" from a failed read.
  if (!e || !e->IsObj()) return std::optional<json::Obj>();
  json::Obj masked = TRY(publicServers(ctx));
  auto st = TRY(states(ctx));
  const json::Value& me = masked.Val(name);
  return std::optional<json::Obj>(TRY(view(ctx, name, *e->IfObj(), st, me.IsObj() ? me.IfObj() : nullptr)));
}

Result<void> Service::writeServers(const base::Context& ctx, const json::Obj& value, const Guard& guard) {
  // The order matters: validate, ask the guard, take the scheduler settings, store, apply. Any
  // failure up to and including the store returns an error; later ones are only logged. Callers
  // hold write_mu_ and pass the complete list, since it replaces the old one.
  json::Obj change{{"mcp.servers", value}};
  auto msgs = TRY(Reg->Validate(ctx, change));
  if (auto it = msgs.find("mcp.servers"); it != msgs.end()) return FieldErrors::One("server", it->second).Err();
  if (guard) {
    json::Obj cur = TRY(Reg->Get(ctx, {"mcp.servers"}));
    // The new list is normalized before it is compared with the current one.
    json::Value next = TRY(registry::Normalize(json::Value(value)));
    const json::Value& before = cur.Val("mcp.servers");
    // The guard is called for every change and is told whether this one needs a recent sign-in. An
    // error from it ends the write before anything is stored.
    TRY(guard(registry::NeedsReauth("mcp.servers", before, next) || switchesOnLocal(before, next)));
  }
  // This has to be read before the update, or ApplySettings would have no earlier values to
  // compare with.
  json::Obj before = TRY(Reg->Values(ctx, kSchedulerKeys));
  auto ev = Reg->Update(ctx, change);
  if (!ev) {
    // A refusal by the registry is reported on the "server" field, like a validation message;
    // other errors pass through unchanged.
    if (const auto* se = As<registry::Error>(ev.error())) return FieldErrors::One("server", se->Msg).Err();
    return ev.error();
  }
  // The list is stored: what follows cannot undo it, so a failure is
  // logged and the change reported as made (a retry would add it twice).
  if (ApplySettings) {
    auto after = Reg->Values(ctx, kSchedulerKeys);
    // A failed second reading takes the same path as a failed apply: one log line, and the change
    // still counts as made.
    auto applied = after ? ApplySettings(ctx, before, *after) : Result<void>(after.error());
    if (!applied) logf(fmt::format("connectors: applying settings: {}", applied.error().What()));
  }
  return Ok();
}

json::Obj Service::result(const base::Context& ctx, const std::string& name, const json::Obj& fallback) {
  // The list is read again so that the answer shows the entry as stored. The change is already
  // made by now, so a failed read yields the fallback and not an error.
  auto masked = publicServers(ctx);
  json::Value server = fallback;
  if (masked && masked->Val(name).IsObj()) server = masked->Val(name);
  return json::Obj{{"name", name}, {"server", server}};
}

Result<json::Obj> Service::Add(const base::Context& ctx, const AddRequest& req, const Guard& guard) {
  // The lock covers the whole read, change and write of the list. Without it two additions could
  // start from the same list, and the later write would drop the first connector.
  std::lock_guard<std::mutex> g(write_mu_);
  json::Obj masked = TRY(publicServers(ctx));
  // A server sent as JSON null counts as not sent, so null together with a template id is
  // accepted.
  const bool hasServer = req.HasServer && !req.Server.IsNull();
  if (req.Template && hasServer) {
    return FieldErrors::One("template", "send a template id or a custom server, not both").Err();
  }
  if (!req.Template && !hasServer) return FieldErrors::One("template", "send a template id or a custom server").Err();
  FieldErrors errs;
  json::Obj entry;
  std::optional<std::string> name = req.Name;
  if (req.Template) {
    entry = TRY(Build(*req.Template, req.Values.value_or(json::Obj{}), nullptr));
    // A generated name avoids those already in the list, and still passes through nameError below
    // like one that was typed in.
    if (!name) name = UniqueName(*req.Template, [&](const std::string& n) { return masked.Has(n); });
  } else {
    if (auto raw = rawServer(req.Server, errs)) entry = *raw;
    // Errors are collected, not returned one by one, so a bad server and a missing name are
    // reported together.
    if (!name) errs.Set("name", "required");
  }
  if (name) {
    if (std::string msg = nameError(*name, masked); !msg.empty()) errs.Set("name", msg);
  }
  if (!errs.Empty()) return errs.Err();
  masked.Set(*name, entry);
  TRY(writeServers(ctx, masked, guard));
  // The connector is stored at this point, so an event that cannot be sent is logged and the call
  // still succeeds.
  if (auto p = publishConnector(ctx, *name, {}); !p) logf(fmt::format("connector event: {}", p.error().What()));
  return result(ctx, *name, entry);
}

Result<json::Obj> Service::Update(const base::Context& ctx, const std::string& name, const EditRequest& req,
                                  const Guard& guard) {
  std::lock_guard<std::mutex> g(write_mu_);
  json::Obj masked = TRY(publicServers(ctx));
  const json::Value* cur = masked.Get(name);
  if (!cur || !cur->IsObj()) return NotFoundError(name);
  // A copy is needed, because a rename removes the old entry from masked while current may still
  // be in use.
  const json::Obj current = *cur->IfObj();
  std::string tmplID;
  // The template id decides how the entry may be edited: with one, only by values; without one,
  // only by server.
  if (const json::Value* id = current.Val("template").Get("id"); id && id->IsString()) tmplID = id->Str();
  const bool hasServer = !req.Server.IsNull();
  if (req.Values && hasServer) return FieldErrors::One("server", "send values or server, not both").Err();
  FieldErrors errs;
  json::Obj entry;
  if (req.Values) {
    if (tmplID.empty()) {
      errs.Set("values", "a custom connector is edited with server");
    } else {
      entry = TRY(Build(tmplID, *req.Values, &current));
      // Build makes a new entry, so the switch is carried over from the current one; if it was
      // never set, the connector is on.
      entry.Set("enabled", current.Has("enabled") ? current.Val("enabled") : json::Value(true));
    }
  } else if (hasServer) {
    if (!tmplID.empty()) {
      errs.Set("server", "built from a template: edit its values");
    } else {
      entry = rawServer(req.Server, errs).value_or(json::Obj{});
      // A server sent without "enabled" keeps the current setting. Editing the command of a
      // connector that is off therefore does not turn it on.
      if (!entry.Has("enabled") && current.Val("enabled").IsBool()) entry.Set("enabled", current.Val("enabled"));
    }
  } else {
    // With neither values nor server, the request only renames or switches the connector, and the
    // rest of its entry stays.
    entry = current;
  }
  // Set last, so an explicit switch in the request wins over the one carried over or sent inside
  // the server.
  if (req.Enabled) entry.Set("enabled", *req.Enabled);
  std::string target = name;
  // Sending the present name as the new one is no rename; nameError would otherwise report it as
  // already taken.
  if (req.NewName && *req.NewName != name) {
    if (std::string msg = nameError(*req.NewName, masked); !msg.empty()) errs.Set("new_name", msg);
    target = *req.NewName;
  }
  if (!errs.Empty()) return errs.Err();
  if (target != name) {
    // The secrets travel to the new name as plain values.
    auto plain = TRY(servers(ctx)).value_or(json::Obj{});
    const json::Value& old = plain.Val(name);
    for (const char* box : {"env", "headers"}) {
      json::Value* b = entry.Get(box);
      if (!b || !b->IsObj()) continue;
      for (auto& m : *b->IfObj()) {
        // A null or an object stands for a secret that was not typed again and is replaced by the
        // old entry's value under the same key. A string is a new value and stays.
        if (m.Val.IsNull() || m.Val.IsObj()) m.Val = old.Val(box).Val(m.Key);
      }
    }
    masked.Remove(name);
  }
  masked.Set(target, entry);
  TRY(writeServers(ctx, masked, guard));
  // Listeners first hear that the old name is gone and then get the connector under its new one,
  // so it is not left showing twice.
  if (target != name) publishRemoved(name);
  if (auto p = publishConnector(ctx, target, {}); !p) logf(fmt::format("connector event: {}", p.error().What()));
  return result(ctx, target, entry);
}

Result<json::Obj> Service::Remove(const base::Context& ctx, const std::string& name, const Guard& guard) {
  std::lock_guard<std::mutex> g(write_mu_);
  json::Obj masked = TRY(publicServers(ctx));
  // Only the presence of the name is checked, so an entry that is not an object, which List leaves
  // out, can still be removed.
  if (!masked.Has(name)) return NotFoundError(name);
  masked.Remove(name);
  TRY(writeServers(ctx, masked, guard));
  publishRemoved(name);
  return json::Obj{{"ok", true}, {"name", name}};
}

Result<std::string> Service::AddConnector(const base::Context& ctx, const std::string& name,
                                          const json::Value& server) {
  json::Value s = TRY(registry::Normalize(server));
  // The connector is stored switched off whatever the caller sent. A value that is not an object
  // is left alone here and refused by rawServer in Add.
  if (json::Obj* o = s.IfObj()) o->Set("enabled", false);
  AddRequest req;
  req.Name = name;
  req.Server = s;
  req.HasServer = true;
  // An empty guard is passed, so writeServers skips the sign-in question for this path.
  auto r = Add(ctx, req, {});
  if (!r) {
    // Errors by field are flattened into one text, as this caller gets a plain error and has no
    // form to show them in.
    if (const auto* f = As<FieldErrors>(r.error())) return Error(kErrValue, f->Text());
    return r.error();
  }
  return std::string(r->Val("name").Str());
}

Result<void> Service::publishConnector(const base::Context& ctx, const std::string& name, const json::Obj& extra) {
  auto v = TRY(Connector(ctx, name));
  // A connector that no longer exists is published as null. An error comes back only when the view
  // cannot be read; trouble on the bus is logged in publish.
  json::Obj ev{{"type", "connector"}, {"name", name}, {"connector", v ? json::Value(*v) : json::Value()}};
  for (const auto& m : extra) ev.Add(m.Key, m.Val);
  publish(ev);
  return Ok();
}

void Service::publishRemoved(const std::string& name) {
  publish(json::Obj{{"type", "connector"}, {"name", name}, {"connector", nullptr}, {"removed", true}});
}

void Service::publish(const json::Obj& event) {
  if (auto r = Store->Bus.Publish(json::Value(event)); !r) logf(fmt::format("connector event: {}", r.error().What()));
}

// ---- tests

Result<json::Obj> Service::Test(const base::Context& ctx, const std::string& name, const Guard& guard) {
  auto plain = TRY(servers(ctx)).value_or(json::Obj{});
  const json::Value* e = plain.Get(name);
  if (!e || !e->IsObj()) return NotFoundError(name);
  // A switched-off local command has not been allowed to run yet.
  if (guard && switchedOff(*e) && TransportOf(*e->IfObj()) == "stdio") TRY(guard(true));
  std::shared_ptr<ProbeCall> call;
  bool started = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // There is one slot per name while a test runs. A second caller finds it filled and waits for
    // the same ProbeCall, so the server is not started twice.
    auto& slot = probes_[name];
    if (!slot) {
      started = true;
      slot = std::make_shared<ProbeCall>();
      auto test = [self = this, call = slot, name](const base::Context& group) {
        // The result starts as an error, so waiters get an answer even if the guarded body ends
        // before it assigns one.
        Result<json::Obj> r = Error("connector test: the test failed");
        base::Guarded("connector test", self->Logf, [&] {
          // The test runs on when its caller goes away, under a deadline of
          // its own so that a hung server frees the slot; it ends with the
          // service.
          auto [tctx, cancel] = group.WithTimeout(self->TestDeadline);
          r = self->testOnce(tctx, name);
        });
        {
          std::lock_guard<std::mutex> g(self->mu_);
          auto it = self->probes_.find(name);
          // dropProbe may have emptied the slot and a newer test may have filled it since.
          // Comparing the pointers keeps this test from erasing the newer one's slot.
          if (it != self->probes_.end() && it->second == call) self->probes_.erase(it);
        }
        std::lock_guard<std::mutex> g(call->mu);
        // The result is written before done is set, both under call->mu, so a waiter that sees
        // done also sees the result.
        call->result = std::move(r);
        call->done = true;
        call->cv.notify_all();
      };
      // A service that is going runs the test under its ended context.
      if (!tasks_.Go("connector test", test)) test(tasks_.Ctx());
    }
    // This shared pointer keeps the call alive for the waiter after its slot is erased from the
    // map.
    call = slot;
  }
  if (OnTestWait) OnTestWait(name, started);
  std::unique_lock<std::mutex> lk(call->mu);
  // Waiting ends early when the caller's context does. That caller gets its context's error, while
  // the test and the other waiters carry on.
  if (!base::Wait(call->cv, lk, ctx, [&] { return call->done; })) {
    TRY(ctx.Err());
    return Error("connector test: wait ended");
  }
  // The result is copied, because several waiters may return the same one.
  return *call->result;
}

Result<json::Obj> Service::testOnce(const base::Context& ctx, const std::string& name) {
  auto plain = TRY(servers(ctx)).value_or(json::Obj{});
  const json::Value* e = plain.Get(name);
  if (!e || !e->IsObj()) return NotFoundError(name);
  // This copy is what gets tested, and it is compared below with the list as it stands after the
  // probe.
  const json::Obj entry = *e->IfObj();
  ProbeOptions opts;
  // Without a usable home folder Cwd stays empty, which means the working folder of this process.
  if (isDir(Cfg.HomeDir)) opts.Cwd = Cfg.HomeDir;
  if (Runner) opts.Env = TRY(Runner->ClaudeEnv(ctx));
  registry::ProxyReader reader(Reg);
  netproxy::Settings proxy = TRY(netproxy::Load(ctx, &reader));
  opts.ProxyEnv = proxy.Env();
  // The token fetch may outlive the probe, so the callback holds a weak pointer: it neither keeps
  // the service alive nor touches one that is gone, and then answers with an empty token.
  std::weak_ptr<Service> weak = weak_from_this();
  opts.Bearer = [weak](const base::Context& c, const std::string& n) -> Result<std::string> {
    auto self = weak.lock();
    if (!self) return std::string();
    return self->ProbeBearer(c, n);
  };
  opts.HTTP = ProbeHTTP(ctx);
  opts.Fetches = &tasks_;
  opts.Clocks = Clocks;
  // The Probe member, when set, takes the place of the standard probe.
  json::Obj state = Probe ? Probe(ctx, name, entry, opts) : connectors::Probe(ctx, name, entry, opts);
  auto again = TRY(servers(ctx)).value_or(json::Obj{});
  const json::Value* now = again.Get(name);
  if (now && now->IsObj()) {
    // The state is stored only if the same definition is still in the list. If the address changed
    // during the test, the outcome belongs to the old one and is dropped; merely switching the
    // connector on or off does not discard it.
    if (sameButEnabled(*now, json::Value(entry))) {
      TRY(Store->SetConnectorState(ctx, name, json::Value(state)));
      TRY(publishConnector(ctx, name, {}));
    }
    auto v = TRY(Connector(ctx, name));
    if (!v) return NotFoundError(name);
    return *v;
  }
  // Removed meanwhile: the probe's outcome, stored nowhere.
  return view(ctx, name, entry, {{name, state}}, nullptr);
}

Result<std::string> Service::ProbeBearer(const base::Context& ctx, const std::string& name) {
  return OAuth->AccessToken(ctx, name, false, true);
}

outbound::Client Service::ProbeHTTP(const base::Context& ctx) {
  registry::ProxyReader reader(Reg);
  outbound::Options o;
  // The settings are read afresh for each client, so a changed proxy applies from the next test
  // on.
  if (auto p = netproxy::Load(ctx, &reader)) {
    o.Proxy = p->Proxy;
    o.NoProxy = p->NoProxy;
  } else {
    // Unknown proxy settings must not mean going out without the proxy: a
    // scheme the proxy selector refuses fails every outside request.
    o.Proxy = "unreadable://settings";
  }
  return outbound::New(o);
}

// ---- sign-in hooks

Result<void> Service::setStatus(const base::Context& ctx, const std::string& name, const std::string& status,
                                const std::string& err) {
  auto row = TRY(Store->ConnectorState(ctx, name));
  json::Obj old;
  if (row) {
    auto v = json::ParseJSON(row->State);
    if (v && v->IsObj()) old = *v->IfObj();
  }
  // No server was contacted here, so the tools and the time of the last check are carried over and
  // only status and error change. With no readable earlier state, tools becomes an empty list.
  const json::Value& tools = old.Val("tools");
  json::Obj st{{"status", status},
               {"tools", json::Truthy(tools) ? tools : json::Value(json::List{})},
               {"error", err.empty() ? json::Value() : json::Value(err)},
               {"checked_at", old.Val("checked_at")}};
  return Store->SetConnectorState(ctx, name, json::Value(st));
}

void Service::SigninEvent(const base::Context& ctx, const std::string& name, const std::string& state,
                          const std::string& err) {
  auto v = Connector(ctx, name);
  // Nothing is published for a connector that has been removed or cannot be read.
  if (!v || !*v) return;
  json::Obj extra{{"signin", state}};
  if (!err.empty()) extra.Add("error", err);
  if (auto p = publishConnector(ctx, name, extra); !p) logf(fmt::format("connector event: {}", p.error().What()));
}

void Service::SignedIn(const base::Context& ctx, const std::string& name) {
  // The status is stored before the event goes out, because the event carries a view read from the
  // store. A failed store is logged and the event is still sent.
  if (auto r = setStatus(ctx, name, "ok", ""); !r) logf(fmt::format("connector {}: {}", name, r.error().What()));
  SigninEvent(ctx, name, "signed_in", "");
}

void Service::SignedOut(const base::Context& ctx, const std::string& name) {
  if (auto r = setStatus(ctx, name, "needs_signin", ""); !r) {
    logf(fmt::format("connector {}: {}", name, r.error().What()));
  }
  SigninEvent(ctx, name, "signed_out", "");
}

void Service::NeedsSignin(const base::Context& ctx, const std::string& name, const std::string& msg) {
  // Checked before setStatus, so that no state row is written for a connector that is no longer in
  // the list.
  auto v = Connector(ctx, name);
  if (!v || !*v) return;
  if (auto r = setStatus(ctx, name, "needs_signin", msg); !r) {
    logf(fmt::format("connector {}: {}", name, r.error().What()));
  }
  SigninEvent(ctx, name, "needs_signin", msg);
}

void Service::GoogleEvent(const base::Context&, const std::string& state, const std::string& err) {
  // This sign-in belongs to no single connector, so the event has its own type and carries no name
  // or view.
  json::Obj ev{{"type", "google"}, {"signin", state}};
  if (!err.empty()) ev.Add("error", err);
  publish(ev);
}

// ---- registry hooks

void Service::serversRemoved(const std::vector<std::string>& names) {
  // The hook receives no context, so it works under one of its own. Each step only logs its
  // failure, so one that fails does not keep the next from running.
  base::Context ctx;
  if (auto r = Store->DelConnectorStates(ctx, names); !r) {
    logf(fmt::format("connectors removed: {}", r.error().What()));
  }
  if (auto r = OAuth->Forget(ctx, names, true); !r) logf(fmt::format("connectors removed: {}", r.error().What()));
  // A connector added later under the same name then starts its own test and does not join one for
  // the removed server.
  for (const auto& n : names) dropProbe(n);
}

void Service::serversChanged(const json::Obj& old_servers, const json::Obj& new_servers) {
  base::Context ctx;
  std::vector<std::string> names;
  for (const auto& m : old_servers) names.push_back(m.Key);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& n : names) {
    const json::Value& a = old_servers.Val(n);
    const json::Value& b = new_servers.Val(n);
    // Added and removed names are skipped here, and so is a mere switch on or off, which keeps the
    // last test result.
    if (!a.IsObj() || !b.IsObj() || sameButEnabled(a, b)) continue;
    if (auto r = Store->DelConnectorStates(ctx, {n}); !r) logf(fmt::format("connector {}: {}", n, r.error().What()));
    dropProbe(n);
  }
  // A second pass, after the stored states are cleared: NeedsSignin writes a new state, which the
  // deletion above would otherwise wipe out.
  for (const auto& n : names) {
    const json::Value& a = old_servers.Val(n);
    const json::Value& b = new_servers.Val(n);
    if (!a.IsObj() || !b.IsObj() || a["auth"].Str() != "oauth") continue;
    const bool stillOAuth = b["auth"].Str() == "oauth";
    // Tokens stay while the connector still uses OAuth at the same address. A changed header alone
    // clears the test result but not the sign-in.
    if (stillOAuth && a["url"] == b["url"]) continue;
    auto forgot = OAuth->Forget(ctx, {n}, true);
    if (!forgot) {
      logf(fmt::format("connector {}: {}", n, forgot.error().What()));
      continue;
    }
    // The user is told to sign in again only if something was really forgotten; a connector that
    // never had a sign-in gets no such message.
    if (stillOAuth && *forgot > 0) NeedsSignin(ctx, n, "The server address changed: sign in again");
  }
}

void Service::dropProbe(const std::string& name) {
  // This does not stop a running test. Its waiters hold the ProbeCall and still get its result,
  // while the next Test call starts a new one.
  std::lock_guard<std::mutex> g(mu_);
  probes_.erase(name);
}

void Service::cleanGoogleFolders() {
  if (Cfg.TasksRoot.empty()) return;
  // The callback tells the clean-up which tasks are still running; without a runner no task counts
  // as live.
  auto r = CleanGoogleFolders(Cfg.TasksRoot, [this](int64_t task) { return Runner != nullptr && Runner->Live(task); });
  if (!r) logf(fmt::format("Google credential clean-up failed: {}", r.error().What()));
}

void Service::Run(const base::Context& ctx) {
  // One clean-up runs at once, before the first wait, and then one follows each sweep, about every
  // 30 seconds. The loop ends when the context does.
  cleanGoogleFolders();
  for (;;) {
    if (!base::Sleep(ctx, std::chrono::seconds(30))) return;
    // A sweep that fails because the context is ending is expected and not logged.
    if (auto r = OAuth->Sweep(ctx); !r && !ctx.Done()) logf(fmt::format("oauth sweep failed: {}", r.error().What()));
    cleanGoogleFolders();
  }
}

std::shared_ptr<Service> New(const config::Config& cfg, store::Store* st, registry::Registry* reg,
                             runner::Runner* r, Options opts) {
  // The service must be owned by a shared_ptr: testOnce calls weak_from_this, which would
  // otherwise give an empty pointer and leave every probe without a token.
  auto svc = std::make_shared<Service>();
  svc->Cfg = cfg;
  svc->Store = st;
  svc->Reg = reg;
  svc->Runner = r;
  svc->Logf = std::move(opts.Logf);
  svc->Clocks = opts.Clocks;
  // The callbacks below hold this weak pointer. The service owns the OAuth object, so a strong one
  // in its Logf would form a cycle and neither would ever be freed.
  std::weak_ptr<Service> weak = svc;
  auto o = std::make_shared<connectors::OAuth>(opts.Clocks);
  o->AllowInsecureLoopback = opts.AllowInsecureLoopback;
  o->Store = st;
  o->Reg = reg;
  // A plain pointer back to the owner, as are the links between OAuth and Google below. They hold
  // only while the service lives, so the OAuth object must not be used after it.
  o->Hooks = svc.get();
  o->SigninDeadline = std::chrono::seconds(30);
  o->RefreshDeadline = std::chrono::seconds(15);
  o->SafeMode = cfg.SafeMode;
  o->Logf = [weak](std::string_view line) {
    if (auto s = weak.lock()) {
      s->logf(line);
    } else {
      base::StderrLine(line);
    }
  };
  svc->OAuth = o;
  svc->Google = std::make_shared<connectors::Google>();
  svc->Google->OAuth = o.get();
  o->Google = svc->Google.get();
  if (r) {
    r->ExtraServers = [weak](const base::Context& ctx, const std::string& dir,
                             const std::map<std::string, std::string>& env) -> Result<json::Obj> {
      auto s = weak.lock();
      // Once the service is gone, a run simply gets no extra servers and does not fail.
      if (!s) return json::Obj{};
      return s->Google->MCPServers(ctx, dir, env);
    };
  }
  svc->Probe = connectors::Probe;
  // The runner is captured as a plain pointer, so it has to live at least as long as this callback
  // can be called.
  svc->ApplySettings = [r](const base::Context& ctx, const json::Obj& before, const json::Obj& after) {
    return core::ApplySettings(ctx, r, before, after);
  };
  if (reg) {
    reg->OnServersRemoved = [weak](const std::vector<std::string>& names) {
      if (auto s = weak.lock()) s->serversRemoved(names);
    };
    reg->OnServersChanged = [weak](const json::Obj& a, const json::Obj& b) {
      if (auto s = weak.lock()) s->serversChanged(a, b);
    };
  }
  return svc;
}

}  // namespace orim::connectors
