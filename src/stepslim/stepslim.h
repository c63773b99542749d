// What of an engine step is stored, and the preview retention makes of it.
//
// The task runner records every engine event (and a few markers of its own)
// as a step. SlimStep decides whether a step is stored at all and keeps only
// what the web UI and the result statistics use: tool texts capped at 8192
// characters, media data other than images up to 524288 characters replaced
// by a placeholder. StepText bounds the stored size with the summary form,
// and CompactStep gives the 500-character preview of an old step.
//
// All functions are pure; the rvalue overloads only let the caller hand over
// a value it no longer needs, so that large members move instead of copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace orim::stepslim {

// Cap of every text inside a tool input, of a tool result's texts and of a
// summary's "truncated" text when a step is stored.
inline constexpr size_t kToolTextCap = 8192;
// Largest image data kept in place in a stored step.
inline constexpr size_t kImageDataLimit = 524288;
// Largest Python-compatible text of a step stored in full, and the length of
// the summary's "truncated" text.
inline constexpr size_t kStepTextLimit = 20000;
// Every cap of the preview form.
inline constexpr size_t kPreviewCap = 500;

// Whether steps of the kind are stored: "user", "start", "reaped",
// "assistant", "rate_limit", "retry_nudge", "system/init" and every kind
// beginning with "result".
bool KeptType(std::string_view kind);
// Whether retention turns steps of the kind into previews: "assistant",
// "user" and "system/init".
bool IsCompactType(std::string_view kind);

// The slimmed step, or nullopt when the step is not stored.
std::optional<json::Value> SlimStep(std::string_view kind, const json::Value& step);
std::optional<json::Value> SlimStep(std::string_view kind, json::Value&& step);

struct StoredStep {
  json::Value Value;  // the slimmed step, or its summary
  std::string Text;   // its compact JSON text: what the payload column holds
};

// The value to store for a slimmed step and its compact text. A step whose
// Python-compatible text is over kStepTextLimit characters, and still is
// without its image data, becomes the summary: its type, subtype, is_error,
// session_id, total_cost_usd, usage, num_turns and duration_ms followed by
// "truncated" with the first kStepTextLimit characters of that text. Fails
// only when the value cannot be written (a NaN inside, say).
Result<StoredStep> StepText(const json::Value& slimmed);
Result<StoredStep> StepText(json::Value&& slimmed);

// The preview of a stored step of the kind; kinds that are not compacted come
// back unchanged. Applying it to a preview gives the same preview.
json::Value CompactStep(std::string_view kind, const json::Value& stored);
json::Value CompactStep(std::string_view kind, json::Value&& stored);

}  // namespace orim::stepslim
