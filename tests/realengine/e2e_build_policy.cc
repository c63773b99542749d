// The end-to-end build's override policy, linked into the flow tests in
// place of the library's own: ORIM_AGENT_E2E=1 with ORIM_AGENT_GATEWAY_URL
// points the runs at the fake gateway, as in an end-to-end build of the
// server (-DORIM_AGENT_E2E_BUILD=ON).
#include "kelmoauth/origins.h"

namespace orim::kelmoauth {
OverridePolicy BuildPolicy() { return OverridePolicy::kEndToEnd; }
}  // namespace orim::kelmoauth
