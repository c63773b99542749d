// The answers of the services' errors: the core's and the runner's, the
// settings registry's and the domain services' typed errors, each mapped to
// its HTTP answer. Part of the request framing (with body.h and errors.h):
// no server in it.
#pragma once

#include "api/errors.h"
#include "base/error.h"

namespace orim::api {

// coreErr maps an error of the core (or the runner): agent not found and
// not found 404; an agent-state error 400 when status is 400, else 409; a
// value error of the core or the runner to status when status is not 0.
// Anything else comes back unchanged (a 500 unless it is an HTTP error).
Error coreErrOf(const orim::Error& err, int status, bool& mapped);
orim::Error coreErr(const orim::Error& err, int status);
template <class T>
Result<T> coreErr(Result<T> r, int status) {
  if (r) return r;
  return Fail(coreErr(r.error(), status));
}

// domainErr maps the domain services' errors, the first match along the
// chain winning: a sub-agent's or a work item's field problems 422
// {"detail", "errors"}; a changed or gone work item, a settled draft and a
// taken handle 409; a missing inbox entry 404; an inbox entry no longer
// open 409 {"detail", "entry"}; an inbox refusal 422; a refused wiki path
// 400; a missing file 404; anything else goes to coreErr with the status.
orim::Error domainErr(const orim::Error& err, int status);
template <class T>
Result<T> domainErr(Result<T> r, int status) {
  if (r) return r;
  return Fail(domainErr(r.error(), status));
}

// registryErr: a setting error becomes 422 {"errors": {key: message}};
// any other error comes back unchanged.
orim::Error registryErr(const orim::Error& err);

}  // namespace orim::api
