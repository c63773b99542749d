// The few operations of the core and of the work service that the
// sub-agent service calls. Each is a small interface that its owner
// implements; tests use local fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <date/tz.h>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "store/agents.h"
#include "store/tasks.h"

namespace orim::agents {

// An agent reference: none, an id, a text (decimal digits are an id,
// anything else a slug) or an agent record (its id is used).
using Ref = std::variant<std::monostate, int64_t, std::string, store::Agent>;

// An attachment of a review item, stored as given.
struct FileRef {
  std::string id;
  std::string name;
  std::string mime;
  int64_t size = 0;
  json::Obj ToJSON() const;
};

// The core orchestration, as far as sub-agents use it.
class CorePort {
 public:
  virtual ~CorePort() = default;
  // The referenced agent; an absent, empty or unknown reference is the
  // core's agent-not-found error.
  virtual Result<store::Agent> AgentRow(const base::Context& ctx, const Ref& ref) = 0;
  // The agent's chat task (made on first use; a draft is refused with the
  // core's agent-state error); with no agent the main chat.
  virtual Result<store::Task> ChatTask(const base::Context& ctx, const store::Agent* agent) = 0;
  // The owner's last look at the main chat, none when unset.
  virtual Result<std::optional<double>> ChatSeen(const base::Context& ctx) = 0;
  // The core's agent-state error with this message (HTTP 409).
  virtual Error AgentStateError(std::string msg) = 0;
};

// The task runner, as far as sub-agents use it, is runner::AgentRuns.

// A work list item, as far as sub-agents read it.
struct WorkItem {
  std::string Title;
  std::string State;
};

// A parsed work list: its status text and items.
struct WorkList {
  std::string Status;
  std::vector<WorkItem> Items;
};

// The work service (work lists and logs of the workspace), as far as
// sub-agents use it. Folders are workspace-relative ("Agent/Agents/x").
class WorkPort {
 public:
  virtual ~WorkPort() = default;
  virtual Result<WorkList> ReadOpen(const base::Context& ctx, const std::string& folder) = 0;
  // ReadOpen of each folder, in order (the settings read once for all).
  virtual std::vector<Result<WorkList>> ReadOpens(const base::Context& ctx,
                                                  const std::vector<std::string>& folders) = 0;
  // At most limit entries newer than since, newest first, as JSON objects.
  virtual Result<json::List> ReadLog(const base::Context& ctx, const std::string& folder,
                                     int limit, std::optional<double> since) = 0;
  virtual Result<void> AddItem(const base::Context& ctx, const std::string& folder,
                               const std::string& title, const std::string& state,
                               const json::Value& due, const std::string& note,
                               const std::string& author) = 0;
  // The work list's text with the status replaced (a status too long is
  // an error).
  virtual Result<std::string> SetStatusIn(const std::string& text, const std::string& status) = 0;
  // The owner's time zone (UTC when unset or unknown).
  virtual const date::time_zone* Zone(const base::Context& ctx) = 0;
};

// The work states, in order.
inline constexpr const char* kWorkStates[] = {"in_progress", "waiting", "planned", "done"};

}  // namespace orim::agents
