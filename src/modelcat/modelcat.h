// The model catalogue: the models the account's gateway offers, each with
// a readable label and its provider, fetched from the gateway's model
// list, cached briefly (30 s after a success, 60 s after a failure) and
// shared by all callers. One fetch runs per set of credentials; callers
// that arrive meanwhile wait for it. It never fails towards its callers:
// they get the last good list marked stale, or the empty fallback list.
// Cached answers from memory alone, without reading the credentials, when
// a stamp of them (Stamp) shows they are the ones the cache was made for.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "json/json.h"
#include "outbound/outbound.h"

namespace orim::modelcat {

inline constexpr size_t kMaxModels = 2000;
inline constexpr int64_t kMaxAnswer = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kFetchTimeout{10};
inline constexpr std::chrono::seconds kGoodTTL{30};
inline constexpr std::chrono::seconds kFailTTL{60};

struct Model {
  std::string Value, Label, Provider;
  json::Obj ToJSON() const;
};

struct List {
  std::string Default;
  std::vector<Model> Models;
  std::string Source;
  bool Stale = false;
  json::Obj ToJSON() const;
};

List Fallback();
Result<std::vector<Model>> Parse(std::string_view body);
std::string Label(std::string_view id);
std::string Provider(std::string_view id, std::string_view owned_by);
bool SaneID(std::string_view id);

using Clock = std::chrono::system_clock;

// What the credentials were made from, as counted in memory: the settings
// changes and the account's token changes. Equal stamps promise that
// reading the credentials again answers what it answered before.
struct CredStamp {
  uint64_t settings = 0;
  uint64_t tokens = 0;
  bool operator==(const CredStamp&) const = default;
};

class Catalog {
 public:
  Catalog();
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The gateway's base URL and the key.
  std::function<Result<std::pair<std::string, std::string>>(const base::Context&)> Creds;
  // The transport to fetch with; a plain one (10 s, 4 MiB) when not set.
  std::function<Result<outbound::Transport>(const base::Context&)> Client;
  base::Clocks* Clocks = &base::RealClocks();  // the wall clock ages the cache
  base::LogFunc Logf;
  // The credentials' stamp, in memory and without waiting; none when it
  // cannot tell (Cached then never answers). Taken before each read of
  // Creds, so a change during the read leaves a stamp that no longer
  // matches.
  std::function<std::optional<CredStamp>()> Stamp;

  modelcat::List List(const base::Context& ctx);
  // What List would answer, when memory alone can tell: the stamp is the
  // one of the last credentials read and the cache holds a live answer for
  // them (or they were empty: the fallback list). Never blocks on anything
  // but the catalog's own short lock.
  std::optional<modelcat::List> Cached() const;
  bool Has(std::string_view id) const;
  void Reset();

  struct Entry;
  struct Call;
  struct State;

 private:
  std::shared_ptr<State> s_;
  // The fetches outlive their callers but not the catalog: its end cancels
  // them and joins their threads (last: joined first).
  base::TaskGroup fetches_;
};

}  // namespace orim::modelcat
