// The answers of the workspace's and the skill catalogue's errors, shared
// by the workspace, skill and rules routes.
#pragma once

#include <optional>

#include "base/error.h"

namespace orim::wiki {
struct Wiki;
}
namespace orim::api {

class Server;

// The workspace service of the server's domain bundle; 503 while there is
// none.
Result<wiki::Wiki*> wikiOf(Server& s);

// wikiErr: a version conflict 409 with the conflict body; a missing file
// (or folder) 404 "not found"; anything else through domainErr.
orim::Error wikiErr(const orim::Error& err);
template <class T>
Result<T> wikiErr(Result<T> r) {
  if (r) return r;
  return Fail(wikiErr(r.error()));
}

// catalogErr: the catalogue's named errors (found by kind along the chain)
// to their answers; the rest through wikiErr.
orim::Error catalogErr(const orim::Error& err);
template <class T>
Result<T> catalogErr(Result<T> r) {
  if (r) return r;
  return Fail(catalogErr(r.error()));
}

// mergeValidation joins the items of two validation errors (in order) into
// one; the first error that is not a validation error is returned as it is.
// Ok when neither is an error.
Result<void> mergeValidation(const std::optional<orim::Error>& a, const std::optional<orim::Error>& b);

}  // namespace orim::api
