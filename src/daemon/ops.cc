/*
 * Serves the operator routes that clear a chat, sign the account in and out, check for and apply
 * updates, and run background jobs. OpsRouter hands each handler its own copy of the dependencies.
 * Handlers that take a body read it up to a cap and pass it through decodeStrict before calling a
 * service. Errors of the chat, account and update routes become an HTTP status by their kind,
 * while the background route reports failure inside a 200 answer. Nothing is kept here between
 * requests.
 */
#include "daemon/ops.h"
#include "daemon/updater.h"

#include "api/server.h"
#include "base/strings.h"
#include "core/core.h"
#include "core/errors.h"
#include "economy/economy.h"
#include "kelmoauth/answers.h"
#include "kelmoauth/client.h"
#include "kelmoauth/manager.h"
#include "store/store.h"

namespace orim::daemon {
namespace {

inline constexpr ErrorKind kErrOpsNotFound{"operator socket: not found"};
inline constexpr ErrorKind kErrOpsStatus{"operator socket: status"};

// Body limits in bytes: 65536 for a chat clear, 9216 for the account routes and 66560 for a
// background job.
constexpr size_t kClearCap = 64 << 10;
constexpr size_t kKelmoCap = 9 << 10;
constexpr size_t kBackgroundCap = 66560;

Error OpsNotFound(std::string msg) { return Error(kErrOpsNotFound, std::move(msg)); }

// These names appear only in decodeStrict's error texts, where a list reads as "array".
std::string_view KindName(json::Value::Kind k) {
  switch (k) {
    case json::Value::Kind::kNull: return "null";
    case json::Value::Kind::kBool: return "bool";
    case json::Value::Kind::kNumber: return "number";
    case json::Value::Kind::kString: return "string";
    case json::Value::Kind::kList: return "array";
    case json::Value::Kind::kObj: return "object";
    default: return "value";
  }
}

// The end of the first JSON value of text (after leading blanks), or npos
// when it does not end.
size_t ValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i >= text.size()) return std::string_view::npos;
  // Only objects and lists need their brackets matched. For "12 34" the scalar ends at 2, leaving
  // " 34" as the rest.
  if (text[i] != '{' && text[i] != '[') {
    // A scalar: up to the next blank (its own parse says whether it is valid).
    size_t end = text.find_first_of(" \t\r\n", i);
    return end == std::string_view::npos ? text.size() : end;
  }
  // Depth counts both bracket kinds together, since the parser that runs on the cut text rejects a
  // mismatched pair. Brackets inside strings must not count: in {"a":"}"} the brace at index 6 is
  // skipped and the one at index 8 closes the object, so the result is 9.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The scan starts on an opening bracket, so depth is at least 1 when the first closing one
      // is met.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// A value that cannot be marshalled goes out as {} under the same status. Callers set no_store for
// the account and background answers.
void Reply(httpd::ResponseWriter& w, int status, const json::Value& v, bool no_store) {
  w.Header().Set("Content-Type", "application/json");
  if (no_store) w.Header().Set("Cache-Control", "no-store");
  std::string text = json::Marshal(v).value_or("{}");
  text += '\n';
  (void)w.Reply(status, text);
}

void ReplyError(httpd::ResponseWriter& w, int status, std::string_view msg) {
  Reply(w, status, json::Obj{{"error", std::string(msg)}}, false);
}

// The body, read through its cap; a longer one counts as cut at the cap.
std::string ReadCapped(httpd::Request& r, size_t cap) {
  auto body = r.ReadBody(cap);
  return body ? *body : std::string();
}

bool IsAny(const Error& err, std::initializer_list<const ErrorKind*> kinds) {
  for (const ErrorKind* k : kinds) {
    if (Is(err, *k)) return true;
  }
  return false;
}

}  // namespace

// The status travels as the error's detail, where KelmoStatus finds it; opsStatus does not look at
// it.
Error OpsStatusError(int code, std::string msg) {
  Error e(kErrOpsStatus, std::move(msg));
  e.SetDetail(opsStatusErr{code});
  return e;
}

