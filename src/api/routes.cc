#include "api/routes.h"

#include "core/errors.h"
#include "registry/entry.h"
#include "runner/runner.h"

namespace orim::api {

Result<int64_t> pathInt(const httpd::Request& r, std::string_view name) {
  auto v = pathIntItem(r, name);
  if (!v) return Fail(ValidationError{{std::move(v).error()}});
  return *v;
}

Result<std::pair<int64_t, json::Obj>> pathAndBody(httpd::Request& r, std::string_view name, const Model& m) {
  auto id = pathIntItem(r, name);
  auto body = m.decode(r);
  std::vector<FieldError> items;
  if (!body) {
    const ValidationError* v = AsValidation(body.error());
    if (v == nullptr) return Fail(body.error());
    if (!id) items.push_back(id.error());
    items.insert(items.end(), v->Items.begin(), v->Items.end());
    return Fail(ValidationError{std::move(items)});
  }
  if (!id) return Fail(ValidationError{{std::move(id).error()}});
  return std::make_pair(*id, std::move(*body));
}

Error coreErrOf(const orim::Error& err, int status, bool& mapped) {
  mapped = true;
  if (Is(err, core::kErrAgentNotFound)) return errDetail(404, "agent not found");
  if (Is(err, core::kErrNotFound)) return errDetail(404, "not found");
  if (const auto* e = As<core::AgentStateError>(err)) return errDetail(status == 400 ? 400 : 409, e->Msg);
  if (status != 0) {
    if (const auto* e = As<core::ValueError>(err)) return errDetail(status, e->Msg);
    if (const auto* e = As<runner::ValueError>(err)) return errDetail(status, e->Msg);
  }
  mapped = false;
  return Error{};
}

orim::Error coreErr(const orim::Error& err, int status) {
  // An HTTP or validation error is already an answer.
  if (AsError(err) != nullptr || AsValidation(err) != nullptr) return err;
  bool mapped = false;
  Error e = coreErrOf(err, status, mapped);
  return mapped ? e.Err() : err;
}

orim::Error registryErr(const orim::Error& err) {
  const registry::Error* e = registry::AsError(err);
  if (e == nullptr) return err;
  Error out;
  out.Status = 422;
  out.Body = json::Obj{{"errors", json::Obj{{e->Key, e->Msg}}}};
  return out.Err();
}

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

Result<json::Value> numOrStr(const json::Value& v) {
  if (v.IsNull() || v.IsString()) return v;
  if (const bool* b = v.IfBool()) return Float(*b ? 1.0 : 0.0);
  if (v.IsNumber()) {
    if (auto d = v.Double()) return Float(*d);
  }
  return Fail(orim::Error("Input should be a valid number or string"));
}

Field requiredText(std::string name) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kText;
  f.required = true;
  return f;
}

Field optionalText(std::string name, json::Value def, bool nullable) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kText;
  f.nullable = nullable;
  f.def = std::move(def);
  return f;
}

Field optionalBool(std::string name, bool def) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kBool;
  f.def = def;
  return f;
}

// ---- the route index ---------------------------------------------------------------

namespace {

constexpr Access P = Access::kPublic;
constexpr Access S = Access::kSession;
constexpr Access R = Access::kSessionReauth;
constexpr Access U = Access::kSetup;

}  // namespace

