// A search request as the route gives it: the owner's text split into
// folded words, each handed to FTS5 as a quoted string (the last one as a
// prefix), so nothing the owner types is read as FTS5's own syntax; the
// kind, the page size and the cursor checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "search/index.h"
#include "search/snippet.h"

namespace orim::search {

// A request refused for its input; the message is the answer's text.
inline constexpr ErrorKind kErrBadRequest{"search: bad request"};

inline constexpr size_t kMaxQueryChars = 500;
inline constexpr int kDefaultLimit = 20;
inline constexpr int kMaxLimit = 50;
// Words past this many are left out of the search.
inline constexpr size_t kMaxWords = 16;

struct Request {
  std::string q = {};
  std::optional<std::string> kind = {};
  std::optional<std::string> limit = {};
  std::optional<std::string> cursor = {};
};

struct Parsed {
  Terms terms;
  // The FTS5 expression; empty when the text holds no word at all (then
  // nothing matches).
  std::string match;
  QueryPlan plan;
};

// Checks the request; now is the clock for a first page (a later page
// keeps its cursor's).
Result<Parsed> Parse(const Request& r, double now);

// The cursor that goes on after hit, for the same request.
std::string Cursor(const Parsed& p, const Hit& last);

// The FTS5 expression of the terms: each word quoted ("" for a quote
// inside), the last one with * when it is a prefix.
std::string MatchExpression(const Terms& t);

}  // namespace orim::search
