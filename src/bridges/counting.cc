/*
 * Keeps the metric families for polls, failed polls and working lanes, each built on first use and
 * shared by the whole process. CountPoll looks up one cell from the bridge name and uses it in
 * both counters, which works because both are built with the same Platform label.
 */
#include "bridges/counting.h"

namespace orim::bridges {
namespace {

metrics::Label Platform() { return {"platform", {"telegram", "bale", "other"}}; }

}  // namespace

metrics::Family& Polls() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* f = new metrics::Family(metrics::Kind::kCounter, "orim_bridge_polls_total",
                                       "Polls of a chat platform's updates, by platform.", {Platform()});
  return *f;
}

metrics::Family& PollErrors() {
  static auto* f = new metrics::Family(metrics::Kind::kCounter, "orim_bridge_poll_errors_total",
                                       "Polls of a chat platform's updates that failed, by platform.", {Platform()});
  return *f;
}

metrics::Family& Lanes() {
  static auto* f = new metrics::Family(metrics::Kind::kGauge, "orim_bridge_lanes",
                                       "Chat lanes of the bridges with updates in hand now.");
  return *f;
}

void CountPoll(std::string_view bridge, bool ok) {
  const size_t at = Polls().Cell({Polls().IndexOf(0, bridge)});
  Polls().Add(at);
  // A failed poll counts in both families, so errors divided by polls gives the failure rate.
  if (!ok) PollErrors().Add(at);
}

}  // namespace orim::bridges
