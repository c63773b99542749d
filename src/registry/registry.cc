// Reading and masking: every call takes one snapshot of the settings table
// and resolves its keys against it.
#include "registry/registry.h"

#include <utility>

#include "registry/leaves.h"
#include "registry/validators.h"

namespace orim::registry {

const std::vector<std::string>& EngineKeys() {
  static const std::vector<std::string> keys = {"max_tasks", "night", "killed"};
  return keys;
}

json::Obj SettingsEvent::ToJSON() const {
  return json::Obj{
      {"type", Type}, {"settings", Settings}, {"changed", Changed},
      {"scopes", Scopes}, {"values", Values},
  };
}

// A view of the registry whose reads resolve against one snapshot: the
// computed defaults that read another setting see the same table as the
// key being resolved, and cost no further store read.
class Registry::Bound : public DefaultSource {
 public:
  // Keeps references only, so a Bound must not outlive the registry or the snapshot; defaultOf
  // builds one as a temporary for a single DefaultFn call.
  Bound(const Registry& r, const Snapshot& snap) : r_(r), snap_(snap) {}
  const config::Config& DefaultConfig() const override { return r_.Cfg; }
  bool DefaultDesktop() const override { return r_.Desktop; }
  // Goes back through resolve, so a default may build on another key whose own value is a computed
  // default. Such reads must not form a cycle: with nothing stored for the keys involved, resolve
  // and defaultOf would call each other without end.
  Result<json::Value> CurrentValue(const base::Context& ctx, std::string_view key) const override {
    const Entry* e = ByKey(key);
    if (e == nullptr) return SettingError(std::string(key), "unknown setting");
    return r_.resolve(ctx, *e, snap_);
  }

 private:
  const Registry& r_;
  const Snapshot& snap_;
};

namespace {

Result<const Entry*> Known(std::string_view key) {
  const Entry* e = ByKey(key);
  if (e == nullptr) return SettingError(std::string(key), "unknown setting");
  return e;
}

// Values and Get: one value a key by `one` (every key when keys is empty,
// in catalogue order).
template <class One>
Result<json::Obj> Collect(const std::vector<std::string>& keys, One&& one) {
  // A failure in any key returns at once through TRY, so callers never receive a partly filled
  // object.
  json::Obj out;
  if (keys.empty()) {
    out.reserve(Entries().size());
    for (const Entry& e : Entries()) out.Add(e.Key, TRY(one(e)));
    return out;
  }
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    const Entry* e = TRY(Known(key));
    // Set rather than Add, so a key requested twice ends up as one member.
    out.Set(key, TRY(one(*e)));
  }
  return out;
}

// A password that is absent, does not decrypt or is not a string becomes the empty text, which
// lets resolve call Join without separate cases.
std::string TextOf(const std::optional<json::Value>& v) {
  if (!v || !v->IsString()) return {};
  return *v->IfString();
}

}  // namespace

// Leaves secrets unset, so a call that needs no secret does not read that table.
Result<Registry::Snapshot> Registry::snapshot(const base::Context& ctx) const {
  Snapshot snap;
  snap.settings = TRY(Store->Settings(ctx));
  return snap;
}

Result<void> Registry::loadSecrets(const base::Context& ctx, const Snapshot& snap) const {
  // The optional is set even when the table has no rows, so an empty table is not read again for
  // the same snapshot. A failed read leaves it unset and passes the error on.
  if (snap.secrets) return Ok();
  std::vector<store::Secret> rows = TRY(Store->AllSecrets(ctx));
  std::map<std::string, store::Secret> by_key;
  for (store::Secret& r : rows) {
    // The key is copied first because moving the row takes its Key along.
    std::string k = r.Key;
    by_key.emplace(std::move(k), std::move(r));
  }
  snap.secrets = std::move(by_key);
  return Ok();
}

Result<secrets::ReadResult> Registry::secret(const base::Context& ctx, const std::string& key,
                                             const Snapshot& snap) const {
  TRY(loadSecrets(ctx, snap));
  std::optional<store::Secret> row;
  // The row is copied out, not moved, so the snapshot can serve the same key again. ReadRow is
  // also called when there is no row, with an empty optional.
  if (auto it = snap.secrets->find(key); it != snap.secrets->end()) row = it->second;
  return Secrets->ReadRow(ctx, key, std::move(row));
}

