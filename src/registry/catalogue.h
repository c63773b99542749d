// The catalogue of every runtime setting, in the order the settings page
// shows them: Entries, and its index by key, ByKey. Both are built once,
// on first use, and never change afterwards.
//
// The catalogue also fixes the defaults computed when they are read (from
// the configuration, the layout or another setting), the entries of the
// chat bridges, and the default deny rules with ControlFiles, the server's
// own files that the agent engine may never read or edit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/entry.h"

namespace orim::registry {

// What a computed default may read: the configuration record, the
// desktop flag and the current value of another setting. The settings
// registry is the one implementation in the server.
class DefaultSource {
 public:
  virtual ~DefaultSource() = default;
  virtual const config::Config& DefaultConfig() const = 0;
  virtual bool DefaultDesktop() const = 0;
  // The resolved value of a key (stored value or default).
  virtual Result<json::Value> CurrentValue(const base::Context& ctx,
                                           std::string_view key) const = 0;
};

// The entries in catalogue order.
const std::vector<Entry>& Entries();
// The entry of a key; nullptr for a key the catalogue does not know.
const Entry* ByKey(std::string_view key);

// buildEntries makes the whole list (Entries holds its one result).
std::vector<Entry> buildEntries();
// bridge makes the entries of one chat bridge; an empty name is an error.
Result<std::vector<Entry>> bridge(std::string_view name, bool groups);

// cfgDefault makes a default function that returns one field of the
// configuration record.
DefaultFunc cfgDefault(std::function<json::Value(const config::Config&)> field);
// The default of update.auto: true for a server install ("system"
// layout), else the desktop flag.
Result<json::Value> autoUpdateDefault(const base::Context& ctx, const DefaultSource& src);
// The default of guardrails.deny.
Result<json::Value> denyDefault(const base::Context& ctx, const DefaultSource& src);
// The deny rules for a configuration record (denyDefault's list).
std::vector<std::string> DenyRules(const config::Config& cfg);

// ControlFiles lists the server's own control files: key file, setup code,
// configuration file, the PostgreSQL folders, the database files and the
// backups, without empty entries or repeats.
std::vector<std::string> ControlFiles(const config::Config& cfg);

// The leaves stored encrypted: one path per member of claude.extra_env, and
// server / env|headers / name for every member of a connector's env and
// headers objects; each level in ascending byte order.
std::vector<Path> envLeaves(const json::Obj& obj);
std::vector<Path> serverLeaves(const json::Obj& obj);

// The browser modes of browser.mode.
const std::vector<std::string>& BrowserModes();
// The engine tools that runs may not use.
const std::vector<std::string>& DeniedTools();

}  // namespace orim::registry
