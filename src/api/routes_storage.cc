// The storage routes: what the main chat or one sub-agent holds (sent
// attachments, uploads, made files), the per-owner summary, the delete of
// one attachment or one task-folder file, and the clear of a whole group
// for one owner. The core lists, classifies and deletes.
#include "agents/agents.h"
#include "api/body.h"
#include "api/files.h"
#include "api/routes.h"
#include "api/server.h"
#include "core/files.h"

namespace orim::api {

namespace {

// The owner a reference names: "main" is the main chat; anything else is
// a sub-agent by slug or id.
struct Owner {
  // Names the owner to the file service: the literal "main", or a reference built from a
  // sub-agent's row ID.
  store::AgentRef ref;
  // Empty for the main chat; for a sub-agent it is the ChatTaskID of its row.
  std::optional<int64_t> chat;
};

// Looks the sub-agent up and builds the reference from the row's ID, so a slug and an id of the
// same agent lead to the same owner. "main" gets no special treatment here: a caller that accepts
// it must handle it before calling.
Result<Owner> agentOwner(Server& s, const base::Context& ctx, const std::string& ref) {
  agents::Service* a = TRY(agentsOf(s));
  store::Agent row = TRY(domainErr(a->Row(ctx, agents::Ref(ref)), 400));
  return Owner{store::AgentRef(row.ID), row.ChatTaskID};
}

json::Value okAnswer() { return json::Obj{{"ok", true}}; }

// The storage routes.
class StorageRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  // The handlers capture this object by pointer, so it must live as long as the server can still
  // call them.
  void Mount() override {
    s_.Register("GET /api/agents/{slug}/files", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  core::FileService* f = TRY(s_.files());
                  Owner o = TRY(agentOwner(s_, r.Ctx(), std::string(r.PathValue("slug"))));
                  return json::Value(TRY(f->FilesOf(r.Ctx(), o.ref, o.chat)).ToJSON());
                }));

    // The main chat has no agent row to look up, so its reference is fixed and its chat is empty.
    s_.Register("GET /api/chat/files", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  core::FileService* f = TRY(s_.files());
                  return json::Value(TRY(f->FilesOf(r.Ctx(), store::AgentRef("main"), std::nullopt)).ToJSON());
                }));

    s_.Register("DELETE /api/files/{file_id}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  core::FileService* f = TRY(s_.files());
                  core::Deleted d = f->DeleteAttachment(r.Ctx(), r.PathValue("file_id"));
                  // The outcome is a plain struct, not a Result, so TRY can't pass its error on.
                  // The error is checked first: otherwise a failed delete would be answered as a
                  // file not found.
                  if (d.err) return Fail(*d.err);
                  if (!d.deleted) return Fail(ErrNotFound());
                  return okAnswer();
                }));

    s_.Register("DELETE /api/fs/file", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const std::string path = p.required("path");
                  // Checked before the file service is fetched, so a request without a path gets
                  // its parameter error even when that service is unavailable.
                  TRY(p.Err());
                  core::FileService* f = TRY(s_.files());
                  TRY(viewErr(f->DeleteTaskFile(r.Ctx(), path)));
                  return okAnswer();
                }));

    s_.Register("GET /api/storage", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  core::FileService* f = TRY(s_.files());
                  return json::Value(TRY(f->Storage(r.Ctx())).ToJSON());
                }));

    s_.Register("POST /api/storage/clear", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const std::string owner = p.required("owner");
                  // Without a kind, everything the owner holds in both groups is cleared.
                  const std::string kind = p.literal("kind", "all", {"media", "artifacts", "all"});
                  TRY(p.Err());
                  core::FileService* f = TRY(s_.files());
                  // Starts as the main chat and is replaced for any other owner: "main" skips the
                  // lookup, while "7" goes through agentOwner, whose failure ends the request
                  // before anything is cleared.
                  Owner o{store::AgentRef("main"), std::nullopt};
                  if (owner != "main") o = TRY(agentOwner(s_, r.Ctx(), owner));
                  auto [count, bytes] = TRY(f->ClearFiles(r.Ctx(), o.ref, o.chat, kind));
                  return json::Value(json::Obj{{"bytes", bytes}, {"deleted", count}});
                }));
  }
};

}  // namespace

// Only builds the group; its routes exist once Mount has run.
std::unique_ptr<GroupHandlers> storageRoutes(Server& s) { return std::make_unique<StorageRoutes>(s); }

}  // namespace orim::api
