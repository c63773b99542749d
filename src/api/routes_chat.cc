// The chat, task and question routes: the web UI's window on the main chat,
// on tasks and on the questions runs ask the owner. POST /api/chat is where
// the owner's message enters the core.
#include <optional>
#include <utility>

#include "api/body.h"
#include "api/keep.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/ticket.h"
#include "base/log.h"

namespace orim::api {

const Model& messageBody() {
  static const Model m{{requiredText("text")}};
  return m;
}
const Model& modelBody() {
  static const Model m{{optionalText("model", "")}};
  return m;
}
const Model& compactBody() {
  static const Model m{{optionalText("focus", nullptr, true)}};
  return m;
}

namespace {

json::Value okTrue() { return json::Obj{{"ok", true}}; }

// What the routes' hooks found in memory for the request: the model list,
// the kept chat page.
thread_local HookTicket<json::Value> t_models;
thread_local HookTicket<std::shared_ptr<const EncodedAnswer>> t_chat;

}  // namespace

Result<json::Value> taskPage(Chats& c, httpd::Request& r, int64_t id) {
  Params p(r);
  const int64_t limit = p.Int("limit", 0, 1, 1000);
  const int64_t before = p.Int("before", 0);
  TRY(p.Err());
  std::optional<json::Value> page = TRY(c.TaskPage(r.Ctx(), id, limit, before));
  if (!page) return Fail(ErrNotFound());
  return std::move(*page);
}

namespace {

// The task routes: the list, one task's page, a message into a task and
// the stop of its run.
class TasksRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/tasks", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      Chats* c = TRY(s_.chats());
      Params p(r);
      Chats::TaskQuery q;
      q.status = p.raw("status").value_or("");
      q.q = p.raw("q").value_or("");
      q.limit = p.Int("limit", 200, 1, 1000);
      q.before = p.Int("before", 0);
      TRY(p.Err());
      return c->Tasks(r.Ctx(), q);
    }));
    s_.Register("GET /api/tasks/{task_id}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const int64_t id = TRY(pathInt(r, "task_id"));
                  Chats* c = TRY(s_.chats());
                  return taskPage(*c, r, id);
                }));
    s_.Register("POST /api/tasks/{task_id}/messages", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto [id, body] = TRY(pathAndBody(r, "task_id", messageBody()));
                  Chats* c = TRY(s_.chats());
                  TRY(coreErr(c->SendMessage(r.Ctx(), id, std::string(body.Val("text").Str())), 0));
                  return okTrue();
                }));
    s_.Register("POST /api/tasks/{task_id}/stop", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const int64_t id = TRY(pathInt(r, "task_id"));
                  Chats* c = TRY(s_.chats());
                  TRY(coreErr(c->Stop(r.Ctx(), id), 0));
                  return okTrue();
                }));
  }
};

