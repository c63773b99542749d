// Sessions grown too large: the engine's refusals of a too-long prompt,
// the cleaned reason handed to core's reset, and the hand-off and action
// messages recognised by their event objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "store/store.h"

namespace orim::runner {

// Chats whose last turn's context passes this get one quiet compaction.
inline constexpr int64_t kCompactTokens = 200000;
inline constexpr std::string_view kCompactFocus =
    "Keep open items, decisions (filed in the inbox and still pending), commitments and next steps; drop finished "
    "detail.";

// OversizeError: a non-empty text of at most 2,000 characters that says
// the prompt or context is too large.
bool OversizeError(std::string_view text);
// The context size of an assistant turn: the positive whole input, cache
// read and cache creation counters of its usage.
int64_t contextTokens(const json::Obj& ev);
// clean: white space runs to one blank, trimmed, cut to 300 characters
// and "…".
std::string clean(std::string_view text);
// The reason of an event object's JSON bytes ("" when none).
std::string eventReason(std::string_view event);
// A hand-off: a "clear" action with a non-empty reason.
bool IsHandoff(std::string_view event);
// Whether the event value is an object with a set "action".
bool actionEvent(const json::Value& event);
// The hand-off messages first, then the others, each in the given order.
std::vector<store::Message> handoffOrdered(std::vector<store::Message> msgs);
// raiseOOMScore writes "500" into an existing oom_score_adj file.
Result<void> raiseOOMScore(const std::string& path);

}  // namespace orim::runner
