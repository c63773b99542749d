// The sub-agent routes: the list, creation, edits, the lifecycle actions,
// each agent's chat, the conversation list and the avatars. The sub-agent
// service does the work; the core runs the chats. An agent is named in the
// path by its slug or, all digits, by its id.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agents/agents.h"
#include "api/body.h"
#include "api/conversations.h"
#include "api/files.h"
#include "api/routes.h"
#include "api/server.h"
#include "core/core.h"
#include "core/viewer.h"
#include "inbox/inbox.h"
#include "work/work.h"

namespace orim::api {

// Both a missing domain and a domain without this service answer 503. The raw pointer carries no
// ownership; the handlers here fetch it anew on each request and do not store it.
Result<agents::Service*> agentsOf(Server& s) {
  std::shared_ptr<api::Domain> d = s.CurrentDomain();
  if (!d || d->Agents == nullptr) return Fail(errDetail(503, "the core is not running yet"));
  return d->Agents;
}

// Tests its own member, so the inbox can be unavailable while the agents service is there.
Result<inbox::Inbox*> inboxOf(Server& s) {
  std::shared_ptr<api::Domain> d = s.CurrentDomain();
  if (!d || d->Inbox == nullptr) return Fail(errDetail(503, "the core is not running yet"));
  return d->Inbox;
}

Result<work::Work*> workOf(Server& s) {
  std::shared_ptr<api::Domain> d = s.CurrentDomain();
  if (!d || d->Work == nullptr) return Fail(errDetail(503, "the core is not running yet"));
  return d->Work;
}

// Wraps the text without looking anything up; an unknown agent shows up when the service resolves
// the reference.
agents::Ref pathAgent(const httpd::Request& r) { return agents::Ref(std::string(r.PathValue("slug"))); }

// The 503 of agentsOf comes out before the service is asked. Handlers also call this just to make
// sure the agent exists, and then drop the row.
Result<store::Agent> agentRow(Server& s, const base::Context& ctx, const agents::Ref& ref) {
  agents::Service* a = TRY(agentsOf(s));
  return domainErr(a->Row(ctx, ref), 0);
}

namespace {

// The archived flag of the query (false when absent).
Result<bool> archivedQuery(const httpd::Request& r) {
  Params p(r);
  std::optional<std::string> raw = p.raw("archived");
  if (!raw) return false;
  // laxBool knows the value but not where it came from, so the location and the raw text are
  // filled in below before the item is returned.
  FieldResult v = laxBool(json::Value(*raw));
  if (!v) {
    FieldError e = v.error();
    e.Loc = json::List{"query", "archived"};
    e.Input = *raw;
    return Fail(ValidationError{{std::move(e)}});
  }
  // A successful laxBool holds a boolean, which is why the pointer is dereferenced without a test.
  return *v->IfBool();
}

// The agent view of one agent.
Result<json::Value> agentGet(Server& s, const base::Context& ctx, const agents::Ref& ref) {
  agents::Service* a = TRY(agentsOf(s));
  return json::Value(TRY(domainErr(a->Get(ctx, ref), 0)));
}

// The agent of the path, refused when its state forbids chatting.
Result<store::Agent> liveAgent(Server& s, const httpd::Request& r) {
  // An agent that cannot be found fails here, before its state is looked at. The chat handlers
  // call this ahead of decoding the body, so an agent that may not chat is refused even when the
  // body is wrong too.
  store::Agent a = TRY(agentRow(s, r.Ctx(), pathAgent(r)));
  TRY(domainErr(core::RequireAgent(a, "chat"), 0));
  return a;
}

// The image as the agent's avatar; a refused image answers its own status.
Result<json::Value> setAvatar(Server& s, const httpd::Request& r, std::string_view image) {
  // Shared by the multipart upload and by commitAvatar, so both refuse an image in the same way.
  agents::Service* a = TRY(agentsOf(s));
  auto set = a->SetAvatarImage(r.Ctx(), pathAgent(r), image);
  if (!set) {
    // An AvatarError brings its own status and message; any other error goes through domainErr.
    if (const agents::AvatarError* e = agents::AsAvatar(set.error())) return Fail(errDetail(e->Status, e->Msg));
    return Fail(domainErr(set.error(), 0));
  }
  return agentGet(s, r.Ctx(), agents::Ref(set->ID));
}

// One error object for the two places that detect an oversized upload: the announced length and
// the actual read.
const Error& errImageTooLarge() {
  static const Error e = errDetail(413, "image too large (max 2 MB)");
  return e;
}

// The kind accepts any JSON value, so the check function is what decides about the type. It is a
// plain function pointer and cannot capture state.
Field anyField(std::string name, Result<json::Value> (*check)(const json::Value&)) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kAny;
  f.nullable = true;
  f.def = "";
  f.check = check;
  return f;
}

// Name and goal are not required at this level: left out, they reach Create as their defaults.
// Slug, avatar and handle default to null, which textOf turns into an empty optional, so Create
// can tell that they were not given.
const Model& newAgentBody() {
  static const Model m{{optionalText("name", ""), optionalText("goal", ""),
                        anyField("responsibilities", textOrLines), anyField("ask_first", textOrLines),
                        optionalBool("draft", false), optionalText("slug", nullptr, true),
                        optionalText("avatar", nullptr, true), optionalText("handle", nullptr, true)}};
  return m;
}
// The limit of 64 is set on the model, so it applies while decoding, before the id is used to find
// an upload folder.
const Model& commitBody() {
  static const Model m = [] {
    Field f = requiredText("upload_id");
    f.max = 64;
    return Model{{f}};
  }();
  return m;
}

std::optional<std::string> textOf(const json::Value& v) {
  if (!v.IsString()) return std::nullopt;
  return std::string(v.Str());
}

using Action = Result<store::Agent> (*)(agents::Service&, const base::Context&, const agents::Ref&);

// The word is the last segment of the route's path, and the function is the service call behind
// it.
struct NamedAction {
  std::string_view word;
  Action act;
};

// The lambdas capture nothing, which is what lets them convert to the Action pointer. A new row
// here registers a new route; the group's list in RouteGroups needs the same route to have it
// indexed.
const NamedAction kActions[] = {
    {"pause", [](agents::Service& a, const base::Context& c, const agents::Ref& ref) { return a.Pause(c, ref); }},
    {"resume", [](agents::Service& a, const base::Context& c, const agents::Ref& ref) { return a.Resume(c, ref); }},
    {"archive",
     [](agents::Service& a, const base::Context& c, const agents::Ref& ref) { return a.Archive(c, ref); }},
    {"activate",
     [](agents::Service& a, const base::Context& c, const agents::Ref& ref) { return a.Activate(c, ref); }},
    {"seen", [](agents::Service& a, const base::Context& c, const agents::Ref& ref) { return a.MarkSeen(c, ref); }},
};

// The sub-agent routes and the conversation list.
class AgentsRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    // The query is checked before the service is fetched, so a bad flag is reported even while the
    // core is not running.
    s_.Register("GET /api/agents", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      const bool archived = TRY(archivedQuery(r));
      agents::Service* a = TRY(agentsOf(s_));
      return json::Value(TRY(domainErr(a->List(r.Ctx(), archived), 0)));
    }));

    s_.Register("POST /api/agents", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      json::Obj body = TRY(newAgentBody().decode(r));
      agents::Service* a = TRY(agentsOf(s_));
      agents::CreateOptions opt;
      // Passed on as JSON, because each may be a text or a list of texts.
      opt.Responsibilities = body.Val("responsibilities");
      opt.AskFirst = body.Val("ask_first");
      opt.Draft = body.Val("draft").Bool();
      opt.Slug = textOf(body.Val("slug"));
      opt.Avatar = textOf(body.Val("avatar"));
      opt.Handle = textOf(body.Val("handle"));
      // Create returns the stored row; the answer is the fuller agent view, read again by the new
      // id.
      store::Agent made = TRY(domainErr(a->Create(r.Ctx(), body.Val("name"), body.Val("goal"), opt), 0));
      return agentGet(s_, r.Ctx(), agents::Ref(made.ID));
    }));

    s_.Register("GET /api/agents/{slug}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  return agentGet(s_, r.Ctx(), pathAgent(r));
                }));

    s_.Register("PATCH /api/agents/{slug}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  // The body is needed twice: as raw text for the order of its members, and
                  // through decodeDict for its checks. The decoded object is dropped, but a
                  // failure there ends the request.
                  std::optional<std::string> raw = TRY(readRaw(r));
                  TRY(decodeDict(r));
                  // The members in the order the body gives them.
                  std::vector<agents::Field> pairs;
                  if (raw) {
                    // Without a raw body the list stays empty, and Edit is called with no changes.
                    if (auto v = json::ParseJSON(*raw); v && v->IsObj()) {
                      for (const json::Member& m : *v->IfObj()) pairs.push_back({m.Key, m.Val});
                    }
                  }
                  agents::Service* a = TRY(agentsOf(s_));
                  store::Agent edited = TRY(domainErr(a->Edit(r.Ctx(), pathAgent(r), std::move(pairs)), 0));
                  // Read back by id, so the answer does not depend on the path's slug still naming
                  // this agent after the edit.
                  return agentGet(s_, r.Ctx(), agents::Ref(edited.ID));
                }));

    for (const NamedAction& n : kActions) {
      // The pointer is copied so that the handler holds its own value and no reference to the loop
      // variable. The word "pause" gives the pattern POST /api/agents/{slug}/pause.
      const Action act = n.act;
      s_.Register("POST /api/agents/{slug}/" + std::string(n.word), Access::kSession,
                  s_.route([this, act](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                    agents::Service* a = TRY(agentsOf(s_));
                    store::Agent done = TRY(domainErr(act(*a, r.Ctx(), pathAgent(r)), 0));
                    return agentGet(s_, r.Ctx(), agents::Ref(done.ID));
                  }));
    }

    s_.Register("DELETE /api/agents/{slug}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  agents::Service* a = TRY(agentsOf(s_));
                  store::Agent gone = TRY(domainErr(a->DeleteDraft(r.Ctx(), pathAgent(r)), 0));
                  // The answer is built from the row that DeleteDraft returned, as there is no
                  // agent left to read back.
                  return json::Value(json::Obj{{"ok", true}, {"id", gone.ID}, {"slug", gone.Slug}});
                }));

    // Reading does not go through liveAgent, unlike the handlers below that change the chat.
    s_.Register("GET /api/agents/{slug}/chat", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  agents::Service* a = TRY(agentsOf(s_));
                  store::Task chat = TRY(domainErr(a->ChatTask(r.Ctx(), pathAgent(r)), 0));
                  Chats* c = TRY(s_.chats());
                  return taskPage(*c, r, chat.ID);
                }));

    s_.Register("POST /api/agents/{slug}/chat", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  store::Agent agent = TRY(liveAgent(s_, r));
                  json::Obj body = TRY(messageBody().decode(r));
                  Chats* c = TRY(s_.chats());
                  return domainErr(c->AgentChat(r.Ctx(), agent, std::string(body.Val("text").Str()), json::Value()), 0);
                }));

    s_.Register("POST /api/agents/{slug}/chat/clear", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  store::Agent agent = TRY(liveAgent(s_, r));
                  Chats* c = TRY(s_.chats());
                  return domainErr(c->ClearAgentChat(r.Ctx(), agent), 0);
                }));

    s_.Register("PUT /api/agents/{slug}/chat/model", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  store::Agent agent = TRY(liveAgent(s_, r));
                  json::Obj body = TRY(modelBody().decode(r));
                  Chats* c = TRY(s_.chats());
                  return domainErr(c->SetAgentChatModel(r.Ctx(), agent, std::string(body.Val("model").Str())), 400);
                }));

    s_.Register("POST /api/agents/{slug}/chat/compact", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  store::Agent agent = TRY(liveAgent(s_, r));
                  // The body may be left out altogether; the focus then stays empty.
                  std::optional<json::Obj> body = TRY(compactBody().decodeOpt(r));
                  Chats* c = TRY(s_.chats());
                  std::string focus;
                  if (body) focus = std::string(body->Val("focus").Str());
                  return domainErr(c->CompactAgentChat(r.Ctx(), agent, focus), 409);
                }));

    s_.Register("POST /api/chat/move", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> { return chatMove(s_, r); }));

    s_.Register("GET /api/conversations", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const bool archived = TRY(archivedQuery(r));
                  agents::Service* a = TRY(agentsOf(s_));
                  json::List items = TRY(domainErr(a->Conversations(r.Ctx(), archived), 0));
                  return json::Value(json::Obj{{"items", std::move(items)}});
                }));
  }
};

