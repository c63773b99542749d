/*
 * Turns a search request into the plan that Index::Query runs, and makes the cursor for the page
 * after it. Parse checks the fields, folds the text into terms, builds the match expression and
 * only then reads the cursor, whose binding depends on that expression and the kind. Cursor writes
 * the fields in the order Parse reads them, so the two must change together.
 */
#include "search/query.h"

#include <charconv>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/base64.h"
#include "search/normalize.h"

namespace orim::search {

namespace {

Error Bad(std::string msg) { return Error(kErrBadRequest, std::move(msg)); }

// Counts code points rather than bytes, so the length limit is the same for every script.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    (void)detail::Decode(s, i, len);
    i += len;
  }
  return n;
}

bool Blank(std::string_view s) {
  for (unsigned char c : s) {
    if (c > ' ') return false;
  }
  return true;
}

// What a cursor is bound to: the words and the kind.
std::string Binding(const std::string& match, const std::optional<Kind>& kind) {
  // The hash covers the folded expression, so a change of letter case alone keeps a cursor valid.
  // Kinds start at 1, which leaves 0 for no kind.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : match) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}{}", h, kind ? static_cast<int>(*kind) : 0);
}

template <class T>
bool Number(std::string_view s, T& out) {
  if (s.empty()) return false;
  // The whole text must be consumed: "12a" stops at the a and is refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Terms foo and bar with prefix_last give "foo" "bar"*, which FTS5 reads as both words required.
// The star stands outside the quotes, since inside them it would be plain text.
std::string MatchExpression(const Terms& t) {
  std::string out;
  for (size_t i = 0; i < t.words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back('"');
    for (char c : t.words[i]) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
    if (t.prefix_last && i + 1 == t.words.size()) out.push_back('*');
  }
  return out;
}

Result<Parsed> Parse(const Request& r, double now) {
  if (Blank(r.q)) return Bad("the search text is empty");
  if (Chars(r.q) > kMaxQueryChars) return Bad(fmt::format("the search text is longer than {} characters", kMaxQueryChars));
  Parsed p;
  // An empty kind counts as none given, while an empty limit is refused by Number.
  if (r.kind && !r.kind->empty()) {
    p.plan.kind = KindFrom(*r.kind);
    if (!p.plan.kind) return Bad("unknown kind: use message, task, inbox or wiki");
  }
  p.plan.limit = kDefaultLimit;
  if (r.limit) {
    int n = 0;
    if (!Number(*r.limit, n) || n < 1 || n > kMaxLimit) {
      return Bad(fmt::format("limit must be a whole number from 1 to {}", kMaxLimit));
    }
    p.plan.limit = n;
  }
  std::set<std::string> seen;
  size_t last_end = 0;
  Words(r.q, [&](const Word& w) {
    // Set before the test below, so repeated words and those past kMaxWords still move it; the
    // walk goes on to the end for the same reason.
    last_end = w.end;
    if (p.terms.words.size() < kMaxWords && seen.insert(std::string(w.folded)).second) {
      p.terms.words.emplace_back(w.folded);
    }
    return true;
  });
  // The word being typed is the last one, unless a space or a mark ends the
  // text.
  p.terms.prefix_last = !p.terms.words.empty() && last_end == r.q.size();
  p.match = MatchExpression(p.terms);
  p.plan.match = p.match;
  p.plan.now = now;
  if (r.cursor && !r.cursor->empty()) {
    const std::optional<std::string> raw = base::Base64Decode(*r.cursor);
    // "<binding>|<now>|<score>|<doc>"
    bool ok = false;
    if (raw) {
      std::string_view v = *raw;
      // After a failed find, npos + 1 wraps to 0 and the next search restarts, so all three
      // positions are checked before any substr.
      const size_t a = v.find('|'), b = v.find('|', a + 1), c = v.find('|', b + 1);
      After after;
      double then = 0;
      ok = a != std::string_view::npos && b != std::string_view::npos && c != std::string_view::npos &&
           v.substr(0, a) == Binding(p.match, p.plan.kind) && Number(v.substr(a + 1, b - a - 1), then) &&
           Number(v.substr(b + 1, c - b - 1), after.score) && Number(v.substr(c + 1), after.doc);
      if (ok) {
        p.plan.now = then;
        p.plan.after = after;
      }
    }
    if (!ok) return Bad("the cursor does not belong to this search");
  }
  return p;
}

std::string Cursor(const Parsed& p, const Hit& last) {
  char now[32], score[32];
  // Seventeen significant digits bring a double back exactly. The next page compares scores for
  // equality to break ties by id, so a rounded score could repeat or skip hits.
  std::snprintf(now, sizeof now, "%.17g", p.plan.now);
  std::snprintf(score, sizeof score, "%.17g", last.score);
  return base::Base64URLEncode(fmt::format("{}|{}|{}|{}", Binding(p.match, p.plan.kind), now, score, last.doc));
}

}  // namespace orim::search
