/*
 * Counts runs and times their first output in metric families that are made on first use and kept
 * for the life of the process; CountStart stamps the Proc, CountLine measures from that stamp, and
 * CountEnd picks one outcome from the flags.
 */
#include "runner/counting.h"

namespace orim::runner {

metrics::Family& RunsStarted() {
  static auto* f = new metrics::Family(metrics::Kind::kCounter, "orim_runs_started_total",
                                       "Engine runs started (the engine process spawned).");
  return *f;
}

metrics::Family& RunsEnded() {
  static auto* f = new metrics::Family(
      metrics::Kind::kCounter, "orim_runs_ended_total", "Engine runs ended, by outcome.",
      {{"outcome", {"done", "failed", "cancelled", "stopped", "limited"}}});
  return *f;
}

metrics::Family& EngineStarts() {
  static auto* f = new metrics::Family(metrics::Kind::kHistogram, "orim_engine_start_seconds",
                                       "Time from spawning the engine to its first line of output.");
  return *f;
}

void CountStart(Proc& p) {
  p.spawned = std::chrono::steady_clock::now();
  RunsStarted().Add(0);
}

void CountLine(Proc& p) {
  // A zero time means CountStart has not run, so there is nothing to measure from. The exchange
  // lets one caller through, even if two race.
  if (p.spawned == std::chrono::steady_clock::time_point{} || p.spoke.exchange(true, std::memory_order_relaxed)) {
    return;
  }
  EngineStarts().Observe(0, std::chrono::steady_clock::now() - p.spawned);
}

void CountEnd(const Proc& p) {
  // An index into the outcome list of RunsEnded, so the two orders must agree. Earlier branches
  // win: Runner::Stop sets both cancelled and stopping, and such a run counts as 2, cancelled.
  size_t at = 1;  // failed
  if (p.cancelled) {
    at = 2;
  } else if (p.stopping) {
    at = 3;
  } else if (p.limited) {
    at = 4;
  } else if (!p.overflow && outcome(p.lastResult, {}, p.returncode).first == "done") {
    at = 0;
  }
  RunsEnded().Add(RunsEnded().Cell({at}));
}

}  // namespace orim::runner
