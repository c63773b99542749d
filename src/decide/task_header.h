// The task-secret headers a run's requests to the local agent carry.
#pragma once

#include <string>

#include "outbound/outbound.h"

namespace orim::decide {

// SetTaskHeaders sets both task headers to the run's secret.
void SetTaskHeaders(outbound::Header& h, const std::string& secret);

}  // namespace orim::decide