// A null snap means the caller has no snapshot, as in Default: the function then reads through the
// registry itself, and each CurrentValue call takes a fresh one. Both kinds of default are
// normalised, so they compare equal to stored values of the same content.
Result<json::Value> Registry::defaultOf(const base::Context& ctx, const Entry& e,
                                        const Snapshot* snap) const {
  if (!e.DefaultFn) return Normalize(e.Default);
  json::Value v;
  if (snap != nullptr) {
    v = TRY(e.DefaultFn(ctx, Bound(*this, *snap)));
  } else {
    v = TRY(e.DefaultFn(ctx, *this));
  }
  return Normalize(v);
}

Result<json::Value> Registry::stored(const base::Context& ctx, const Entry& e,
                                     const Snapshot& snap) const {
  // A row that does not parse or fails its check is ignored, not removed.
  if (auto it = snap.settings.find(e.Key); it != snap.settings.end()) {
    // The value returned is the one Check gives back, which the validator may have changed from
    // the stored text. A row such as "{" does not parse and falls through to the default below.
    if (auto v = NormalizeJSON(it->second)) {
      if (auto checked = e.Check(*v)) return std::move(*checked);
    }
  }
  return defaultOf(ctx, e, &snap);
}

// The read is returned beside the value because masked also needs the row and its needs_reentry
// flag. When nothing was decrypted, the plain value passes through with its leaves as they stand.
Result<Registry::Overlaid> Registry::overlay(const base::Context& ctx, const Entry& e,
                                             json::Value plain, const Snapshot& snap) const {
  Overlaid o;
  o.read = TRY(secret(ctx, e.Key, snap));
  o.value = std::move(plain);
  if (o.read.value) ApplyLeaves(o.value, *o.read.value);
  return o;
}

// Secret entries are settled first and do not reach stored, so neither the settings row nor the
// entry's default plays a part for them. The other classes start from the settings row or default
// and then add what the secrets table holds.
Result<json::Value> Registry::resolve(const base::Context& ctx, const Entry& e,
                                      const Snapshot& snap) const {
  if (e.Secret) {
    secrets::ReadResult r = TRY(secret(ctx, e.Key, snap));
    // A missing row and one that does not decrypt both read as null here; masked and NeedsReentry
    // are where the two can be told apart.
    if (!r.value) return json::Value();
    return std::move(*r.value);
  }
  json::Value v = TRY(stored(ctx, e, snap));
  if (e.URLSecret) {
    secrets::ReadResult r = TRY(secret(ctx, e.Key, snap));
    return json::Value(netproxy::Join(v.Str(), TextOf(r.value)));
  }
  if (!e.Leaves) return v;
  // The plain value may be the default here, in which case stored leaves are still laid over it
  // wherever the default has the same members.
  Overlaid o = TRY(overlay(ctx, e, std::move(v), snap));
  return std::move(o.value);
}

// Mirrors resolve branch by branch, but puts a status record or a mask where the secret would be.
// A new storage class has to be handled in both, or its secret would show up in Public and Get.
Result<json::Value> Registry::masked(const base::Context& ctx, const Entry& e,
                                     const Snapshot& snap) const {
  if (e.Secret) {
    secrets::ReadResult r = TRY(secret(ctx, e.Key, snap));
    return json::Value(secrets::MakeStatus(r.value, r.row, r.needs_reentry).ToJSON());
  }
  json::Value v = TRY(stored(ctx, e, snap));
  if (e.URLSecret) {
    // An empty or non-string URL is returned as it is, without reading the secrets table.
    if (v.IsString() && !v.Str().empty()) {
      // Only whether a password is stored matters here, not what it is.
      TRY(loadSecrets(ctx, snap));
      // The row is not decrypted, so a password that can no longer be read still shows as "***".
      if (snap.secrets->contains(e.Key)) {
        return json::Value(netproxy::Redact(netproxy::Join(v.Str(), "***")));
      }
    }
    return v;
  }
  if (!e.Leaves) return v;

  Overlaid o = TRY(overlay(ctx, e, std::move(v), snap));
  // Points into o.value, which the loop below modifies. That works because Leaves runs once,
  // before the first SetLeaf, and returns its paths by value.
  const json::Obj* obj = o.value.IfObj();
  if (obj == nullptr) return std::move(o.value);
  const bool reentry = o.read.needs_reentry;
  // The leaf paths are distinct and none is a prefix of another, so each
  // leaf is read before it is replaced by its status.
  for (const Path& p : e.Leaves(*obj)) {
    const json::Value* leaf = Lookup(o.value, p);
    secrets::Status s;
    // A leaf counts as set when the row exists and the leaf has a non-null value. If the row does
    // not decrypt, the leaf values are unknown, so each listed leaf is reported as set with
    // NeedsReentry and no hint. Example: a readable row with leaves "abc" and null gives Set true
    // for the first and false for the second.
    s.Set = o.read.row.has_value() && ((leaf != nullptr && !leaf->IsNull()) || reentry);
    if (!reentry && leaf != nullptr) s.Hint = secrets::Hint(*leaf);
    // Set implies that the row exists, so the dereference is valid. All leaves of a composite
    // share one row and therefore one update time.
    if (s.Set) s.UpdatedAt = o.read.row->Updated;
    s.NeedsReentry = reentry;
    SetLeaf(o.value, p, json::Value(s.ToJSON()));
  }
  return std::move(o.value);
}

