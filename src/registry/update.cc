// Changing settings: preparing each change, the dry run, the one-transaction
// update with its hooks and event, and the re-authentication rule.
#include <algorithm>
#include <atomic>
#include <map>
#include <utility>


#include "registry/leaves.h"
#include "registry/memo.h"
#include "registry/registry.h"
#include "registry/validators.h"

namespace orim::registry {

namespace {
std::atomic<uint64_t> generation{0};
}  // namespace

uint64_t Generation() { return generation.load(std::memory_order_acquire); }
void SettingsChanged() { generation.fetch_add(1, std::memory_order_acq_rel); }

namespace {

constexpr std::string_view kServersKey = "mcp.servers";

// The changes in ascending byte order of their keys; of a key given twice
// the first value counts, as Obj::Get sees it.
std::map<std::string, const json::Value*> Sorted(const json::Obj& changes) {
  std::map<std::string, const json::Value*> out;
  for (const json::Member& m : changes) out.emplace(m.Key, &m.Val);
  return out;
}

const json::Obj& EmptyObj() {
  static const json::Obj empty;
  return empty;
}

}  // namespace

Result<Registry::Planned> Registry::prepare(const base::Context& ctx, const Entry& e,
                                            const json::Value& v,
                                            const Snapshot& snap) const {
  using Kind = Planned::Kind;
  Planned p;
  if (e.Secret) {
    // The validator of a secret is never run.
    if (v.IsNull()) {
      p.kind = Kind::kSecret;
    } else if (v.IsObj()) {
      p.kind = Kind::kKeep;  // the status record of the masked view, sent back
    } else if (const std::string* s = v.IfString()) {
      p.kind = Kind::kSecret;
      if (!s->empty()) p.secret = json::Value(*s);
    } else {
      return SettingError(e.Key, "must be str");
    }
    return p;
  }
  if (v.IsNull()) {
    p.kind = Kind::kReset;
    return p;
  }
  json::Value checked = TRY(e.Check(v));

  if (e.URLSecret) {
    netproxy::SplitResult split = netproxy::Split(checked.Str());
    if (split.password == "***") {
      secrets::ReadResult r = TRY(secret(ctx, e.Key, snap));
      const std::string* pw = r.value ? r.value->IfString() : nullptr;
      if (pw == nullptr || pw->empty()) {
        if (r.row && r.needs_reentry) {
          return SettingError(e.Key, "the stored password can't be decrypted: type it again");
        }
        return SettingError(e.Key, "no stored password: type the password instead of ***");
      }
      split.password = *pw;
    }
    p.kind = Kind::kComposite;
    p.value = json::Value(std::move(split.url));
    if (!split.password.empty()) p.secret = json::Value(std::move(split.password));
    return p;
  }

  if (!e.Leaves) {
    p.kind = Kind::kPlain;
    p.value = std::move(checked);
    return p;
  }

  // A composite: the checked value is an object.
  json::Value current = TRY(stored(ctx, e, snap));
  current = TRY(overlay(ctx, e, std::move(current), snap)).value;
  const json::Obj& next = *checked.IfObj();

  if (e.Key == kServersKey) {
    const json::Obj* cur = current.IfObj();
    std::vector<const json::Member*> servers;
    for (const json::Member& m : next) servers.push_back(&m);
    std::stable_sort(servers.begin(), servers.end(),
                     [](const json::Member* a, const json::Member* b) { return a->Key < b->Key; });
    for (const json::Member* m : servers) {
      const json::Value* old = cur == nullptr ? nullptr : cur->Get(m->Key);
      if (old == nullptr) {
        if (!MatchServerName(m->Key)) {
          return SettingError(e.Key,
                              base::PyReprMessage(m->Key) + ": a server name is 1-64 letters, digits, - or _");
        }
        if (m->Key == "agent") {
          return SettingError(e.Key, m->Key + ": reserved for the built-in server");
        }
      }
      const json::Obj* server = m->Val.IfObj();
      if (server != nullptr && metaChanged(*server, old == nullptr ? json::Value() : *old)) {
        if (auto ok = checkServerMeta(m->Key, *server); !ok) {
          return SettingError(e.Key, ok.error().What());
        }
      }
    }
  }

  json::Value plain = checked;
  json::List pairs;
  for (const Path& path : e.Leaves(next)) {
    const json::Value* leaf = Lookup(checked, path);
    // A leaf sent back as null or as its status record keeps what is stored.
    if (leaf == nullptr || leaf->IsNull() || leaf->IsObj()) leaf = Lookup(current, path);
    if (leaf != nullptr && leaf->IsString()) {
      json::List steps(path.begin(), path.end());
      pairs.push_back(json::List{json::Value(std::move(steps)), *leaf});
    }
    SetLeaf(plain, path, json::Value());
  }
  p.kind = Kind::kComposite;
  p.value = std::move(plain);
  if (!pairs.empty()) p.secret = json::Value(json::Obj{{"leaves", std::move(pairs)}});
  return p;
}

Result<std::map<std::string, std::string>> Registry::Validate(const base::Context& ctx,
                                                              const json::Obj& changes) const {
  Snapshot snap = TRY(snapshot(ctx));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : Sorted(changes)) {
    auto v = Normalize(*value);
    if (!v) {
      out[key] = v.error().What();
      continue;
    }
    const Entry* e = ByKey(key);
    if (e == nullptr) {
      out[key] = "unknown setting";
      continue;
    }
    auto p = prepare(ctx, *e, *v, snap);
    if (!p) {
      const Error* se = AsError(p.error());
      if (se == nullptr) return p.error();
      out[key] = se->Msg;
    }
  }
  return out;
}

