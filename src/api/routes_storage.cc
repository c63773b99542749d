// The storage routes: what the main chat or one sub-agent holds (sent
// attachments, uploads, made files), the per-owner summary, the delete of
// one attachment or one task-folder file, and the clear of a whole group
// for one owner. The core lists, classifies and deletes.
#include "agents/agents.h"
#include "api/body.h"
#include "api/files.h"
#include "api/routes.h"
#include "api/server.h"
#include "core/core.h"

namespace orim::api {

namespace {

// The owner a reference names: "main" is the main chat; anything else is
// a sub-agent by slug or id.
struct Owner {
  store::AgentRef ref;
  std::optional<int64_t> chat;
};

Result<Owner> agentOwner(Server& s, const base::Context& ctx, const std::string& ref) {
  agents::Service* a = TRY(agentsOf(s));
  store::Agent row = TRY(domainErr(a->Row(ctx, agents::Ref(ref)), 400));
  return Owner{store::AgentRef(row.ID), row.ChatTaskID};
}

json::Value okAnswer() { return json::Obj{{"ok", true}}; }

}  // namespace

void Server::registerStorage() {
  Register("GET /api/agents/{slug}/files", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             core::Core* f = TRY(files());
             Owner o = TRY(agentOwner(*this, r.Ctx(), std::string(r.PathValue("slug"))));
             return json::Value(TRY(f->Files().FilesOf(r.Ctx(), o.ref, o.chat)).ToJSON());
           }));

  Register("GET /api/chat/files", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             core::Core* f = TRY(files());
             return json::Value(TRY(f->Files().FilesOf(r.Ctx(), store::AgentRef("main"), std::nullopt)).ToJSON());
           }));

  Register("DELETE /api/files/{file_id}", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             core::Core* f = TRY(files());
             core::Deleted d = f->Files().DeleteAttachment(r.Ctx(), r.PathValue("file_id"));
             if (d.err) return Fail(*d.err);
             if (!d.deleted) return Fail(ErrNotFound());
             return okAnswer();
           }));

  Register("DELETE /api/fs/file", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             Params p(r);
             const std::string path = p.required("path");
             TRY(p.Err());
             core::Core* f = TRY(files());
             TRY(viewErr(f->Files().DeleteTaskFile(r.Ctx(), path)));
             return okAnswer();
           }));

  Register("GET /api/storage", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             core::Core* f = TRY(files());
             return json::Value(TRY(f->Files().Storage(r.Ctx())).ToJSON());
           }));

  Register("POST /api/storage/clear", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             Params p(r);
             const std::string owner = p.required("owner");
             const std::string kind = p.literal("kind", "all", {"media", "artifacts", "all"});
             TRY(p.Err());
             core::Core* f = TRY(files());
             Owner o{store::AgentRef("main"), std::nullopt};
             if (owner != "main") o = TRY(agentOwner(*this, r.Ctx(), owner));
             auto [count, bytes] = TRY(f->Files().ClearFiles(r.Ctx(), o.ref, o.chat, kind));
             return json::Value(json::Obj{{"bytes", bytes}, {"deleted", count}});
           }));
}

}  // namespace orim::api
