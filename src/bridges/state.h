// A bridge's saved state: the JSON text of its tables (topics, questions,
// the media hint, handled updates, sub-agent topics, inbox messages, sub-agent
// messages and groups), its reader and writer, and StateCache, the manager's
// cache over the store's bridge_state rows with the token fingerprint that
// resets a state when the bot token changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "json/json.h"
#include "store/store.h"

namespace orim::bridges {

inline constexpr ErrorKind kErrBadState{"bad bridge state"};

// A posted inbox item message: [chat, message id, sub-agent or null, kind].
struct IMsg {
  int64_t Chat = 0;
  int64_t MID = 0;
  std::optional<int64_t> Agent;
  std::string Kind;
  int n = 0;  // items read from; 0: not posted yet
  bool Posted() const { return n > 0; }
  json::Value ToJSON() const;
  static Result<IMsg> FromJSON(const json::Value& v);
};

struct GroupRow {
  std::string Title;
  std::string Type;
  int64_t AddedBy = 0;
  double LastUsed = 0;
  bool operator==(const GroupRow&) const = default;
  json::Obj ToJSON() const;
};

// The groups in the bridge's own order.
struct Groups {
  std::vector<int64_t> order;
  std::map<int64_t, GroupRow> rows;
  json::Obj ToJSON() const;
  Result<void> FromJSON(const json::Value& v);
};

// Which sub-agent each bot message spoke for, oldest first, at most 500.
struct AgentMsgs {
  static constexpr size_t kMax = 500;
  std::vector<int64_t> order;
  std::map<int64_t, int64_t> m;
  void Put(int64_t msg, int64_t agent);
};

// The tables of a state, as read and as written.
struct Loaded {
  std::map<int64_t, int64_t> topics;
  std::map<int64_t, std::vector<int64_t>> questions;
  bool mediaHint = false;
  std::vector<int64_t> handled;
  Groups groups;
  std::map<int64_t, int64_t> agentTopics;
  std::map<int64_t, IMsg> inbox;
  AgentMsgs agentMsgs;
};

// The state text's object, members in their fixed order; questions whose
// post is under way and inbox items not posted yet are left out.
json::Obj tgState(const Loaded& t);
// Reads a state text; damage loses only the tables of its group (logged).
Loaded loadState(const base::LogFunc& log, std::string_view name, std::string_view text);
// "{}" for an empty-looking state, else the text trimmed.
std::string emptyState(std::string_view text);

// Key helpers shared with the bridge.
Result<int64_t> parseID(std::string_view key);
template <class V>
Result<std::map<int64_t, V>> intKeys(const std::map<std::string, V>& in) {
  std::map<int64_t, V> out;
  for (const auto& [k, v] : in) out[TRY(parseID(k))] = v;
  return out;
}
template <class V>
std::map<std::string, V> strKeys(const std::map<int64_t, V>& in) {
  std::map<std::string, V> out;
  for (const auto& [k, v] : in) out[std::to_string(k)] = v;
  return out;
}
template <class V>
std::vector<int64_t> sortedIDs(const std::map<int64_t, V>& in) {
  std::vector<int64_t> out;
  for (const auto& [k, v] : in) out.push_back(k);
  return out;
}
Result<std::vector<std::string>> orderedKeys(std::string_view text);

// The manager's cache of saved states over the store. The row hooks default
// to the store's BridgeState and SetBridgeState.
class StateCache {
 public:
  store::Store* Store = nullptr;
  base::LogFunc Logf;
  using ReadRow = std::function<Result<std::optional<store::BridgeState>>(const base::Context&, const std::string&)>;
  using WriteRow = std::function<Result<void>(const base::Context&, const std::string&, const json::Value&,
                                              const std::optional<std::string>&)>;
  ReadRow Read;
  WriteRow Write;

  std::string State(const std::string& name);
  void SaveState(const std::string& name, const json::Value& value);
  void prepareState(const base::Context& ctx, const std::string& name, std::string_view token);
  void commitState(const base::Context& ctx, const std::string& name);

 private:
  Result<std::optional<store::BridgeState>> read(const base::Context& ctx, const std::string& name);
  Result<void> write(const base::Context& ctx, const std::string& name, const json::Value& v,
                     const std::optional<std::string>& fp);

  std::mutex state_mu_;  // before mu_
  std::mutex mu_;
  std::map<std::string, std::string> states_;
  std::map<std::string, std::optional<std::string>> fps_;
  std::map<std::string, bool> fp_set_;
};

}  // namespace orim::bridges