// An agent's avatar: the uploaded image, and its upload.
class AvatarsRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    // Registered without s_.route, so this handler writes its own answer, and each error has to be
    // written and followed by a return.
    s_.Register("GET /api/agents/{slug}/avatar", Access::kSession, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      const LogFunc log = [this](std::string_view l) { s_.logLine(l); };
      auto a = agentsOf(s_);
      if (!a) return writeError(w, r, a.error(), log);
      auto row = domainErr((*a)->Row(r.Ctx(), pathAgent(r)), 0);
      if (!row) return writeError(w, r, row.error(), log);
      const std::string path = (*a)->AvatarPath(*row);
      core::UniqueFD fd;
      // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. When there
      // is no path or the open fails, fd stays empty and the request ends in the 404 below.
      if (!path.empty()) fd = core::UniqueFD(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      std::string mime;
      if (fd) {
        char head[16];
        ssize_t n = 0;
        do {
          // pread reads at offset 0 without moving the file position, so serveFile receives the
          // descriptor as it was opened. A read interrupted by a signal is repeated.
          n = ::pread(fd.get(), head, sizeof head, 0);
        } while (n < 0 && errno == EINTR);
        // The type is judged from the first bytes, at most 16, and not from the file name. After a
        // read error it stays empty.
        if (n >= 0) mime = agents::AvatarHeadMime(std::string_view(head, static_cast<size_t>(n)));
      }
      // One answer for several cases: no path, a file that cannot be opened or read, and a head
      // without a known type.
      if (mime.empty()) return writeError(w, r, errDetail(404, "no uploaded avatar"), log);
      const size_t slash = path.find_last_of('/');
      // Serves the same descriptor the type was taken from, so replacing the file in between
      // cannot pair one image with another's type. The name is the part after the last slash:
      // "a/b.png" gives "b.png". Browsers may keep the image for 86400 seconds, one day, and
      // "private" bars shared caches.
      serveFile(w, r, fd.get(), mime, slash == std::string::npos ? path : path.substr(slash + 1),
                "private, max-age=86400", log);
    });

    httpd::RouteOptions upload;
    upload.max_body = kAvatarBody;
    s_.Register(
        "POST /api/agents/{slug}/avatar", Access::kSession,
        s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
          // An unknown agent is answered before the upload is read.
          TRY(agentRow(s_, r.Ctx(), pathAgent(r)));
          // A body announced too large is refused before any of it is read.
          if (r.content_length && *r.content_length > kAvatarBody) return Fail(errImageTooLarge());
          // A request may come without an announced length, so the limit is given to the reader as
          // well. Its 413 is replaced below to give the same message as the early check.
          auto up = readUpload(r, kAvatarBody);
          if (!up) {
            if (const Error* e = AsError(up.error()); e != nullptr && e->Status == 413) return Fail(errImageTooLarge());
            return Fail(up.error());
          }
          // The form was readable but had no part named file.
          if (!up->found) return Fail(errDetail(422, "multipart field 'file' required"));
          return setAvatar(s_, r, up->content);
        }),
        upload);
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> agentsRoutes(Server& s) { return std::make_unique<AgentsRoutes>(s); }
std::unique_ptr<GroupHandlers> avatarsRoutes(Server& s) { return std::make_unique<AvatarsRoutes>(s); }