Result<json::Value> Registry::Value(const base::Context& ctx, std::string_view key) const {
  // The key is checked before the snapshot, so an unknown key fails without a store read.
  const Entry* e = TRY(Known(key));
  Snapshot snap = TRY(snapshot(ctx));
  return resolve(ctx, *e, snap);
}

Result<json::Obj> Registry::Values(const base::Context& ctx,
                                   const std::vector<std::string>& keys) const {
  Snapshot snap = TRY(snapshot(ctx));
  // One snapshot serves the whole batch, so the values agree with each other and the secrets table
  // is read at most once.
  return Collect(keys, [&](const Entry& e) { return resolve(ctx, e, snap); });
}

Result<int64_t> Registry::Int(const base::Context& ctx, std::string_view key) const {
  json::Value v = TRY(Value(ctx, key));
  // Null also gives 0, so a caller that must tell an unset "int?" from a stored 0 has to use
  // Value.
  auto n = intOf(v);  // 0 when the value is not an integer
  return n ? *n : int64_t{0};
}

Result<std::string> Registry::Str(const base::Context& ctx, std::string_view key) const {
  json::Value v = TRY(Value(ctx, key));
  return std::string(v.Str());
}

Result<bool> Registry::Bool(const base::Context& ctx, std::string_view key) const {
  json::Value v = TRY(Value(ctx, key));
  return v.Bool();
}

Result<json::Value> Registry::Default(const base::Context& ctx, std::string_view key) const {
  const Entry* e = TRY(Known(key));
  // Stored rows of this key are not consulted, though a default function may still read other
  // settings from the store.
  return defaultOf(ctx, *e, nullptr);
}

Result<json::Value> Registry::Public(const base::Context& ctx, std::string_view key) const {
  const Entry* e = TRY(Known(key));
  Snapshot snap = TRY(snapshot(ctx));
  return masked(ctx, *e, snap);
}

Result<json::Obj> Registry::Get(const base::Context& ctx,
                                const std::vector<std::string>& keys) const {
  Snapshot snap = TRY(snapshot(ctx));
  return Collect(keys, [&](const Entry& e) { return masked(ctx, e, snap); });
}

std::vector<Meta> Registry::Describe() const {
  std::vector<Meta> out;
  out.reserve(Entries().size());
  for (const Entry& e : Entries()) out.push_back(MetaOf(e));
  return out;
}

Result<std::vector<std::string>> Registry::NeedsReentry(const base::Context& ctx) const {
  std::vector<std::string> out;
  // Leaving settings empty is fine because secret touches only the secrets part; calling resolve
  // or masked with this snapshot would see defaults everywhere.
  Snapshot snap;  // only the secrets table is read
  for (const Entry& e : Entries()) {
    if (e.Internal || !(e.Secret || e.URLSecret || e.Leaves)) continue;
    secrets::ReadResult r = TRY(secret(ctx, e.Key, snap));
    if (r.row && r.needs_reentry) out.push_back(e.Key);
  }
  return out;
}

// The configuration is copied, but the store is held as a plain pointer that the registry does not
// delete, so it must outlive the registry.
std::unique_ptr<Registry> New(const config::Config& cfg, store::Store* st) {
  auto r = std::make_unique<Registry>();
  r->Cfg = cfg;
  r->Store = st;
  r->Secrets = secrets::New(cfg, st);
  return r;
}

// A value that is not a string, null included, becomes nullopt, while an empty string stays an
// empty string. An empty key list is passed on as it is and so resolves the whole catalogue,
// secrets decrypted.
Result<std::map<std::string, std::optional<std::string>>> ProxyReader::Values(
    const base::Context& ctx, const std::vector<std::string>& keys) {
  json::Obj values = TRY(r_->Values(ctx, keys));
  std::map<std::string, std::optional<std::string>> out;
  for (const json::Member& m : values) {
    if (const std::string* s = m.Val.IfString()) {
      out[m.Key] = *s;
    } else {
      out[m.Key] = std::nullopt;
    }
  }
  return out;
}

}  // namespace orim::registry
