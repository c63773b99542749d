// The inbox and work routes: what waits for the owner (open questions and
// inbox items), the snooze choices and the actions on an entry; the work
// lists of the main agent and of each sub-agent: the overview, one
// folder's open items, its log, and adding and editing items.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include "agents/agents.h"
#include "api/body.h"
#include "api/keep.h"
#include "api/ticket.h"
#include "api/routes.h"
#include "api/server.h"
#include "inbox/inbox.h"
#include "work/work.h"

namespace orim::api {

namespace {

Field numOrStrField(std::string name) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kAny;
  f.nullable = true;
  f.check = numOrStr;
  return f;
}

const Model& actBody() {
  static const Model m{{requiredText("action"), optionalText("text", nullptr, true), numOrStrField("until")}};
  return m;
}

const Model& newItemBody() {
  static const Model m{{requiredText("path"), requiredText("title"), optionalText("note", ""),
                        optionalText("state", "planned"), numOrStrField("due_at")}};
  return m;
}

const Model& editItemBody() {
  static const Model m = [] {
    Field line;
    line.name = "line";
    line.kind = Kind::kInt;
    line.nullable = true;
    return Model{{requiredText("path"), line, requiredText("key"), optionalText("title", nullptr, true),
                  optionalText("note", nullptr, true), optionalText("state", nullptr, true),
                  numOrStrField("due_at")}};
  }();
  return m;
}

const Model& statusBody() {
  static const Model m{{requiredText("path"), requiredText("status")}};
  return m;
}

std::optional<std::string> textOf(const json::Value& v) {
  if (!v.IsString()) return std::nullopt;
  return std::string(v.Str());
}

template <class T>
json::Value listOf(const std::vector<T>& items) {
  json::List out;
  out.reserve(items.size());
  for (const T& i : items) out.push_back(i.ToJSON());
  return out;
}

// An inbox list as kept: its text and the time (float seconds) from which
// it may change without a commit, when the first of its snoozed entries is
// due back among the open ones.
struct KeptInbox {
  std::string body;
  double until = 0;
  // The gzip form, made once, by the first request that takes it.
  const std::string& Gz() const {
    std::call_once(gz_once, [this] {
      if (auto z = Gzip(body, 1)) gz = std::move(*z);
    });
    return gz;
  }
  mutable std::once_flag gz_once;
  mutable std::string gz;
};

// What the inbox route's hook found kept for the request.
thread_local HookTicket<std::shared_ptr<const KeptInbox>> t_inbox;

// When the list read at `at` may change without a commit: the earliest
// wake-up of its snoozed entries (each later than at), else never.
double InboxUntil(const json::Value& list) {
  double until = std::numeric_limits<double>::infinity();
  if (const json::List* snoozed = list["snoozed"].IfList()) {
    for (const json::Value& e : *snoozed) {
      if (auto t = e["snooze_until"].Double()) until = std::min(until, *t);
    }
  }
  return until;
}

// The inbox routes. The list is kept, encoded, per query text while no
// store commit came after it and before its first snoozed entry wakes, for
// at most StatusKeptFor (a write of another process to the database).
class InboxRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    // A kept list is answered on the I/O thread, otherwise the list is read
    // on the pool (errors are never kept).
    s_.Register("GET /api/inbox", Access::kSession, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      std::optional<std::shared_ptr<const KeptInbox>> kept = t_inbox.Take(r);
      if (!kept) kept = keptFor(r);
      // The gzip form is made only for a client that takes it.
      auto reply = [&](const KeptInbox& k) { writeEncodedFor(w, r, 200, k.body, acceptsGzip(r) ? &k.Gz() : nullptr); };
      if (kept) {
        reply(**kept);
        return;
      }
      auto log = [this](std::string_view line) { s_.logLine(line); };
      // The stamp is taken before the read: a commit meanwhile outdates it.
      const std::optional<KeepStamp> stamp =
          s_.Store != nullptr ? std::optional(KeepStamp{s_.Store, s_.Store->Commits(), 0}) : std::nullopt;
      const double at = s_.Clocks->UnixSeconds();
      Result<json::Value> list = read(r, at);
      std::optional<EncodedAnswer> encoded = encodeOrAnswer(w, r, list, log, /*gzip=*/false);
      if (!encoded) return;
      auto made = std::make_shared<KeptInbox>();
      made->body = std::move(encoded->body);
      made->until = InboxUntil(*list);
      std::shared_ptr<const KeptInbox> answer = std::move(made);
      if (stamp) lists().Put(*stamp, r.query, answer);
      reply(*answer);
    }, {}, [this](const httpd::Request& r) { return !t_inbox.Hold(r, keptFor(r)); });

    s_.Register("GET /api/inbox/snooze-presets", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  inbox::Inbox* in = TRY(inboxOf(s_));
                  return listOf(in->SnoozePresets(r.Ctx(), s_.Clocks->UnixSeconds()));
                }));

    s_.Register("GET /api/inbox/{key}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  inbox::Inbox* in = TRY(inboxOf(s_));
                  return json::Value(TRY(domainErr(in->GetKey(r.Ctx(), r.PathValue("key")), 0)));
                }));

    s_.Register("POST /api/inbox/{key}/act", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(actBody().decode(r));
                  inbox::Inbox* in = TRY(inboxOf(s_));
                  return json::Value(TRY(domainErr(in->ActKey(r.Ctx(), r.PathValue("key"), body.Val("action").Str(),
                                                               textOf(body.Val("text")), body.Val("until")),
                                                   0)));
                }));
  }

 private:
  // The list as of at, for the request's agent filter.
  Result<json::Value> read(httpd::Request& r, double at) {
    Params p(r);
    const std::string agent = p.raw("agent").value_or("");
    inbox::Inbox* in = TRY(inboxOf(s_));
    agents::Ref filter;
    if (!agent.empty()) filter = agent;
    return json::Value(TRY(domainErr(in->List(r.Ctx(), filter, at), 0)));
  }

  // The list kept for the request's query text, when it still holds.
  std::optional<std::shared_ptr<const KeptInbox>> keptFor(const httpd::Request& r) {
    if (s_.Store == nullptr) return std::nullopt;
    auto kept = lists().Find(KeepStamp{s_.Store, s_.Store->Commits(), 0}, r.query);
    if (!kept || !(s_.Clocks->UnixSeconds() < (*kept)->until)) return std::nullopt;
    return kept;
  }

  // The kept lists, made on first use (StatusKeptFor is set after New).
  Keep<std::shared_ptr<const KeptInbox>>& lists() {
    std::call_once(lists_once_, [this] { lists_.emplace(s_.StatusKeptFor); });
    return *lists_;
  }

  std::once_flag lists_once_;
  std::optional<Keep<std::shared_ptr<const KeptInbox>>> lists_;
};

