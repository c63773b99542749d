/*
 * Writes one secret under two header names, so readers of either find it.
 */
#include "decide/task_header.h"

namespace orim::decide {

void SetTaskHeaders(outbound::Header& h, const std::string& secret) {
  outbound::HeaderSet(h, "X-Orim-Agent-Task", secret);
  outbound::HeaderSet(h, "X-Kelmo-Agent-Task", secret);
}

}  // namespace orim::decide
