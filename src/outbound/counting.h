// the count of requests a scrape reads (counting.cc).
#pragma once

#include <string_view>

#include "metrics/metrics.h"
#include "outbound/outbound.h"

namespace orim::outbound {

metrics::Family& Requests();
// The destination kind's index: 0 loopback, 1 private, 2 public.
size_t DestinationKind(std::string_view url);
// One request sent, with its answer or its failure.
void CountRequest(std::string_view url, const Result<Response>& r);

}  // namespace orim::outbound
