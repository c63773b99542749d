/*
 * Shared request checks, body field builders and the table of route groups. A handler calls the
 * path and body helpers first; a failure travels back as a Result holding a ValidationError, whose
 * list can carry several field errors at once. The value checks are plain functions, so a body
 * model can attach them to a field by pointer. The route table is a static built on first use, and
 * the index is a flat copy of its rows, also built once. A route therefore enters the index
 * through the table and not through its registration.
 */
#include "api/routes.h"


namespace orim::api {

// The bare FieldError from pathIntItem is wrapped here into a list of one. pathAndBody calls
// pathIntItem itself instead of this function, because it has to merge the bare item with the
// body's items.
Result<int64_t> pathInt(const httpd::Request& r, std::string_view name) {
  auto v = pathIntItem(r, name);
  if (!v) return Fail(ValidationError{{std::move(v).error()}});
  return *v;
}

// Both inputs are read before either is judged, so a caller who got both wrong hears of both. With
// a segment that is no integer and a body lacking two required fields, the answer lists three
// items: the path's, then the two of the body.
Result<std::pair<int64_t, json::Obj>> pathAndBody(httpd::Request& r, std::string_view name, const Model& m) {
  auto id = pathIntItem(r, name);
  // Decoding runs even when the path integer has already failed, since a body that cannot be read
  // takes precedence over the path item.
  auto body = m.decode(r);
  std::vector<FieldError> items;
  if (!body) {
    // A null result means the failure is not a list of field errors. It is passed on unchanged,
    // and a bad path segment is then not mentioned.
    const ValidationError* v = AsValidation(body.error());
    if (v == nullptr) return Fail(body.error());
    // Pushed before the body's items are appended; this order is what puts the path first in the
    // answer.
    if (!id) items.push_back(id.error());
    items.insert(items.end(), v->Items.begin(), v->Items.end());
    return Fail(ValidationError{std::move(items)});
  }
  // Reached with a good body, so the path item is the sole error and may be moved out.
  if (!id) return Fail(ValidationError{{std::move(id).error()}});
  return std::make_pair(*id, std::move(*body));
}

// Hands the value back in the shape it came in: a text is not split and a list is not joined, so
// the receiver must cope with both. An empty list passes, because the loop finds nothing to
// refuse. A null is accepted on its own but not inside a list: ["a", null] fails at its second
// item.
Result<json::Value> textOrLines(const json::Value& v) {
  if (v.IsNull() || v.IsString()) return v;
  if (const json::List* l = v.IfList()) {
    for (const json::Value& item : *l) {
      if (!item.IsString()) return Fail(orim::Error("Input should be a valid string"));
    }
    return v;
  }
  return Fail(orim::Error("Input should be a valid string or list of strings"));
}

// Numbers come out in one form and texts stay texts: 3 becomes 3.0, true becomes 1.0, while "3" is
// returned as the text it was and is not parsed.
Result<json::Value> numOrStr(const json::Value& v) {
  if (v.IsNull() || v.IsString()) return v;
  if (const bool* b = v.IfBool()) return Float(*b ? 1.0 : 0.0);
  if (v.IsNumber()) {
    // A number that yields no double does not return here; it falls through to the error below.
    if (auto d = v.Double()) return Float(*d);
  }
  return Fail(orim::Error("Input should be a valid number or string"));
}

// Sets just the name, kind and required flag. A caller that needs a tighter field changes the
// returned copy, as the avatar commit body does with max.
Field requiredText(std::string name) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kText;
  f.required = true;
  return f;
}

// The default is a JSON value and not a string, so it can be null. Together with nullable this
// lets a handler treat a field that was left out and one sent as null alike.
Field optionalText(std::string name, json::Value def, bool nullable) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kText;
  f.nullable = nullable;
  f.def = std::move(def);
  return f;
}

