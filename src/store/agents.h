// Sub-agents: the rows of the agents table, the input of AddAgent and the
// per-agent counts of open work for the owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace orim::store {

// The agent statuses, in the order their check message lists them.
inline constexpr std::string_view kAgentStatuses[] = {"draft", "active", "paused", "archived"};
// The fields UpdateAgent may change.
inline constexpr std::string_view kAgentColumns[] = {
    "name",         "goal",        "responsibilities", "ask_first", "status",
    "chat_task_id", "status_note", "last_seen",        "avatar",    "handle"};

struct Agent {
  int64_t ID = 0;
  std::string Slug;    // unique, exact case
  std::string Handle;  // the mention name without "@"; empty while it has none
  std::string Name;
  std::string Goal;
  std::string Responsibilities;
  std::string AskFirst;
  std::string Status;  // draft, active, paused, archived
  std::optional<int64_t> ChatTaskID;
  std::string StatusNote;
  std::optional<double> LastSeen;
  double Created = 0;
  double Updated = 0;
  std::string Avatar;

  // Keys id, slug, handle, name, goal, responsibilities, ask_first, status,
  // chat_task_id, status_note, last_seen, created, updated, avatar.
  json::Obj ToJSON() const;
};

struct NewAgent {
  std::string Slug = {};
  std::string Name = {};
  std::string Goal = {};
  std::string Responsibilities = {};
  std::string AskFirst = {};
  std::string Status = {};  // "": active
  std::string Handle = {};  // "": automatic
};

struct AgentCounts {
  int64_t OpenInbox = 0;
  int64_t SnoozedInbox = 0;
  int64_t OpenQuestions = 0;

  json::Obj ToJSON() const;
};

}  // namespace orim::store
