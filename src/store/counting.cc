/*
 * Builds each metric family on its first call and returns that same object afterwards; neither is
 * ever deleted, so writes ending during process exit can still reach them.
 */
#include "store/counting.h"

namespace orim::store {

metrics::Family& WriteDurations() {
  static auto* f = new metrics::Family(metrics::Kind::kHistogram, "orim_store_write_duration_seconds",
                                       "Typed store writes from the call to the commit, queue wait included.");
  return *f;
}

metrics::Family& WritesInFlight() {
  static auto* f = new metrics::Family(metrics::Kind::kGauge, "orim_store_write_queue_depth",
                                       "Typed store writes queued or committing now.");
  return *f;
}

}  // namespace orim::store
