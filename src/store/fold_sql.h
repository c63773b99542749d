// The search side of folding: the SQL function fold on every connection
// and the condition that compares folded columns with a folded search text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orim::store {

// likeQuery gives "(instr(fold(<col>), fold(?)) > 0 OR ...)" for the
// columns in order: one parameter per column, each bound to the search
// text. The columns come from the store's code, never from input.
std::string likeQuery(std::initializer_list<std::string_view> columns);

}  // namespace orim::store
