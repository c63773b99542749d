// The store's half of agent handles: the free-handle search over the agents
// table and the filling of missing handles when the database opens.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace orim::store {

// Whether another agent than `id` holds the (lower-case) handle. Id 0
// excludes no agent.
Result<bool> handleTaken(const base::Context& ctx, Queryer& q, const std::string& handle,
                         int64_t id);

// The first free candidate from a base handle that matches the pattern.
Result<std::string> freeHandle(const base::Context& ctx, Queryer& q, const std::string& base,
                               int64_t id);

// The agent's automatic handle: its slug's handle form when free, else the
// first free one from agent_<id>.
Result<std::string> autoHandle(const base::Context& ctx, Queryer& q, const std::string& slug,
                               int64_t id);

// Gives every agent without a handle its automatic handle, inside the
// caller's transaction on q.
Result<void> fillHandlesIn(const base::Context& ctx, Queryer& q);

// On the writer connection outside any transaction: counts the agents
// without a handle and, when there are some, fills them in one transaction.
Result<void> fillHandles(const base::Context& ctx, Conn& writer);

}  // namespace orim::store
