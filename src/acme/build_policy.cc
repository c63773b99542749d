// The authority override policy of the library as built: release, or
// end-to-end when the build switch is on. Kept alone in its file so that a
// test program can link its own form in its place.
#include "acme/acme.h"

namespace orim::acme {

OverridePolicy BuildPolicy() {
#if defined(ORIM_ACME_E2E_BUILD)
  return OverridePolicy::kEndToEnd;
#else
  return OverridePolicy::kRelease;
#endif
}

}  // namespace orim::acme