// Unlike optionalText there is no nullable choice here; the field keeps whatever Field starts
// with.
Field optionalBool(std::string name, bool def) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kBool;
  f.def = def;
  return f;
}

// ---- the route groups and the route index ---------------------------------------------------------------

namespace {

// Short names for the access levels, so that a table row fits on one line. The last of the four is
// used by a single route, POST /api/setup/owner.
constexpr Access P = Access::kPublic;
constexpr Access S = Access::kSession;
constexpr Access R = Access::kSessionReauth;
constexpr Access U = Access::kSetup;

}  // namespace

// The one table of the route groups: New makes and mounts the groups that
// have a maker, in this order; the route index is read from it.
const std::vector<Server::RouteGroup>& Server::RouteGroups() {
  // A group is its name, its maker and its routes; a route is its pattern, its access and, where
  // given, the plain flag. Patterns and access levels are written again where a group's Mount
  // registers them, so a change to a route has to be made in both places to keep the index true.
  // The groups with nullptr as maker, from EnableSearch down, have nothing for New to construct
  // and are listed for the index. GET /api/agents/{slug}/avatar shows the plain flag: its handler
  // is registered directly, without s_.route.
  static const std::vector<RouteGroup> kGroups = {
      {"HealthRoutes", healthRoutes, {
          {"GET /health", P, true},
      }},
      {"SetupRoutes", setupRoutes, {
          {"GET /api/setup/state", P},
          {"POST /api/setup/progress", S},
          {"POST /api/setup/claude-check", S},
      }},
      {"AuthRoutes", authRoutes, {
          {"POST /api/login", P},
          {"POST /api/logout", P},
          {"POST /api/reauth", S},
          {"POST /api/password", R},
          {"GET /api/sessions", S},
          {"DELETE /api/sessions", S},
          {"DELETE /api/sessions/{session_id}", S},
      }},
      {"SettingsRoutes", settingsRoutes, {
          {"GET /api/settings", S},
          {"PATCH /api/settings", S},
      }},
      {"ConfigRoutes", configRoutes, {
          {"GET /api/config/schema", S},
          {"GET /api/config/{section}", S},
          {"PATCH /api/config/{section}", S},
          {"DELETE /api/config/secret/{key}", R},
      }},
      {"KelmoAuthRoutes", kelmoAuthRoutes, {
          {"POST /api/kelmo/signin/start", R},
          {"GET /api/kelmo/signin", S},
          {"DELETE /api/kelmo/signin", S},
          {"POST /api/kelmo/signin/paste", S},
          {"POST /api/kelmo/signin/confirm", S},
          {"POST /api/kelmo/signout", R},
          {"POST /api/kelmo/check", S},
          {"GET /api/kelmo/wallet", S},
          {"POST /api/kelmo/resume", S},
      }},
      {"StatusRoutes", statusRoutes, {
          {"GET /api/status", S},
          {"POST /api/doctor", S},
      }},
      {"TasksRoutes", tasksRoutes, {
          {"GET /api/tasks", S},
          {"GET /api/tasks/{task_id}", S},
          {"POST /api/tasks/{task_id}/messages", S},
          {"POST /api/tasks/{task_id}/stop", S},
      }},
      {"FilesRoutes", filesRoutes, {
          {"POST /api/tasks/{task_id}/files", S},
          {"GET /api/files/{file_id}", S, true},
          {"GET /api/fs/file", S},
          {"GET /api/fs/raw", S, true},
      }},
      {"StorageRoutes", storageRoutes, {
          {"GET /api/agents/{slug}/files", S},
          {"GET /api/chat/files", S},
          {"DELETE /api/files/{file_id}", S},
          {"DELETE /api/fs/file", S},
          {"GET /api/storage", S},
          {"POST /api/storage/clear", S},
      }},
      {"ChatRoutes", chatRoutes, {
          {"GET /api/chat", S},
          {"POST /api/chat", S},
          {"POST /api/chat/clear", S},
          {"GET /api/models", S},
          {"PUT /api/chat/model", S},
          {"POST /api/chat/compact", S},
          {"POST /api/chat/seen", S},
      }},
      {"QuestionsRoutes", questionsRoutes, {
          {"GET /api/questions", S},
          {"POST /api/questions/{qid}/answer", S},
      }},
      {"UsageRoutes", usageRoutes, {
          {"GET /api/usage", S},
      }},
      {"SystemRoutes", systemRoutes, {
          {"GET /api/system", S},
      }},
      {"AgentsRoutes", agentsRoutes, {
          {"GET /api/agents", S},
          {"POST /api/agents", S},
          {"GET /api/agents/{slug}", S},
          {"PATCH /api/agents/{slug}", S},
          {"POST /api/agents/{slug}/pause", S},
          {"POST /api/agents/{slug}/resume", S},
          {"POST /api/agents/{slug}/archive", S},
          {"POST /api/agents/{slug}/activate", S},
          {"POST /api/agents/{slug}/seen", S},
          {"DELETE /api/agents/{slug}", S},
          {"GET /api/agents/{slug}/chat", S},
          {"POST /api/agents/{slug}/chat", S},
          {"POST /api/agents/{slug}/chat/clear", S},
          {"PUT /api/agents/{slug}/chat/model", S},
          {"POST /api/agents/{slug}/chat/compact", S},
          {"POST /api/chat/move", S},
          {"GET /api/conversations", S},
      }},
      {"AvatarsRoutes", avatarsRoutes, {
          {"GET /api/agents/{slug}/avatar", S, true},
          {"POST /api/agents/{slug}/avatar", S},
      }},
      {"InboxRoutes", inboxRoutes, {
          {"GET /api/inbox", S},
          {"GET /api/inbox/snooze-presets", S},
          {"GET /api/inbox/{key}", S},
          {"POST /api/inbox/{key}/act", S},
      }},
      {"WorkRoutes", workRoutes, {
          {"GET /api/work", S},
          {"GET /api/work/log", S},
          {"POST /api/work/items", S},
          {"PATCH /api/work/items", S},
          {"PUT /api/work/status", S},
      }},
      {"WikiRoutes", wikiRoutes, {
          {"GET /api/wiki/tree", S},
          {"GET /api/wiki/graph", S},
          {"GET /api/wiki/page", S},
          {"PUT /api/wiki/page", S},
          {"GET /api/skills", S},
          {"GET /api/skills/catalog", S},
          {"POST /api/skills/catalog/{slug}/install", S},
          {"POST /api/skills/catalog/bundles/{name}/install", S},
          {"POST /api/skills/catalog/packs/{slug}/install", S},
          {"DELETE /api/skills/catalog/packs/{slug}", S},
          {"DELETE /api/skills/catalog/{slug}", S},
          {"GET /api/skills/{name}", S},
      }},
      {"RulesRoutes", rulesRoutes, {
          {"GET /api/rules", S},
          {"PUT /api/rules", S},
          {"POST /api/rules/{id}/run", S},
      }},
      {"BridgesRoutes", bridgesRoutes, {
          {"GET /api/bridges", S},
          {"POST /api/bridges/{name}/test", S},
          {"POST /api/bridges/{name}/pairing", R},
          {"POST /api/bridges/{name}/pairing/confirm", R},
          {"POST /api/bridges/{name}/groups/{id}/leave", S},
          {"DELETE /api/bridges/{name}/pairing", S},
      }},
      {"ConnectorsRoutes", connectorsRoutes, {
          {"GET /api/connectors/catalog", S},
          {"POST /api/connectors", S},
          {"PUT /api/connectors/{name}", S},
          {"DELETE /api/connectors/{name}", S},
          {"GET /api/connectors", S},
          {"POST /api/connectors/{name}/test", S},
          {"GET /api/connectors/oauth/callback", P, true},
          {"POST /api/connectors/oauth/complete", S},
          {"POST /api/connectors/{name}/signin", R},
          {"POST /api/connectors/{name}/signin/paste", S},
          {"DELETE /api/connectors/{name}/signin/pending", S},
          {"DELETE /api/connectors/{name}/signin", R},
      }},
      {"ToolsRoutes", toolsRoutes, {
          {"GET /api/tools/kelmo-mcp", S},
      }},
      {"UpdateRoutes", updateRoutes, {
          {"GET /api/update", S},
          {"POST /api/update/check", S},
          {"POST /api/update/apply", S},
      }},
      {"BrowserToolsRoutes", browserToolsRoutes, {
          {"GET /api/tools/browser-harness", S},
      }},
      {"NetworkRoutes", networkRoutes, {
          {"POST /api/network/test", S},
      }},
      {"AccessRoutes", accessRoutes, {
          {"GET /api/access", S},
          {"PUT /api/access", R},
          {"POST /api/access/check-domain", S},
      }},
      {"GoogleRoutes", googleRoutes, {
          {"GET /api/google", S},
          {"PUT /api/google", R},
          {"POST /api/google/signin", R},
          {"POST /api/google/signin/paste", S},
          {"DELETE /api/google/signin/pending", S},
          {"DELETE /api/google/signin", R},
          {"POST /api/google/test", S},
      }},
      {"BrowserRoutes", browserRoutes, {
          {"GET /api/browser/tabs", S},
          {"GET /api/browser/instances", S},
          {"GET /api/browser/favicon", S, true},
          {"GET /ws/browser", S, true},
      }},
      {"WSRoutes", wsRoutes, {
          {"GET /ws", S, true},
      }},
      {"MetricsRoutes", metricsRoutes, {
          {"GET /metrics", P, true},
      }},
      {"StaticRoutes", staticRoutes, {
          {"/", P, true},
      }},
      {"EnableSearch", nullptr, {
          {"GET /api/search", S},
      }},
      {"EnableLegacyClaim", nullptr, {
          {"POST /api/setup/owner", U},
      }},
      {"EnableDesktopHandoff", nullptr, {
          {"GET /api/desktop/handoff", P, true},
      }},
      {"EnableDesktopUploads", nullptr, {
          {"POST /api/uploads", S},
          {"PUT /api/uploads/{upload_id}/{index}", S},
          {"POST /api/tasks/{task_id}/files/commit", S},
          {"POST /api/agents/{slug}/avatar/commit", S},
      }},
      {"EnableDesktopRemote", nullptr, {
          {"GET /api/desktop/remote-access", S},
          {"PUT /api/desktop/remote-access", S},
      }},
      {"EnableDesktopBrowser", nullptr, {
          {"POST /api/desktop/browser/start", S},
          {"PUT /api/desktop/own-chrome", S},
          {"POST /api/desktop/own-chrome/open-inspect", S},
      }},
  };
  return kGroups;
}

// The lambda runs once, on the first call, and initialization of a local static is thread-safe in
// C++. Rows keep the table's order: HealthRoutes gives row 0, SetupRoutes rows 1 to 3, and
// AuthRoutes starts at row 4.
const std::vector<IndexedRoute>& RouteIndex() {
  static const std::vector<IndexedRoute> kIndex = [] {
    std::vector<IndexedRoute> out;
    // The rows hold string views of the registrar and pattern, so the texts must outlive the
    // index. They do, because the table is itself static and is completed before the index is.
    for (const Server::RouteGroup& g : Server::RouteGroups()) {
      // Groups without a maker are not skipped, so their routes are in the index whether or not
      // the matching Enable method has run.
      for (const Server::GroupRoute& r : g.routes) out.push_back(IndexedRoute{g.name, r.pattern, r.access, r.plain});
    }
    return out;
  }();
  return kIndex;
}

}  // namespace orim::api
