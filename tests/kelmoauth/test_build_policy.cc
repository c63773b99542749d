// The test build's override policy: linked into the test program in place
// of the library's own, as a test build of the program would be.
#include "kelmoauth/origins.h"

namespace orim::kelmoauth {
OverridePolicy BuildPolicy() { return OverridePolicy::kTest; }
}  // namespace orim::kelmoauth
