// Tasks: the records of the tasks table (background tasks and chats), the
// input of AddTask, the list filter and the task event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"
#include "store/helpers.h"

namespace orim::store {

struct Task {
  int64_t ID = 0;
  std::string Kind;    // "chat" or "task"
  std::string Title;
  std::string Prompt;
  std::string Status;  // queued, running, waiting, done, failed, cancelled
  int64_t Batch = 0;   // 1: started only inside the night window while it has no session
  std::optional<std::string> SessionID;
  std::optional<std::string> Result;
  double Created = 0;
  double Updated = 0;
  std::optional<int64_t> RetryOf;
  std::optional<int64_t> AgentID;  // none: the main agent
  std::string Model;               // "": the default model
  std::optional<std::string> AgentSlug;  // read from agents by the task's agent_id

  // The JSON form: keys id, kind, title, prompt, status, batch, session_id,
  // result, created, updated, retry_of, agent_id, model, agent_slug.
  json::Obj ToJSON() const;
};

struct NewTask {
  std::string Prompt;
  std::string Title;
  std::string Kind;  // "" stands for "task"
  bool Batch = false;
  std::optional<int64_t> RetryOf;
  std::optional<int64_t> AgentID;
  std::string Model;
};

struct TaskFilter {
  std::string Status;  // comma-separated statuses
  int64_t Limit = 0;   // 0: 200; negative: no limit
  std::string Q;       // searched in the folded title and prompt
  int64_t Before = 0;  // only ids below it (0: no bound)
  AgentRef Agent;
  std::string Kind;
  std::optional<double> UpdatedAfter;
};

// The columns UpdateTask may change.
inline constexpr std::string_view kTaskColumns[] = {
    "kind",    "title",   "prompt",   "status",   "batch", "session_id",
    "result",  "created", "updated",  "retry_of", "agent_id", "model",
};

// {"type": "task", "task": <the task>}
json::Obj TaskEvent(const Task& t);

}  // namespace orim::store
