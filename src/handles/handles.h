// Agent handles: the short names ("@writer") by which the owner and the
// agents mention a sub-agent. This module holds the pure rules: the shape,
// the reserved names, normalisation, the handle form of a slug, and the
// search for a free handle over a "taken" test that the store supplies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::handles {

// Reserved names, tested before the shape and in this order.
inline constexpr std::array<std::string_view, 8> kReserved = {
    "manager", "main", "all", "everyone", "owner", "kelmo", "admin", "me",
};

// The reason of a handle that is not reserved but has the wrong shape.
inline constexpr std::string_view kShapeReason = "3-32 lowercase letters, digits or _, starting with a letter";

inline constexpr size_t kMaxLen = 32;

// NormHandle trims white space at both ends, removes one leading "@" and
// lower-cases the rest.
std::string NormHandle(std::string_view s);

// HandleError gives the empty text for a valid handle, else the reason: the
// Python repr of a reserved name followed by " is reserved" ('me' is
// reserved), or the shape reason.
std::string HandleError(std::string_view h);

bool ValidHandle(std::string_view h);

// HandleShaped reports whether h matches ^[a-z][a-z0-9_]{2,31}$ (reserved
// names are not tested).
bool HandleShaped(std::string_view h);

// SlugHandle lower-cases the slug and turns every "-" into "_"; the result
// when it is a valid handle, else the empty text.
std::string SlugHandle(std::string_view slug);

// The taken test: whether some agent other than the one with this id holds
// the (lower-case) candidate in any letter case. An id of 0 excludes no
// agent. The store runs its query here; an error ends the search.
using TakenFunc = std::function<Result<bool>(std::string_view candidate, int64_t id)>;

// handleCandidate is the n-th candidate of the free-handle search from
// base (n >= 1): the base itself, then the base followed by "_<n>", the
// base first cut to fit 32 characters and stripped of trailing "_".
std::string handleCandidate(std::string_view base, int64_t n);

// freeHandle gives the first candidate from base (a shaped handle) that is
// neither reserved nor taken. There is no upper bound on the search.
Result<std::string> freeHandle(std::string_view base, int64_t id, const TakenFunc& taken);

// autoHandle gives the automatic handle of agent id: its slug's handle when
// that is free, else the free handle from "agent_<id>".
Result<std::string> autoHandle(std::string_view slug, int64_t id, const TakenFunc& taken);

}  // namespace orim::handles
