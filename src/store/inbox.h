// The owner's inbox items that are not questions: reviews, alerts,
// follow-ups of due work and drafts of new sub-agents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "store/helpers.h"

namespace orim::store {

// Kinds and statuses in the order their check messages list them.
inline constexpr std::string_view kInboxKinds[] = {"review", "alert", "followup", "agent_draft"};
inline constexpr std::string_view kInboxStatuses[] = {"open", "handled", "dismissed", "snoozed"};
// The columns UpdateInboxItem may change.
inline constexpr std::string_view kInboxColumns[] = {
    "title", "body", "ref", "files", "status", "snooze_until", "outcome", "response"};

struct InboxItem {
  int64_t ID = 0;
  std::optional<int64_t> AgentID;  // none: the main agent
  std::string Kind;
  std::string Title;
  std::string Body;
  json::Value Ref;    // what the item is about, or null
  json::Value Files;  // the attached files, or null
  std::string Status;
  std::optional<double> SnoozeUntil;
  std::optional<std::string> Outcome;
  std::optional<std::string> Response;
  double Created = 0;
  double Updated = 0;

  json::Obj ToJSON() const;
};

struct NewInboxItem {
  std::string Kind = {};
  std::string Title = {};
  std::string Body = {};
  std::optional<int64_t> AgentID = {};
  json::Value Ref = {};    // null: none
  json::Value Files = {};  // stored as null when empty in the Python sense
};

// A change map of UpdateInboxItem: field name to its new value. ref and
// files take any JSON value (null: NULL); the other fields a text, a number
// or null.
using InboxChanges = std::map<std::string, json::Value>;

struct InboxFilter {
  AgentRef Agent = {};                      // none: every agent
  std::vector<std::string> Status = {};     // empty entries are skipped
  std::vector<std::string> Kind = {};       // likewise
  std::optional<double> CreatedAfter = {};  // only items created strictly after
  int64_t Limit = 0;                        // 0: 1000; negative: no limit
  bool Newest = false;                      // the newest Limit items, oldest first
};

// The items ReopenSnoozed reopened, and the database error that stopped it
// (the items reopened before it are still reported).
struct ReopenedItems {
  std::vector<InboxItem> Items;
  std::optional<Error> Err;
};

}  // namespace orim::store