// The work routes.
class WorkRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/work", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      Params p(r);
      const std::string path = p.raw("path").value_or("");
      work::Work* w = TRY(workOf(s_));
      if (path.empty()) {
        std::vector<json::Obj> all = TRY(domainErr(w->Overview(r.Ctx()), 0));
        return json::Value(json::List(all.begin(), all.end()));
      }
      return json::Value(TRY(domainErr(w->ReadOpen(r.Ctx(), path), 0)).ToJSON());
    }));

    s_.Register("GET /api/work/log", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const std::string path = p.required("path");
                  const int64_t limit = p.Int("limit", 50, 1, 200);
                  TRY(p.Err());
                  work::Work* w = TRY(workOf(s_));
                  return listOf(TRY(domainErr(w->ReadLog(r.Ctx(), path, limit, std::nullopt), 0)));
                }));

    s_.Register("POST /api/work/items", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(newItemBody().decode(r));
                  work::Work* w = TRY(workOf(s_));
                  return json::Value(TRY(domainErr(w->AddItem(r.Ctx(), body.Val("path").Str(), body.Val("title").Str(),
                                                              body.Val("state").Str(), body.Val("due_at"),
                                                              body.Val("note").Str(), ""),
                                                   0))
                                         .ToJSON());
                }));

    s_.Register("PATCH /api/work/items", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Body raw = TRY(readBody(r));
                  json::Obj body = TRY(editItemBody().validate(raw.value, raw.present));
                  const json::Obj* given = raw.value.IfObj();
                  std::optional<int64_t> line;
                  if (body.Val("line").IsNumber()) line = body.Val("line").Int();
                  work::ItemPatch patch;
                  patch.Title = textOf(body.Val("title"));
                  patch.Note = textOf(body.Val("note"));
                  patch.State = textOf(body.Val("state"));
                  if (given != nullptr && given->Has("due_at")) {
                    patch.DueSet = true;
                    patch.Due = body.Val("due_at");
                  }
                  work::Work* w = TRY(workOf(s_));
                  return json::Value(
                      TRY(domainErr(w->UpdateItem(r.Ctx(), body.Val("path").Str(), line, body.Val("key").Str(), "", patch, ""),
                                    0))
                          .ToJSON());
                }));

    s_.Register("PUT /api/work/status", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(statusBody().decode(r));
                  work::Work* w = TRY(workOf(s_));
                  return json::Value(
                      TRY(domainErr(w->SetStatus(r.Ctx(), body.Val("path").Str(), body.Val("status").Str(), ""), 0))
                          .ToJSON());
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> inboxRoutes(Server& s) { return std::make_unique<InboxRoutes>(s); }
std::unique_ptr<GroupHandlers> workRoutes(Server& s) { return std::make_unique<WorkRoutes>(s); }

}  // namespace orim::api
