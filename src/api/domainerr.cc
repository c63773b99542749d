// The answers of the domain services' errors: the sub-agents, the work
// lists, the inbox and the wiki carry typed details on their errors; each
// becomes its HTTP answer here, and what is none of theirs goes on to the
// core's mapping.
#include "api/domainerr.h"

#include "agents/agents.h"
#include "base/syserr.h"
#include "core/errors.h"
#include "inbox/inbox.h"
#include "registry/entry.h"
#include "runner/runner.h"
#include "wiki/wiki.h"
#include "work/work.h"

namespace orim::api {

namespace {

// The error along the chain that carries a detail of type T: its own text
// is the text of that typed error, whatever wraps it.
template <class T>
const orim::Error* Carrier(const orim::Error& err) {
  for (const orim::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Detail<T>() != nullptr) return e;
  }
  return nullptr;
}

// The error along the chain with this kind.
const orim::Error* OfKind(const orim::Error& err, const ErrorKind& kind) {
  for (const orim::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (&e->Kind() == &kind) return e;
  }
  return nullptr;
}

Error withDetail(int status, std::string_view detail, std::string_view key, json::Value value) {
  Error out;
  out.Status = status;
  out.Body = json::Obj{{"detail", detail}, {std::string(key), std::move(value)}};
  return out;
}

}  // namespace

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

orim::Error domainErr(const orim::Error& err, int status) {
  if (const auto* e = agents::AsInvalid(err)) return withDetail(422, e->Text(), "errors", e->Obj());
  if (const auto* e = work::AsInvalid(err)) {
    json::Obj fields;
    for (const work::Field& f : e->Errors) fields.Add(f.Key, f.Msg);
    return withDetail(422, e->Text(), "errors", std::move(fields));
  }
  if (work::AsItemGone(err) != nullptr) return errDetail(409, "the item changed or is gone; reload");
  if (const orim::Error* e = OfKind(err, agents::kErrDraftSettled)) return errDetail(409, e->What());
  if (const auto* e = agents::AsHandleTaken(err)) {
    return errDetail(409, "handle: @" + e->Handle + " is taken by another agent");
  }
  if (inbox::AsNotFound(err) != nullptr) return ErrNotFound();
  if (const orim::Error* e = Carrier<inbox::ConflictError>(err)) {
    return withDetail(409, e->What(), "entry", e->Detail<inbox::ConflictError>()->Entry);
  }
  if (const auto* e = inbox::AsRefusal(err)) return errDetail(422, e->Msg);
  if (const auto* e = wiki::AsBadPath(err)) return errDetail(400, e->Msg);
  if (base::IsNotExist(err)) return ErrNotFound();
  return coreErr(err, status);
}

}  // namespace orim::api