// The main chat's routes and the model list. The chat keeps its pages,
// encoded, per query text while the chats' version stands.
class ChatRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    // A kept page is answered on the I/O thread, otherwise the page is read
    // on the pool (errors are never kept).
    s_.Register("GET /api/chat", Access::kSession, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      auto log = [this](std::string_view line) { s_.logLine(line); };
      const std::optional<KeepStamp> st = stamp();
      // On the I/O thread the hook's find is answered; on the pool the keep
      // may have been filled since the hook looked.
      std::optional<std::shared_ptr<const EncodedAnswer>> kept = t_chat.Take(r);
      if (!kept && st) kept = pages_.Find(*st, r.query);
      if (kept) {
        writeEncodedFor(w, r, 200, **kept);
        return;
      }
      std::optional<EncodedAnswer> encoded = encodeOrAnswer(w, r, read(r), log);
      if (!encoded) return;
      auto answer = std::make_shared<const EncodedAnswer>(std::move(*encoded));
      if (st) pages_.Put(*st, r.query, answer);
      writeEncodedFor(w, r, 200, *answer);
    }, {}, [this](const httpd::Request& r) {
      const std::optional<KeepStamp> st = stamp();
      return !t_chat.Hold(r, st ? pages_.Find(*st, r.query) : std::nullopt);
    });
    s_.Register("POST /api/chat", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      json::Obj body = TRY(messageBody().decode(r));
      Chats* c = TRY(s_.chats());
      return coreErr(c->Chat(r.Ctx(), std::string(body.Val("text").Str())), 0);
    }));
    s_.Register("POST /api/chat/clear", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Chats* c = TRY(s_.chats());
                  return coreErr(c->ClearChat(r.Ctx()), 0);
                }));
    // From the catalogue's cache on the I/O thread when memory can tell it is
    // the one for the current credentials; otherwise on the pool, where the
    // credentials are read (a secret decrypted, a token maybe refreshed).
    s_.Register(
        "GET /api/models", Access::kSession,
        s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
          if (std::optional<json::Value> kept = t_models.Take(r)) return std::move(*kept);
          Chats* c = TRY(s_.chats());
          return c->Models(r.Ctx());
        }),
        {}, [this](const httpd::Request& r) {
          Chats* c = s_.Core ? s_.Core->AsChats() : nullptr;
          std::optional<json::Value> list;
          if (c != nullptr && !r.HasBody()) list = c->ModelsInMemory();
          return !t_models.Hold(r, std::move(list));
        });
    s_.Register("PUT /api/chat/model", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(modelBody().decode(r));
                  Chats* c = TRY(s_.chats());
                  return coreErr(c->SetChatModel(r.Ctx(), std::string(body.Val("model").Str())), 400);
                }));
    s_.Register("POST /api/chat/compact", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  std::optional<json::Obj> body = TRY(compactBody().decodeOpt(r));
                  Chats* c = TRY(s_.chats());
                  std::string focus;
                  if (body) focus = std::string(body->Val("focus").Str());
                  return coreErr(c->CompactChat(r.Ctx(), focus), 409);
                }));
    s_.Register("POST /api/chat/seen", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Chats* c = TRY(s_.chats());
                  TRY(c->MarkChatSeen(r.Ctx(), s_.Clocks->UnixSeconds()));
                  return okTrue();
                }));
  }

 private:
  // The stamp the pages are kept under: the chats and their version (none
  // when they keep no pages).
  std::optional<KeepStamp> stamp() const {
    Chats* c = s_.Core ? s_.Core->AsChats() : nullptr;
    if (c == nullptr) return std::nullopt;
    const std::optional<uint64_t> version = c->PagesVersion();
    if (!version) return std::nullopt;
    return KeepStamp{c, *version, 0};
  }

  // One page of the main chat.
  Result<json::Value> read(httpd::Request& r) {
    Chats* c = TRY(s_.chats());
    // The query is checked before the chat is made.
    Params p(r);
    (void)p.Int("limit", 0, 1, 1000);
    (void)p.Int("before", 0);
    TRY(p.Err());
    const int64_t id = TRY(c->MainChat(r.Ctx()));
    return taskPage(*c, r, id);
  }

  Keep<std::shared_ptr<const EncodedAnswer>> pages_;
};

// The open questions and their answers.
class QuestionsRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/questions", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Chats* c = TRY(s_.chats());
                  return c->OpenQuestions(r.Ctx());
                }));
    s_.Register("POST /api/questions/{qid}/answer", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto [id, body] = TRY(pathAndBody(r, "qid", messageBody()));
                  Chats* c = TRY(s_.chats());
                  return coreErr(c->Answer(r.Ctx(), id, std::string(body.Val("text").Str())), 409);
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> tasksRoutes(Server& s) { return std::make_unique<TasksRoutes>(s); }
std::unique_ptr<GroupHandlers> chatRoutes(Server& s) { return std::make_unique<ChatRoutes>(s); }
std::unique_ptr<GroupHandlers> questionsRoutes(Server& s) { return std::make_unique<QuestionsRoutes>(s); }

}  // namespace orim::api