// Completes an avatar upload that arrived in pieces: the agent is checked, the pieces are joined
// under the upload lock, and the result takes the same path as a direct upload.
Result<json::Value> commitAvatar(Server& s, Uploads& u, httpd::ResponseWriter&, httpd::Request& r) {
  TRY(agentRow(s, r.Ctx(), pathAgent(r)));
  json::Obj body = TRY(commitBody().decode(r));
  // The lambda limits how long the lock is held: finding, joining and removing happen under it,
  // while setAvatar runs after its release, so storing the image does not hold up other uploads.
  Result<std::string> image = [&]() -> Result<std::string> {
    std::lock_guard lock(u.Mu());
    const std::string folder = u.path(body.Val("upload_id").Str());
    // The lookup, the live test and the joining share one lock, so another request that takes it
    // cannot remove the folder between them. An id without a folder and an upload no longer live
    // get the same error.
    if (folder.empty() || !u.live(folder)) return Fail(ErrUploadNotFound());
    std::string joined = TRY(u.assemble(folder));
    // Reached when the joining succeeded, since TRY leaves the lambda on failure. The folder is
    // gone before the image is judged, so after a refused image the upload has to be sent again.
    u.remove(folder);
    return joined;
  }();
  if (!image) return Fail(image.error());
  return setAvatar(s, r, *image);
}

}  // namespace orim::api
