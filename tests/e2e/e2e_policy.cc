// The end-to-end program's override policies: the account-service and
// gateway addresses, and the ACME authority of the built-in HTTPS, may be
// pointed at local stand-ins while ORIM_AGENT_E2E is "1".
#include "acme/acme.h"
#include "kelmoauth/origins.h"

namespace orim::kelmoauth {

OverridePolicy BuildPolicy() { return OverridePolicy::kEndToEnd; }

}  // namespace orim::kelmoauth

namespace orim::acme {

OverridePolicy BuildPolicy() { return OverridePolicy::kEndToEnd; }

}  // namespace orim::acme
