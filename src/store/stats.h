// The query planner's statistics: refreshed once per open and by each
// maintenance pass, on the writer connection.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace orim::store {

// refreshStats runs "PRAGMA optimize=0x10002": analyse every table whose
// statistics are missing or out of date.
//
// Libraries before 3.46 ignore the 0x10000 "every table" bit and only look
// at tables this very connection has already queried, so on a fresh
// connection the pragma does nothing and a database that was never analysed
// stays so. There, every table that has an index and holds rows but has no
// row in sqlite_stat1 (or when that table is missing altogether) is
// analysed here, under a temporary analysis limit so that a large table
// costs a bounded scan. Empty tables are left alone: they teach the planner
// nothing and would be analysed again on every open.
Result<void> refreshStats(const base::Context& ctx, Conn& conn);

// Whether the library honours the "every table" bit of PRAGMA optimize.
bool optimizeSeesEveryTable();

}  // namespace orim::store
