// The operator socket's routes: what command-line processes of the same
// user ask the running server to do inside its own process (clear a chat,
// the account sign-in and sign-out, the update operations, background
// jobs). The socket itself has no authentication: it is protected by its
// owner-only folder and the listener's same-user peer check.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "httpd/router.h"
#include "json/json.h"

namespace orim::store {
class Store;
}
namespace orim::core {
class ChatService;
class TaskService;
}
namespace orim::kelmoauth {
class Manager;
}
namespace orim::api {
class UpdateAPI;
}

namespace orim::daemon {

// Carries the HTTP status a failure must be answered with.
struct opsStatusErr {
  int code = 500;
};
Error OpsStatusError(int code, std::string msg);

// What the routes reach; each may be absent.
struct OpsDeps {
  store::Store* Store = nullptr;
  // The core's chats (clears) and tasks (background work).
  core::ChatService* Chats = nullptr;
  core::TaskService* Tasks = nullptr;
  // The account manager; absent: the sign-in routes answer 503.
  std::function<kelmoauth::Manager*()> Kelmo;
  std::function<api::UpdateAPI*()> Update;
  base::LogFunc Logf;
};

// The route table of the operator socket.
httpd::Router OpsRouter(const OpsDeps& deps);

// The HTTP status of a failed chat clear: 404 for an unknown agent or
// conversation, 409 for an agent in the wrong state, 400 for a bad value,
// 500 otherwise.
int opsStatus(const Error& err);

// decodeStrict reads one JSON object that may hold only the given keys,
// each of the given kind (null leaves it out); errors read like a strict
// JSON decoder's ("EOF" for an empty body, `json: unknown field "x"`).
// `rest` receives what follows the object.
struct FieldRule {
  std::string_view Name;
  json::Value::Kind Kind;
  bool Integer = false;  // a number that must be a whole int64
};
Result<json::Obj> decodeStrict(std::string_view body, std::string_view record,
                               std::initializer_list<FieldRule> fields, std::string_view* rest = nullptr);

}  // namespace orim::daemon
