// The settings registry: the one door through which every runtime setting
// is read and changed. The catalogue (catalogue.h) gives each key's schema;
// the values live in the store's settings table (one JSON text per key; no
// row means the default applies) and, for secrets, in its secrets table as
// encrypted tokens.
//
// Four storage classes:
//   plain       the value in the settings row
//   secret      the value, encrypted, in the secrets row only
//   URL secret  the URL without its password in the settings row, the
//               password encrypted in the secrets row (network.proxy)
//   composite   the object with every secret leaf set to null in the
//               settings row; the leaves, encrypted, in the secrets row as
//               {"leaves": [[path, text], ...]}
//
// The registry keeps no state: every call reads the store anew, so a change
// made through one registry is seen at once by every other one over the
// same store. Each call reads the settings table once and, when it needs
// any secret, the secrets table once, and resolves its keys (computed
// defaults included) against that snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "json/json.h"
#include "netproxy/netproxy.h"
#include "registry/catalogue.h"
#include "registry/entry.h"
#include "secrets/secrets.h"
#include "store/store.h"

namespace date {
class time_zone;
}

namespace orim::registry {

// The keys whose current values every settings event carries.
const std::vector<std::string>& EngineKeys();

// The settings event: returned by Update and published on the store's bus.
struct SettingsEvent {
  std::string Type = "settings";
  // The current value of every key of EngineKeys.
  json::Obj Settings;
  // The keys whose resolved value changed, in byte order.
  std::vector<std::string> Changed;
  // Changed key -> its entry's Apply scope.
  json::Obj Scopes;
  // Changed key -> its new value, for plain entries (the value) and URL
  // secrets (masked); secret and composite keys never appear.
  json::Obj Values;

  // {type, settings, changed, scopes, values}
  json::Obj ToJSON() const;
};

class Registry : public DefaultSource {
 public:
  // The resolved configuration, handed to the catalogue's default functions.
  config::Config Cfg;
  store::Store* Store = nullptr;
  // The secret-value service over the configuration's key file and Store.
  std::shared_ptr<secrets::Secrets> Secrets;
  // Called after a committed change of mcp.servers that removed servers,
  // with their names in byte order.
  std::function<void(const std::vector<std::string>& names)> OnServersRemoved;
  // Called after every committed change of mcp.servers with the old and the
  // new value (secret leaves decrypted; an empty object for a missing one).
  std::function<void(const json::Obj& old_servers, const json::Obj& new_servers)>
      OnServersChanged;
  // The server runs inside the desktop program (read by update.auto).
  bool Desktop = false;

  Registry() = default;
  // Over the configuration, the store and the secret-value service;
  // desktop: the server runs inside the desktop program.
  Registry(config::Config cfg, store::Store* st, std::shared_ptr<secrets::Secrets> sec, bool desktop = false)
      : Cfg(std::move(cfg)), Store(st), Secrets(std::move(sec)), Desktop(desktop) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- reading

  // Value resolves one key: the stored value when it passes its entry's
  // check, else the default; secrets decrypted, the proxy password joined
  // back into its URL.
  Result<json::Value> Value(const base::Context& ctx, std::string_view key) const;
  // Values resolves the keys against one read of the settings table; with
  // no keys, every key of the catalogue in its order, internal ones
  // included. The first failing key fails the call.
  Result<json::Obj> Values(const base::Context& ctx,
                           const std::vector<std::string>& keys = {}) const;
  // The resolved value as an integer (0 when it is not an integer number),
  // a text (empty when not a string) or a boolean (false when not one).
  Result<int64_t> Int(const base::Context& ctx, std::string_view key) const;
  Result<std::string> Str(const base::Context& ctx, std::string_view key) const;
  Result<bool> Bool(const base::Context& ctx, std::string_view key) const;
  // The entry's default, computed when it has a default function. Never
  // checked by the validator.
  Result<json::Value> Default(const base::Context& ctx, std::string_view key) const;

  // The masked value of one key for the web UI: a secret as its status
  // record, the proxy URL with "***" as its password, each secret leaf of a
  // composite as its status record.
  Result<json::Value> Public(const base::Context& ctx, std::string_view key) const;
  // Masked values with one read of the settings table; every catalogue key
  // when none are given.
  Result<json::Obj> Get(const base::Context& ctx, const std::vector<std::string>& keys = {}) const;
  // One schema row per catalogue entry, in order.
  std::vector<Meta> Describe() const;
  // The keys (catalogue order) of the non-internal secret-bearing entries
  // whose secrets row exists but does not decrypt.
  Result<std::vector<std::string>> NeedsReentry(const base::Context& ctx) const;

  // ---- changing

