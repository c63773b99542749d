// what a scrape reads of them. Polls and failed
// polls by platform (a bridge name other than the two platforms counts as
// "other"), and the lanes working now.
#pragma once

#include <string_view>

#include "metrics/metrics.h"

namespace orim::bridges {

metrics::Family& Polls();
metrics::Family& PollErrors();
metrics::Family& Lanes();

// One poll of the platform's updates, answered or failed.
void CountPoll(std::string_view bridge, bool ok);

}  // namespace orim::bridges
