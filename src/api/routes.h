// What the route handlers share: integer path segments, a path segment
// read together with a body, the mapping of the core's errors to HTTP
// answers, the checks of fields that take a text or lines and a number or a
// text, and the index of every route the API serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/body.h"
#include "api/domainerr.h"
#include "api/errors.h"
#include "api/keep.h"
#include "agents/ports.h"
#include "api/server.h"
#include "base/error.h"
#include "browserharness/browserharness.h"
#include "registry/memo.h"
#include "httpd/request.h"
#include "json/json.h"

namespace orim::api {

// What the status routes keep between calls: the secrets that
// need re-entering and the browser settings until the settings change, and
// the browser found on the disk (with the harness's last start report) for
// at most kDiskMaxAge besides; the whole status answer (per TLS or not,
// its live runner keys set afresh on each answer) while no store commit or
// settings change came after it, for at most StatusKeptFor (the parts that
// come from lookups outside the store: the bridges' and the account's
// state, the browser block, the engine's sign-in and blocked reason).
inline constexpr std::chrono::seconds kDiskMaxAge{2};
using BrowserFound = std::pair<std::string, std::optional<browserharness::StartReport>>;
// A status answer as kept: the object, its live runner keys as they were
// read with it, and its text.
struct KeptStatus {
  json::Obj out;
  json::Obj live;
  EncodedAnswer encoded;
};
struct Server::StatusKeep {
  explicit StatusKeep(std::chrono::milliseconds status_for) : status(status_for, 2) {}
  registry::Memo<std::vector<std::string>> reentry;
  registry::Memo<json::Obj> browser_settings;
  registry::Memo<BrowserFound> browser{kDiskMaxAge};
  Keep<std::shared_ptr<const KeptStatus>> status;
};


// pathInt: the named path segment as an integer, or a 422 with the one
// item located at ("path", name).
Result<int64_t> pathInt(const httpd::Request& r, std::string_view name);

// pathAndBody: the path integer and the decoded body. A body that cannot be
// read (400, 413) is that error alone; otherwise the path item comes first
// and the body's items after it, in one 422.
Result<std::pair<int64_t, json::Obj>> pathAndBody(httpd::Request& r, std::string_view name, const Model& m);

// The field checks: textOrLines takes a text or a list of texts (null
// stays null); numOrStr takes a number (as its double), a text, a boolean
// (1.0, 0.0) or null.
Result<json::Value> textOrLines(const json::Value& v);
Result<json::Value> numOrStr(const json::Value& v);

// Field builders of the body models: a required text, an optional text
// with its default (null allowed when asked), an optional lax boolean.
Field requiredText(std::string name);
Field optionalText(std::string name, json::Value def, bool nullable = false);
Field optionalBool(std::string name, bool def);

// The domain bundle's services and the core's agent chats of the server's
// current core; 503 "the core is not running yet" while there are none.
Result<agents::Service*> agentsOf(Server& s);
Result<inbox::Inbox*> inboxOf(Server& s);
Result<work::Work*> workOf(Server& s);
// The path's {slug}: an agent's slug, or its id in digits.
agents::Ref pathAgent(const httpd::Request& r);
// The agent a reference names; errors through domainErr.
Result<store::Agent> agentRow(Server& s, const base::Context& ctx, const agents::Ref& ref);

// The bodies of the chat routes, the main chat's and each agent's: a
// message {text}, a model choice {model}, a compaction {focus}.
const Model& messageBody();
const Model& modelBody();
const Model& compactBody();

// taskPage: one page of a task (the limit and before query), or 404.
Result<json::Value> taskPage(Chats& c, httpd::Request& r, int64_t id);

// chatMove: POST /api/chat/move, main-chat messages quoted into a
// sub-agent's chat, and a divider left in the main chat.
Result<json::Value> chatMove(Server& s, httpd::Request& r);

// One row of the route index.
struct IndexedRoute {
  std::string_view registrar;  // "ChatRoutes", or the Enable method
  std::string_view pattern;
  Access access = Access::kSession;
  bool plain = false;  // writes its answer itself, not through the adaptor
};
// Every route the API serves, each registrar's routes in mounting order and
// the registrars in the order New runs them, then the routes the wiring
// adds.
const std::vector<IndexedRoute>& RouteIndex();

}  // namespace orim::api