  // Validate is a dry run of Update: key -> message for every change that
  // would fail (empty when all pass). Nothing is written or encrypted.
  Result<std::map<std::string, std::string>> Validate(const base::Context& ctx,
                                                      const json::Obj& changes) const;
  // Update validates every change (the first failing key in byte order is
  // the error, and nothing is written), encrypts the secrets, writes the
  // whole batch in one transaction, works out which keys changed, calls the
  // mcp.servers hooks and publishes exactly one settings event. The
  // snapshot, the before values and the read-back are all taken inside the
  // transaction, so overlapping updates are serialised whole and each
  // reports the change it made; a failure anywhere leaves the store as it
  // was; once committed, the call succeeds and announces it.
  // Not for use inside a caller's transaction: the hooks and the event
  // would run before the caller commits.
  Result<SettingsEvent> Update(const base::Context& ctx, const json::Obj& changes);

  // MigrateProxy folds the proxy keys of older releases into network.proxy
  // and network.no_proxy, deletes them and, when a proxy that was in use had
  // to be given up, files an inbox alert in the same transaction as the
  // deletion. False when no old key was stored; true once they are gone.
  Result<bool> MigrateProxy(const base::Context& ctx, const base::LogFunc& logf);

  // ---- DefaultSource

  const config::Config& DefaultConfig() const override { return Cfg; }
  bool DefaultDesktop() const override { return Desktop; }
  Result<json::Value> CurrentValue(const base::Context& ctx, std::string_view key) const override {
    return Value(ctx, key);
  }

 private:
  class Bound;
  // What the write transaction does with one key.
  struct Planned {
    enum class Kind { kPlain, kComposite, kSecret, kKeep, kReset };
    Kind kind = Kind::kKeep;
    json::Value value;                  // the settings row (plain, composite)
    std::optional<json::Value> secret;  // to encrypt; none deletes the secrets row
  };
  // A composite's stored value with its secret leaves put back, and the
  // read of its secrets row.
  struct Overlaid {
    json::Value value;
    secrets::ReadResult read;
  };

  // One call's view of the store: the settings table (key -> raw JSON
  // text), and the secrets table, read on the first need of any secret.
  struct Snapshot {
    std::map<std::string, std::string> settings;
    mutable std::optional<std::map<std::string, store::Secret>> secrets;
  };

  Result<Snapshot> snapshot(const base::Context& ctx) const;
  Result<void> loadSecrets(const base::Context& ctx, const Snapshot& snap) const;
  // The secret of one key, decrypted, from the snapshot.
  Result<secrets::ReadResult> secret(const base::Context& ctx, const std::string& key,
                                     const Snapshot& snap) const;
  // resolve, masked and prepare work on one key against a snapshot.
  Result<json::Value> resolve(const base::Context& ctx, const Entry& e, const Snapshot& snap) const;
  Result<json::Value> stored(const base::Context& ctx, const Entry& e, const Snapshot& snap) const;
  Result<json::Value> defaultOf(const base::Context& ctx, const Entry& e,
                                const Snapshot* snap) const;
  Result<Overlaid> overlay(const base::Context& ctx, const Entry& e, json::Value plain,
                           const Snapshot& snap) const;
  Result<json::Value> masked(const base::Context& ctx, const Entry& e, const Snapshot& snap) const;
  Result<Planned> prepare(const base::Context& ctx, const Entry& e, const json::Value& v,
                          const Snapshot& snap) const;
};

// New builds a registry over the configuration and the store, with a fresh
// Secrets over the configuration's key file; no hooks, Desktop false.
std::unique_ptr<Registry> New(const config::Config& cfg, store::Store* st);

// NeedsReauth tells whether changing key from old to new needs a recent
// re-authentication: never for an unknown or insensitive key; always for a
// sensitive one, except mcp.servers when the change touches nothing but the
// servers' enabled flags and secret leaves sent back masked.
bool NeedsReauth(std::string_view key, const json::Value& old_value,
                 const json::Value& new_value);

// ProxyReader serves the proxy setting to netproxy through a registry.
class ProxyReader : public netproxy::Reader {
 public:
  explicit ProxyReader(const Registry* r) : r_(r) {}
  Result<std::map<std::string, std::optional<std::string>>> Values(
      const base::Context& ctx, const std::vector<std::string>& keys) override;

 private:
  const Registry* r_;
};

// ZoneNamed gives the time zone database's zone of a name (as the
// owner.timezone setting holds it), nullptr when the name is empty or no
// zone.
const date::time_zone* ZoneNamed(const std::string& name);

// mergeList joins two comma-separated lists: entries trimmed, empty ones and
// those whose lower-case form was already taken dropped (each kept in its
// own spelling), the current list's entries first, joined with ",".
std::string mergeList(std::string_view current, std::string_view more);

}  // namespace orim::registry