Result<SettingsEvent> Registry::Update(const base::Context& ctx, const json::Obj& changes) {
  using Kind = Planned::Kind;
  struct Change {
    const Entry* entry;
    Planned plan;
    json::Value before;
    std::optional<std::string> token;  // the encrypted secret
  };

  // Everything that reads what is stored runs inside the one write
  // transaction: the snapshot, the masked leaves and passwords filled back
  // from it, the before values and the read-back. Two overlapping updates
  // are thus serialised whole by the single writer, so neither writes over
  // a secret the other just changed, and each reports the difference its
  // own change made.
  std::vector<Change> batch;
  SettingsEvent ev;
  std::vector<json::Value> after;
  TRY(Store->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    batch.clear();
    ev = SettingsEvent{};
    Snapshot snap = TRY(snapshot(tx));
    for (const auto& [key, value] : Sorted(changes)) {
      auto v = Normalize(*value);
      if (!v) return SettingError(key, v.error().What());
      const Entry* e = ByKey(key);
      if (e == nullptr) return SettingError(key, "unknown setting");
      Planned plan = TRY(prepare(tx, *e, *v, snap));
      batch.push_back(Change{e, std::move(plan), {}, std::nullopt});
    }
    for (Change& c : batch) c.before = TRY(resolve(tx, *c.entry, snap));
    // A missing key file ends the call here, before anything is written.
    for (Change& c : batch) {
      if ((c.plan.kind == Kind::kSecret || c.plan.kind == Kind::kComposite) && c.plan.secret) {
        c.token = TRY(Secrets->Encrypt(tx, *c.plan.secret));
      }
    }
    after.assign(batch.size(), json::Value());

    for (const Change& c : batch) {
      const std::string& key = c.entry->Key;
      switch (c.plan.kind) {
        case Kind::kPlain:
          TRY(Store->SetSettings(tx, {{key, c.plan.value}}));
          break;
        case Kind::kComposite:
          TRY(Store->SetSettings(tx, {{key, c.plan.value}}));
          TRY(Store->SetSecret(tx, key, c.token));
          break;
        case Kind::kReset:
          TRY(Store->DelSettings(tx, {key}));
          TRY(Store->SetSecret(tx, key, std::nullopt));
          break;
        case Kind::kSecret:
          TRY(Store->SetSecret(tx, key, c.token));
          break;
        case Kind::kKeep:
          break;
      }
    }
    // The change is read back before the commit: a failure here rolls it
    // back, and once the commit succeeds nothing is left that can fail.
    Snapshot now = TRY(snapshot(tx));
    for (size_t i = 0; i < batch.size(); ++i) after[i] = TRY(resolve(tx, *batch[i].entry, now));
    for (const std::string& key : EngineKeys()) {
      ev.Settings.Add(key, TRY(resolve(tx, *ByKey(key), now)));
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const Entry& e = *batch[i].entry;
      if (DeepEqual(after[i], batch[i].before)) continue;
      ev.Changed.push_back(e.Key);
      ev.Scopes.Add(e.Key, e.Apply);
      if (e.URLSecret) {
        ev.Values.Add(e.Key, TRY(masked(tx, e, now)));
      } else if (!e.Secret && !e.Leaves) {
        ev.Values.Add(e.Key, after[i]);
      }
    }
    return Ok();
  }));

  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].entry->Key != kServersKey) continue;
    if (std::find(ev.Changed.begin(), ev.Changed.end(), kServersKey) == ev.Changed.end()) break;
    const json::Obj* old_servers = batch[i].before.IfObj();
    const json::Obj* new_servers = after[i].IfObj();
    if (OnServersRemoved && old_servers != nullptr) {
      std::vector<std::string> removed;
      for (const json::Member& m : *old_servers) {
        if (new_servers == nullptr || !new_servers->Has(m.Key)) removed.push_back(m.Key);
      }
      std::sort(removed.begin(), removed.end());
      removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
      if (!removed.empty()) OnServersRemoved(removed);
    }
    if (OnServersChanged) {
      OnServersChanged(old_servers ? *old_servers : EmptyObj(),
                       new_servers ? *new_servers : EmptyObj());
    }
  }
  // A refused publication is ignored: the change is committed either way.
  SettingsChanged();
  (void)Store->Bus.Publish(ev.ToJSON());
  return ev;
}

