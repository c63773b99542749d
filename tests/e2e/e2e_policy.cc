// The end-to-end program's override policy: the account-service and gateway
// addresses may be pointed at local fakes while ORIM_AGENT_E2E is "1".
#include "kelmoauth/origins.h"

namespace orim::kelmoauth {

OverridePolicy BuildPolicy() { return OverridePolicy::kEndToEnd; }

}  // namespace orim::kelmoauth
