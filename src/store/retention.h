// Retention: what one pass over old steps and expired sessions did.
#pragma once

#include <chrono>
#include <cstdint>

#include "json/json.h"

namespace orim::store {

// Steps older than this become previews.
inline constexpr double kStepRetention = 2592000;  // 30 days, in seconds
// Steps per compaction transaction.
inline constexpr int kCompactBatch = 100;
// The ages core hands the retention loop.
inline constexpr std::chrono::seconds kSessionMaxAge{2592000};  // 30 days
inline constexpr std::chrono::seconds kSessionIdle{604800};     // 7 days
// Every this many passes the loop runs a full maintenance of its own.
inline constexpr int kMaintainEvery = 6;

struct RetentionResult {
  int Steps = 0;         // steps compacted
  int64_t Sessions = 0;  // sessions deleted
  json::Obj ToJSON() const { return json::Obj{{"steps", Steps}, {"sessions", Sessions}}; }
};

// Whether a file of page_count pages with free_pages on its free list
// deserves an incremental vacuum: more than a quarter of it is free.
constexpr bool vacuumWorthIt(int64_t page_count, int64_t free_pages) {
  return page_count > 0 && page_count < 4 * free_pages;
}

}  // namespace orim::store
