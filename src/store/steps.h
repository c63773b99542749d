// Steps: the recorded events of engine runs, as the task view replays them,
// and the figures of their result steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace orim::store {

// One row of steps. Payload is the compact JSON text of the slimmed event
// (or of its summary); the JSON form embeds it as a value, not a string.
struct Step {
  int64_t ID = 0;
  int64_t TaskID = 0;
  double TS = 0;
  std::string Type;
  std::string Payload;

  json::Obj ToJSON() const;
};

// The newest steps of a time window, in ascending id, and whether more
// steps matched than were returned.
struct StepsWindowResult {
  std::vector<Step> Steps;
  bool More = false;
};

// The figures of a start or result step, read from its payload.
struct ResultStep {
  int64_t TaskID = 0;
  double TS = 0;
  std::string Type;
  std::optional<double> Cost;         // total_cost_usd when a number
  json::Value Usage;                  // usage when an object, else null
  std::optional<int64_t> Turns;       // num_turns when a number, truncated
  std::optional<int64_t> DurationMS;  // duration_ms when a number, truncated
  bool Resume = false;                // resume: true, or a number not zero

  json::Obj ToJSON() const;
};

}  // namespace orim::store