const std::vector<IndexedRoute>& RouteIndex() {
  static const std::vector<IndexedRoute> kIndex = {
      {"registerHealth", "GET /health", P, true},
      {"registerSetup", "GET /api/setup/state", P},
      {"registerSetup", "POST /api/setup/progress", S},
      {"registerSetup", "POST /api/setup/claude-check", S},
      {"registerAuth", "POST /api/login", P},
      {"registerAuth", "POST /api/logout", P},
      {"registerAuth", "POST /api/reauth", S},
      {"registerAuth", "POST /api/password", R},
      {"registerAuth", "GET /api/sessions", S},
      {"registerAuth", "DELETE /api/sessions", S},
      {"registerAuth", "DELETE /api/sessions/{session_id}", S},
      {"registerSettings", "GET /api/settings", S},
      {"registerSettings", "PATCH /api/settings", S},
      {"registerConfig", "GET /api/config/schema", S},
      {"registerConfig", "GET /api/config/{section}", S},
      {"registerConfig", "PATCH /api/config/{section}", S},
      {"registerConfig", "DELETE /api/config/secret/{key}", R},
      {"registerKelmoAuth", "POST /api/kelmo/signin/start", R},
      {"registerKelmoAuth", "GET /api/kelmo/signin", S},
      {"registerKelmoAuth", "DELETE /api/kelmo/signin", S},
      {"registerKelmoAuth", "POST /api/kelmo/signin/paste", S},
      {"registerKelmoAuth", "POST /api/kelmo/signin/confirm", S},
      {"registerKelmoAuth", "POST /api/kelmo/signout", R},
      {"registerKelmoAuth", "POST /api/kelmo/check", S},
      {"registerKelmoAuth", "GET /api/kelmo/wallet", S},
      {"registerKelmoAuth", "POST /api/kelmo/resume", S},
      {"registerStatus", "GET /api/status", S},
      {"registerStatus", "POST /api/doctor", S},
      {"registerTasks", "GET /api/tasks", S},
      {"registerTasks", "GET /api/tasks/{task_id}", S},
      {"registerTasks", "POST /api/tasks/{task_id}/messages", S},
      {"registerTasks", "POST /api/tasks/{task_id}/stop", S},
      {"registerFiles", "POST /api/tasks/{task_id}/files", S},
      {"registerFiles", "GET /api/files/{file_id}", S, true},
      {"registerFiles", "GET /api/fs/file", S},
      {"registerFiles", "GET /api/fs/raw", S, true},
      {"registerStorage", "GET /api/agents/{slug}/files", S},
      {"registerStorage", "GET /api/chat/files", S},
      {"registerStorage", "DELETE /api/files/{file_id}", S},
      {"registerStorage", "DELETE /api/fs/file", S},
      {"registerStorage", "GET /api/storage", S},
      {"registerStorage", "POST /api/storage/clear", S},
      {"registerChat", "GET /api/chat", S},
      {"registerChat", "POST /api/chat", S},
      {"registerChat", "POST /api/chat/clear", S},
      {"registerChat", "GET /api/models", S},
      {"registerChat", "PUT /api/chat/model", S},
      {"registerChat", "POST /api/chat/compact", S},
      {"registerChat", "POST /api/chat/seen", S},
      {"registerQuestions", "GET /api/questions", S},
      {"registerQuestions", "POST /api/questions/{qid}/answer", S},
      {"registerUsage", "GET /api/usage", S},
      {"registerSystem", "GET /api/system", S},
      {"registerAgents", "GET /api/agents", S},
      {"registerAgents", "POST /api/agents", S},
      {"registerAgents", "GET /api/agents/{slug}", S},
      {"registerAgents", "PATCH /api/agents/{slug}", S},
      {"registerAgents", "POST /api/agents/{slug}/pause", S},
      {"registerAgents", "POST /api/agents/{slug}/resume", S},
      {"registerAgents", "POST /api/agents/{slug}/archive", S},
      {"registerAgents", "POST /api/agents/{slug}/activate", S},
      {"registerAgents", "POST /api/agents/{slug}/seen", S},
      {"registerAgents", "DELETE /api/agents/{slug}", S},
      {"registerAgents", "GET /api/agents/{slug}/chat", S},
      {"registerAgents", "POST /api/agents/{slug}/chat", S},
      {"registerAgents", "POST /api/agents/{slug}/chat/clear", S},
      {"registerAgents", "PUT /api/agents/{slug}/chat/model", S},
      {"registerAgents", "POST /api/agents/{slug}/chat/compact", S},
      {"registerAgents", "POST /api/chat/move", S},
      {"registerAgents", "GET /api/conversations", S},
      {"registerAvatars", "GET /api/agents/{slug}/avatar", S, true},
      {"registerAvatars", "POST /api/agents/{slug}/avatar", S},
      {"registerInbox", "GET /api/inbox", S},
      {"registerInbox", "GET /api/inbox/snooze-presets", S},
      {"registerInbox", "GET /api/inbox/{key}", S},
      {"registerInbox", "POST /api/inbox/{key}/act", S},
      {"registerWork", "GET /api/work", S},
      {"registerWork", "GET /api/work/log", S},
      {"registerWork", "POST /api/work/items", S},
      {"registerWork", "PATCH /api/work/items", S},
      {"registerWork", "PUT /api/work/status", S},
      {"registerWiki", "GET /api/wiki/tree", S},
      {"registerWiki", "GET /api/wiki/graph", S},
      {"registerWiki", "GET /api/wiki/page", S},
      {"registerWiki", "PUT /api/wiki/page", S},
      {"registerWiki", "GET /api/skills", S},
      {"registerWiki", "GET /api/skills/catalog", S},
      {"registerWiki", "POST /api/skills/catalog/{slug}/install", S},
      {"registerWiki", "POST /api/skills/catalog/bundles/{name}/install", S},
      {"registerWiki", "POST /api/skills/catalog/packs/{slug}/install", S},
      {"registerWiki", "DELETE /api/skills/catalog/packs/{slug}", S},
      {"registerWiki", "DELETE /api/skills/catalog/{slug}", S},
      {"registerWiki", "GET /api/skills/{name}", S},
      {"registerRules", "GET /api/rules", S},
      {"registerRules", "PUT /api/rules", S},
      {"registerRules", "POST /api/rules/{id}/run", S},
      {"registerBridges", "GET /api/bridges", S},
      {"registerBridges", "POST /api/bridges/{name}/test", S},
      {"registerBridges", "POST /api/bridges/{name}/pairing", R},
      {"registerBridges", "POST /api/bridges/{name}/pairing/confirm", R},
      {"registerBridges", "POST /api/bridges/{name}/groups/{id}/leave", S},
      {"registerBridges", "DELETE /api/bridges/{name}/pairing", S},
      {"registerConnectors", "GET /api/connectors/catalog", S},
      {"registerConnectors", "POST /api/connectors", S},
      {"registerConnectors", "PUT /api/connectors/{name}", S},
      {"registerConnectors", "DELETE /api/connectors/{name}", S},
      {"registerConnectors", "GET /api/connectors", S},
      {"registerConnectors", "POST /api/connectors/{name}/test", S},
      {"registerConnectors", "GET /api/connectors/oauth/callback", P, true},
      {"registerConnectors", "POST /api/connectors/oauth/complete", S},
      {"registerConnectors", "POST /api/connectors/{name}/signin", R},
      {"registerConnectors", "POST /api/connectors/{name}/signin/paste", S},
      {"registerConnectors", "DELETE /api/connectors/{name}/signin/pending", S},
      {"registerConnectors", "DELETE /api/connectors/{name}/signin", R},
      {"registerTools", "GET /api/tools/kelmo-mcp", S},
      {"registerUpdate", "GET /api/update", S},
      {"registerUpdate", "POST /api/update/check", S},
      {"registerUpdate", "POST /api/update/apply", S},
      {"registerBrowserTools", "GET /api/tools/browser-harness", S},
      {"registerNetwork", "POST /api/network/test", S},
      {"registerAccess", "GET /api/access", S},
      {"registerAccess", "PUT /api/access", R},
      {"registerAccess", "POST /api/access/check-domain", S},
      {"registerGoogle", "GET /api/google", S},
      {"registerGoogle", "PUT /api/google", R},
      {"registerGoogle", "POST /api/google/signin", R},
      {"registerGoogle", "POST /api/google/signin/paste", S},
      {"registerGoogle", "DELETE /api/google/signin/pending", S},
      {"registerGoogle", "DELETE /api/google/signin", R},
      {"registerGoogle", "POST /api/google/test", S},
      {"registerBrowser", "GET /api/browser/tabs", S},
      {"registerBrowser", "GET /api/browser/instances", S},
      {"registerBrowser", "GET /api/browser/favicon", S, true},
      {"registerBrowser", "GET /ws/browser", S, true},
      {"registerWS", "GET /ws", S, true},
      {"registerStatic", "/", P, true},
      {"EnableLegacyClaim", "POST /api/setup/owner", U},
      {"EnableDesktopHandoff", "GET /api/desktop/handoff", P, true},
      {"EnableDesktopUploads", "POST /api/uploads", S},
      {"EnableDesktopUploads", "PUT /api/uploads/{upload_id}/{index}", S},
      {"EnableDesktopUploads", "POST /api/tasks/{task_id}/files/commit", S},
      {"EnableDesktopUploads", "POST /api/agents/{slug}/avatar/commit", S},
      {"EnableDesktopRemote", "GET /api/desktop/remote-access", S},
      {"EnableDesktopRemote", "PUT /api/desktop/remote-access", S},
      {"EnableDesktopBrowser", "POST /api/desktop/browser/start", S},
      {"EnableDesktopBrowser", "PUT /api/desktop/own-chrome", S},
      {"EnableDesktopBrowser", "POST /api/desktop/own-chrome/open-inspect", S},
  };
  return kIndex;
}

}  // namespace orim::api