// Decodes one JSON object whose fields must all be listed in the rules. Null fields are dropped
// from the result, so callers see them as absent. Text after the object is not an error here: it
// is handed out through rest when the caller asks for it, and otherwise ignored. The record name
// serves only the error texts.
Result<json::Obj> decodeStrict(std::string_view body, std::string_view record,
                               std::initializer_list<FieldRule> fields, std::string_view* rest) {
  const size_t end = ValueEnd(body);
  // A blank body gives "EOF"; one that opens but never closes, such as {"a":1, gives "unexpected
  // EOF".
  if (end == std::string_view::npos) {
    if (base::TrimSpace(body).empty()) return Error("EOF");
    return Error("unexpected EOF");
  }
  if (rest != nullptr) *rest = body.substr(end);
  auto v = json::ParseJSON(body.substr(0, end));
  if (!v) return v.error();
  if (!v->IsObj()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", KindName(v->Which()), record);
  }
  for (const json::Member& m : *v->IfObj()) {
    const FieldRule* rule = nullptr;
    for (const FieldRule& f : fields) {
      if (f.Name == m.Key) rule = &f;
    }
    // Tested before the null check below, so an unknown field is refused even when its value is
    // null.
    if (rule == nullptr) return Errorf("json: unknown field {}", base::Quote(m.Key));
    if (m.Val.IsNull()) continue;
    bool ok = m.Val.Which() == rule->Kind;
    // The number kind alone would let a fraction through; an integer field must also convert with
    // Int().
    if (ok && rule->Integer) ok = m.Val.Int().has_value();
    if (!ok) {
      return Errorf("json: cannot unmarshal {} into field {}.{} of type {}", KindName(m.Val.Which()), record, m.Key,
                    rule->Integer ? "int64" : KindName(rule->Kind));
    }
  }
  json::Obj out;
  for (const json::Member& m : *v->IfObj()) {
    if (!m.Val.IsNull()) out.Set(m.Key, m.Val);
  }
  return out;
}

// Maps the errors of chat lookup and clearing: 404 for an unknown agent or task, 409 for an agent
// in the wrong state, 400 for a bad value. Anything else, such as a store failure, is a 500.
int opsStatus(const Error& err) {
  if (As<core::AgentNotFoundError>(err) != nullptr || Is(err, kErrOpsNotFound)) return 404;
  if (As<core::AgentStateError>(err) != nullptr) return 409;
  if (As<core::ValueError>(err) != nullptr) return 400;
  return 500;
}

