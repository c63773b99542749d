// GET /api/search: the owner's search over the index of messages, tasks,
// inbox items and wiki pages. Mounted only when the daemon has built the
// search service.
#include "api/errors.h"
#include "api/server.h"
#include "search/search.h"

namespace orim::api {

void Server::EnableSearch(std::shared_ptr<search::Service> svc) {
  search_ = std::move(svc);
  Register("GET /api/search", Access::kSession,
           handler(
               [this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                 search::Request q;
                 q.q = r.QueryValue("q").value_or("");
                 q.kind = r.QueryValue("kind");
                 q.limit = r.QueryValue("limit");
                 q.cursor = r.QueryValue("cursor");
                 auto answer = search_->Search(r.Ctx(), q);
                 if (!answer) {
                   if (Is(answer.error(), search::kErrBadRequest)) return errDetail(400, answer.error().Message()).Err();
                   return answer.error();
                 }
                 return json::Value(std::move(*answer));
               },
               Logf));
}

}  // namespace orim::api
