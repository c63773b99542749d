// Internal to the API: the count of its requests. Each mounted route marks
// the request with its route group (markGroup, at Register), and the
// outermost wrapper of a listener's chain (countRequests) times the request
// and counts it under that group and its answer's status class; a request
// refused before a route took it counts as "other".
#pragma once

#include <string_view>

#include "httpd/router.h"
#include "metrics/metrics.h"

namespace orim::api {

metrics::Family& RequestDurations();
httpd::Handler countRequests(httpd::Handler next);
httpd::Handler markGroup(std::string_view pattern, httpd::Handler h);

}  // namespace orim::api
