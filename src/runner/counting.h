// what a scrape reads of the runs. A run counts as
// started once its engine process is spawned, the engine's start time is
// from the spawn to its first line of output, and a run's end counts under
// one of a few outcomes.
#pragma once

#include "metrics/metrics.h"
#include "runner/runner.h"

namespace orim::runner {

metrics::Family& RunsStarted();
metrics::Family& RunsEnded();
metrics::Family& EngineStarts();

// At the spawn, before the run's output is read.
void CountStart(Proc& p);
// At each line of the engine's output (only the first one counts).
void CountLine(Proc& p);
// At the run's end, under the runner's lock.
void CountEnd(const Proc& p);

}  // namespace orim::runner
