// Messages: the visible turns of a task's conversation, their input and
// event, and the per-chat summaries of the conversation list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace orim::store {

struct Message {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string Role;  // user, assistant or system
  std::string Text;
  double TS = 0;
  // 1: an owner turn no engine run has received yet; else 0. The stored
  // column has a third value, 2: the message was written to a live run's
  // input and its engine has not yet shown that it took the turn up (after
  // a crash the recovery hands it back to pending; the take-up or the run's
  // recorded end makes it 0). Every reader treats 2 as 0, delivered: a
  // record read from the store carries 0 for it, and only a stored 1 counts
  // as pending (as an earlier build's claims and pending tests also do).
  int64_t Pending = 0;
  json::Value Files;    // list of {id, name, mime, size}, or null
  int64_t Notify = 0;   // 1: sent to the owner as a notification
  json::Value Event;    // structured input, or null; {"quiet": true} hides the turn

  // The JSON form: keys id, task_id, role, text, ts, pending, files, notify,
  // event.
  json::Obj ToJSON() const;
};

struct NewMessage {
  int64_t TaskID = 0;
  std::string Role;
  std::string Text;
  bool Pending = false;
  json::Value Files;  // any JSON-able value; an empty one is stored as null
  bool Notify = false;
  json::Value Event;
  // Written to a live run whose engine has not taken it up yet: stored with
  // pending 2 (Pending, when also set, wins).
  bool Untaken = false;
};

struct MessagePage {
  std::vector<Message> Messages;  // oldest first
  bool More = false;              // older messages remain
};

struct ChatSummary {
  std::string Status;           // the chat task's status
  std::optional<Message> Last;  // the chat's last line
  int64_t Unread = 0;
};

// {"type": "message", "message": <the message>}
json::Obj MessageEvent(const Message& m);

// emptyToNil converts the value and gives none when its Python truth value
// is false (null, false, zero, "", [], {}), else the cleaned value.
Result<std::optional<json::Value>> emptyToNil(const json::Value& v);

}  // namespace orim::store