namespace {

// The chat a clear request names: nullopt for the main chat.
Result<std::optional<store::Agent>> opsAgent(const base::Context& ctx, const OpsDeps& d, std::string agent,
                                             int64_t task) {
  agent = std::string(base::TrimSpace(agent));
  // Task 0 counts as not given, the same value opsClear fills in when the field is absent.
  if (task != 0) {
    if (!agent.empty()) return core::MakeValueError("give --agent or --task, not both");
    auto t = TRY(d.Store->Task(ctx, task));
    if (t && t->Kind == "chat") {
      // A conversation that carries a non-zero agent id belongs to that sub-agent, so its row is
      // the target.
      if (t->AgentID && *t->AgentID != 0) {
        auto row = TRY(d.Chats->AgentRow(ctx, json::Value(*t->AgentID)));
        return std::optional<store::Agent>(row);
      }
      // Without an agent, only the store's first chat is the main one. If that id is 1, task 1
      // yields nullopt, while an agentless chat with id 7 falls through to the not-found error.
      auto first = TRY(d.Store->FirstChatID(ctx));
      if (first && *first == t->ID) return std::optional<store::Agent>();
    }
    return OpsNotFound(fmt::format("task {} is not a conversation", task));
  }
  if (agent.empty() || agent == "main") return std::optional<store::Agent>();
  auto row = d.Chats->AgentRow(ctx, json::Value(agent));
  if (!row) {
    // Only the not-found error is reworded; others keep their type, which opsStatus needs to pick
    // the status.
    if (As<core::AgentNotFoundError>(row.error()) != nullptr) {
      return OpsNotFound(fmt::format("no sub-agent {}", base::Quote(agent)));
    }
    return row.error();
  }
  return std::optional<store::Agent>(*row);
}

// The body is decoded before the dependencies are checked, so a malformed request gets 400 even
// while the store is closed. The target is resolved next, and nothing is cleared unless that
// succeeds.
void opsClear(const OpsDeps& d, httpd::Request& r, httpd::ResponseWriter& w) {
  const std::string body = ReadCapped(r, kClearCap);
  auto obj = decodeStrict(body, "OpsClear",
                          {{"agent", json::Value::Kind::kString},
                           {"task", json::Value::Kind::kNumber, true},
                           {"handoff", json::Value::Kind::kBool}});
  if (!obj) {
    ReplyError(w, 400, "bad request: " + obj.error().What());
    return;
  }
  if (d.Store == nullptr || d.Chats == nullptr) {
    ReplyError(w, 503, "the store is not open");
    return;
  }
  const std::string agent(obj->Val("agent").Str());
  const int64_t task = obj->Val("task").Int().value_or(0);
  const bool handoff = obj->Val("handoff").Bool();
  const base::Context& ctx = r.Ctx();
  auto target = opsAgent(ctx, d, agent, task);
  if (!target) {
    ReplyError(w, opsStatus(target.error()), target.error().What());
    return;
  }
  auto cleared = handoff ? d.Chats->ClearChatHandoff(ctx, *target) : d.Chats->ClearChat(ctx, *target);
  if (!cleared) {
    ReplyError(w, opsStatus(cleared.error()), cleared.error().What());
    return;
  }
  // The outer star opens the Result, the inner test asks whether a sub-agent was named. The main
  // chat is logged and answered with an empty slug.
  const std::string slug = *target ? (*target)->Slug : std::string();
  if (d.Logf) {
    d.Logf(fmt::format("ops: chat {} cleared (agent {}, handoff {})", cleared->ID, base::Quote(slug),
                       handoff ? "true" : "false"));
  }
  Reply(w, 200,
        json::Obj{{"task_id", cleared->ID}, {"agent", slug}, {"status", cleared->Status}, {"handoff", handoff}},
        false);
}

using KelmoOp = std::function<Result<json::Value>(const base::Context&, const std::string& code, bool accept,
                                                  kelmoauth::Manager& m)>;

// A status attached by OpsStatusError comes first. Otherwise 409 means the sign-in is not at a
// stage that allows the call, and 400 means the answer given does not fit it.
int KelmoStatus(const Error& err) {
  if (const opsStatusErr* s = As<opsStatusErr>(err)) return s->code;
  if (IsAny(err, {&kelmoauth::kErrNoPendingSignin, &kelmoauth::kErrNothingToConfirm, &kelmoauth::kErrNotSignedIn})) {
    return 409;
  }
  if (IsAny(err, {&kelmoauth::kErrBadAnswer, &kelmoauth::kErrOtherSignin, &kelmoauth::kErrWrongIssuer})) return 400;
  return 500;
}

// Wraps one account operation in the shared steps: read, decode, find the manager, run, answer.
// Every operation receives both code and accept and ignores what it has no use for.
httpd::Handler opsKelmo(const OpsDeps& d, KelmoOp op) {
  return [d, op](httpd::Request& r, httpd::ResponseWriter& w) {
    const std::string body = ReadCapped(r, kKelmoCap);
    json::Obj obj;
    // A blank body is allowed, since most of these operations need no fields. Code is then empty
    // and accept false, so a confirm without a body never counts as acceptance.
    if (!base::TrimSpace(body).empty()) {
      auto got = decodeStrict(body, "OpsKelmoBody",
                              {{"code", json::Value::Kind::kString}, {"accept", json::Value::Kind::kBool}});
      if (!got) {
        ReplyError(w, 400, "bad request");
        return;
      }
      obj = std::move(*got);
    }
    // The manager is asked for on each request, not when the route is registered, so the handler
    // holds no pointer to it between calls.
    kelmoauth::Manager* m = d.Kelmo ? d.Kelmo() : nullptr;
    if (m == nullptr) {
      ReplyError(w, 503, "the store is not open");
      return;
    }
    auto res = op(r.Ctx(), std::string(obj.Val("code").Str()), obj.Val("accept").Bool(), *m);
    if (!res) {
      ReplyError(w, KelmoStatus(res.error()), res.error().What());
      return;
    }
    Reply(w, 200, *res, true);
  };
}

void registerOpsKelmo(httpd::Router& mux, const OpsDeps& d) {
  (void)mux.Handle("POST /kelmo/signin/start",
                   opsKelmo(d, [](const base::Context& ctx, const std::string&, bool, kelmoauth::Manager& m)
                                   -> Result<json::Value> {
                     auto started = m.Start(ctx, false);
                     if (!started) {
                       // StartFailure picks both status and message; wrapping them lets them pass
                       // through KelmoStatus unchanged.
                       auto [code, msg] = kelmoauth::StartFailure(started.error());
                       return OpsStatusError(code, msg);
                     }
                     return json::Value(started->ToJSON());
                   }));
  (void)mux.Handle("POST /kelmo/signin/paste",
                   opsKelmo(d, [](const base::Context& ctx, const std::string& code, bool, kelmoauth::Manager& m)
                                   -> Result<json::Value> { return json::Value(TRY(m.Paste(ctx, code))); }));
  (void)mux.Handle("POST /kelmo/signin/confirm",
                   opsKelmo(d, [](const base::Context& ctx, const std::string&, bool accept, kelmoauth::Manager& m)
                                   -> Result<json::Value> { return json::Value(TRY(m.Confirm(ctx, accept))); }));
  (void)mux.Handle("POST /kelmo/signin/cancel",
                   opsKelmo(d, [](const base::Context&, const std::string&, bool, kelmoauth::Manager& m)
                                   -> Result<json::Value> {
                     m.Cancel();
                     // Read after Cancel, so the answer shows the flow as the cancel left it.
                     return json::Value(m.FlowStatus());
                   }));
  (void)mux.Handle("POST /kelmo/signout",
                   opsKelmo(d, [](const base::Context& ctx, const std::string&, bool, kelmoauth::Manager& m)
                                   -> Result<json::Value> {
                     const bool revoked = TRY(m.SignOut(ctx));
                     return json::Value(json::Obj{{"ok", true}, {"revoked", revoked}});
                   }));
}

void registerOpsUpdate(httpd::Router& mux, const OpsDeps& d) {
  using Call = Result<json::Value> (api::UpdateAPI::*)(const base::Context&);
  // Builds a handler from a pointer to one UpdateAPI method, so the three routes share their
  // lookup and error handling. The handler captures copies, because it outlives this function and
  // its reference to the dependencies.
  auto route = [d](Call call) {
    return [d, call](httpd::Request& r, httpd::ResponseWriter& w) {
      api::UpdateAPI* u = d.Update ? d.Update() : nullptr;
      if (u == nullptr) {
        ReplyError(w, 404, kErrNoUpdater.name);
        return;
      }
      auto res = (u->*call)(r.Ctx());
      if (!res) {
        // A missing updater is 404 whether the lookup finds none or the call itself reports it;
        // other failures of the call are 502.
        ReplyError(w, Is(res.error(), kErrNoUpdater) ? 404 : 502, res.error().What());
        return;
      }
      // The answers' keys are in sorted order; "<", ">" and "&" escaped.
      w.Header().Set("Content-Type", "application/json");
      std::string text = json::MarshalHTMLSafe(*res).value_or("{}");
      text += '\n';
      (void)w.Reply(200, text);
    };
  };
  (void)mux.Handle("GET /update/status", route(&api::UpdateAPI::UpdateStatus));
  (void)mux.Handle("POST /update/check", route(&api::UpdateAPI::UpdateCheck));
  (void)mux.Handle("POST /update/apply", route(&api::UpdateAPI::UpdateApply));
}

// The background-job request as the economy client takes it.
Result<economy::Operation> DecodeOperation(std::string_view body) {
  std::string_view rest;
  auto obj = TRY(decodeStrict(body, "Operation",
                              {{"operation", json::Value::Kind::kString},
                               {"id", json::Value::Kind::kString},
                               {"key", json::Value::Kind::kString},
                               {"can_wait", json::Value::Kind::kBool},
                               {"input", json::Value::Kind::kObj}},
                              &rest));
  // The decoder stops after the first object, so the remainder is checked here: {} {} leaves " {}"
  // and is refused.
  if (!base::TrimSpace(rest).empty()) return Error("more than one JSON value");
  economy::Operation op;
  op.operation = std::string(obj.Val("operation").Str());
  op.id = std::string(obj.Val("id").Str());
  op.key = std::string(obj.Val("key").Str());
  op.can_wait = obj.Val("can_wait").Bool();
  if (const json::Value* in = obj.Get("input")) {
    // The decoder takes text and checks one level, so the nested input is written out again and
    // decoded with its own rules. Unknown fields inside it are refused just like those at the top.
    const std::string text = TRY(json::Marshal(*in));
    auto input = TRY(decodeStrict(text, "Input",
                                  {{"messages", json::Value::Kind::kList},
                                   {"max_tokens", json::Value::Kind::kNumber, true},
                                   {"max_credits", json::Value::Kind::kNumber}}));
    op.input.max_tokens = input.Val("max_tokens").Int().value_or(0);
    // Left at the struct's own default when absent, whereas max_tokens is set to 0.
    if (auto c = input.Val("max_credits").Double()) op.input.max_credits = *c;
    if (const json::Value* msgs = input.Get("messages")) {
      std::vector<economy::Message> list;
      // The rule above has already made sure this is a list, but not what it holds. Each entry
      // goes through the decoder, and one that is not an object fails the whole request.
      for (const json::Value& m : *msgs->IfList()) {
        const std::string mtext = TRY(json::Marshal(m));
        auto mo = TRY(decodeStrict(mtext, "Message",
                                   {{"role", json::Value::Kind::kString}, {"content", json::Value::Kind::kString}}));
        list.push_back({std::string(mo.Val("role").Str()), std::string(mo.Val("content").Str())});
      }
      op.input.messages = std::move(list);
    }
  }
  return op;
}

void registerOpsBackground(httpd::Router& mux, const OpsDeps& d) {
  (void)mux.Handle("POST /background", [d](httpd::Request& r, httpd::ResponseWriter& w) {
    const std::string body = ReadCapped(r, kBackgroundCap);
    economy::Result res;
    // Decoding comes first, so a malformed request is "invalid" even when no background service is
    // available. All three outcomes share the 200 reply below, so a client must read the result to
    // learn of a failure.
    auto op = DecodeOperation(body);
    if (!op) {
      res = economy::Fail("invalid");
    } else if (d.Tasks == nullptr || !d.Tasks->HasBackground()) {
      res = economy::Fail("unavailable");
    } else {
      res = d.Tasks->Background(r.Ctx(), *op);
    }
    Reply(w, 200, json::Value(res.ToJSON()), true);
  });
}

}  // namespace

httpd::Router OpsRouter(const OpsDeps& deps) {
  httpd::Router mux;
  (void)mux.Handle("POST /chat/clear",
                   [deps](httpd::Request& r, httpd::ResponseWriter& w) { opsClear(deps, r, w); });
  registerOpsKelmo(mux, deps);
  registerOpsUpdate(mux, deps);
  registerOpsBackground(mux, deps);
  return mux;
}

}  // namespace orim::daemon
