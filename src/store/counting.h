// what a scrape reads of its writes. A typed write
// is counted from the call to its return (its wait in the queue and its
// commit), and held in the gauge of writes in flight meanwhile.
#pragma once

#include "metrics/metrics.h"

namespace orim::store {

metrics::Family& WriteDurations();
metrics::Family& WritesInFlight();

struct CountedWrite {
  CountedWrite() : held(WritesInFlight(), 0), timer(WriteDurations(), 0) {}
  const metrics::Held held;
  const metrics::Timer timer;
};

}  // namespace orim::store
