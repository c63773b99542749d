// Questions put to the owner (free questions, approvals, filed decisions)
// and the file records attached to tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace orim::store {

struct Question {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string Kind;                    // "question", "approval" or "decision"
  std::string Text;
  json::Value Options;                 // the offered answers, or null
  json::Value Payload;                 // the caller's data, or null
  std::optional<std::string> Answer;
  std::string Status;                  // "open", "answered", "closed"
  double Created = 0;
  double Updated = 0;

  json::Obj ToJSON() const;
};

// A question with the agent that owns its task (none: the main agent).
struct OwnedQuestion {
  Question Q;
  std::optional<int64_t> AgentID;

  json::Obj ToJSON() const;
};

struct File {
  std::string ID;  // also the stored file's name in the files folder
  int64_t TaskID = 0;
  std::string Name;
  std::string Mime;
  int64_t Size = 0;
  double TS = 0;

  json::Obj ToJSON() const;
};

}  // namespace orim::store