namespace {

// Replaces the leaves at the connector leaf paths that are masked when sent
// back: every null, text or object leaf on the old side, every null or
// object leaf on the new side (a text there is a newly typed secret).
void MaskLeaves(json::Value& v, bool old_side) {
  static const json::Value marker(json::Obj{{"masked", true}});
  const json::Obj* obj = v.IfObj();
  if (obj == nullptr) return;
  for (const Path& p : serverLeaves(*obj)) {
    const json::Value* leaf = Lookup(v, p);
    if (leaf == nullptr) continue;
    if (leaf->IsNull() || leaf->IsObj() || (old_side && leaf->IsString())) SetLeaf(v, p, marker);
  }
}

void DropEnabled(json::Value& v) {
  json::Obj* obj = v.IfObj();
  if (obj == nullptr) return;
  for (json::Member& m : *obj) {
    if (json::Obj* server = m.Val.IfObj()) server->Remove("enabled");
  }
}

}  // namespace

bool NeedsReauth(std::string_view key, const json::Value& old_value,
                 const json::Value& new_value) {
  const Entry* e = ByKey(key);
  if (e == nullptr || !e->Sensitive) return false;
  if (key != kServersKey) return true;
  auto old_v = Normalize(old_value);
  auto new_v = Normalize(new_value);
  if (!old_v || !new_v || !old_v->IsObj() || !new_v->IsObj()) return true;
  MaskLeaves(*old_v, true);
  MaskLeaves(*new_v, false);
  DropEnabled(*old_v);
  DropEnabled(*new_v);
  return !DeepEqual(*old_v, *new_v);
}

}  // namespace orim::registry
