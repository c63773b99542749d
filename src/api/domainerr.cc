// The answers of the domain services' errors: the sub-agents, the work
// lists, the inbox and the wiki carry typed details on their errors; each
// becomes its HTTP answer here, and what is none of theirs goes on to the
// core's mapping.
#include "agents/agents.h"
#include "api/routes.h"
#include "base/syserr.h"
#include "inbox/inbox.h"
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
