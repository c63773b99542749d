/*
 * Turns route patterns into segment lists when they are mounted, then matches requests against
 * them by scoring each route that fits. Handle parses and checks a pattern, stores the route and
 * indexes it by its first literal segment; Find splits the request path the same way, walks the
 * candidates and keeps the best score, and Serve acts on that answer. The route table has no lock,
 * so mounting must be finished before several threads call Find or Serve.
 */
#include "httpd/router.h"

#include <algorithm>
#include <span>

#include <boost/container/small_vector.hpp>

namespace orim::httpd {

struct Router::Route {
  // The numbers are ranks: Find copies them into Score::ranks, where the larger wins, so their
  // order decides precedence.
  enum Kind { kRest = 1, kWild = 2, kLit = 3 };
  struct Seg {
    Kind kind;
    std::string text;  // literal text, or the wildcard's name
  };
  std::string method;  // empty: any
  std::string path;    // the pattern's path text
  std::string pattern; // as mounted, the method's space normalised ("GET /x")
  std::vector<Seg> segs;
  // Set when the pattern ended in '/'; the empty last segment is then dropped from segs, so "/a/"
  // holds one segment and "/" none.
  bool subtree = false;
  Handler handler;
  RouteOptions opts;
  BlocksHook blocks;

  // Whether the path can match at all: the literal segments (up to a
  // {rest...}) equal the path's and, without a subtree or rest, the counts
  // agree. A cheap test before the full match, which allocates.
  bool MayMatch(std::span<const std::string_view> path) const {
    const bool rest_last = !segs.empty() && segs.back().kind == kRest;
    if (!rest_last && !subtree && path.size() != segs.size()) return false;
    // Stops at the shorter of the two, so true is only a maybe: "/a/b/" passes here for the path
    // "/a" and Find rejects it later.
    for (std::size_t i = 0; i < segs.size() && i < path.size(); ++i) {
      if (segs[i].kind == kRest) break;
      if (segs[i].kind == kLit && path[i] != segs[i].text) return false;
    }
    return true;
  }
  std::size_t order = 0;  // registration order, which settles equal scores
};

namespace {

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A path's segments; a request's path mostly has few, and they are kept
// without a heap allocation.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Never returns an empty list, which lets callers use front() and back() unchecked: "" and "/"
// give one empty segment, "/a/" gives "a" and "". The views point into path, which must outlive
// them.
Segments Split(std::string_view path) {
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Score {
  boost::container::small_vector<int, 8> ranks;
  bool exact = false;
  bool method = false;
  // Compares rank by rank from the left, then by length: for "/a/b", "/a/{x}" (3, 2) beats
  // "/{x}/b" (2, 3), and also "/a/" (3). A full tie returns false both ways, so the route Find saw
  // first stays.
  bool Beats(const Score& o) const {
    std::size_t n = std::min(ranks.size(), o.ranks.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (ranks[i] != o.ranks[i]) return ranks[i] > o.ranks[i];
    }
    if (ranks.size() != o.ranks.size()) return ranks.size() > o.ranks.size();
    if (exact != o.exact) return exact;
    return method && !o.method;
  }
};

}  // namespace

Result<void> Router::Handle(std::string_view pattern, Handler handler, RouteOptions opts) {
  // The null hook becomes an empty function, so Find leaves Match::blocks null for these routes.
  return Handle(pattern, std::move(handler), opts, nullptr);
}

// The route is built aside and enters the tables only after the last check, so a failed call
// leaves the router as it was.
Result<void> Router::Handle(std::string_view pattern, Handler handler, RouteOptions opts, BlocksHook blocks) {
  auto bad = [&](std::string_view why) {
    return Error(kErrBadPattern, "route \"" + std::string(pattern) + "\": " + std::string(why));
  };
  auto r = std::make_shared<Route>();
  std::string_view p = pattern;
  auto sp = p.find(' ');
  if (sp != std::string_view::npos) {
    r->method = std::string(p.substr(0, sp));
    if (!ValidMethod(r->method)) return bad("bad method");
    p.remove_prefix(sp + 1);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
  }
  if (p.empty() || p.front() != '/') return bad("the path must begin with /");
  r->path = std::string(p);
  r->pattern = r->method.empty() ? r->path : r->method + " " + r->path;
  auto parts = Split(p);
  if (parts.back().empty()) {
    r->subtree = true;
    parts.pop_back();
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view s = parts[i];
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view name = s.substr(1, s.size() - 2);
      Route::Kind kind = Route::kWild;
      if (name.ends_with("...")) {
        // A pattern such as "/{x...}/" is refused too: its trailing slash was already taken off
        // parts, so only subtree still shows it.
        if (i + 1 != parts.size() || r->subtree) return bad("{name...} must be the last segment");
        name.remove_suffix(3);
        kind = Route::kRest;
      }
      if (name.empty()) return bad("a wildcard needs a name");
      for (const auto& seg : r->segs) {
        if (seg.kind != Route::kLit && seg.text == name) return bad("a wildcard name is used twice");
      }
      r->segs.push_back({kind, std::string(name)});
    } else {
      if (s.find_first_of("{}") != std::string_view::npos) return bad("a wildcard must be a whole segment");
      r->segs.push_back({Route::kLit, std::string(s)});
    }
  }
  // Compares text, not meaning: "/{a}" and "/{b}" are both accepted, and the one mounted first
  // wins their tie.
  for (const auto& o : routes_) {
    if (o->method == r->method && o->path == r->path) {
      return Error(kErrDuplicateRoute, "route \"" + std::string(pattern) + "\" registered twice");
    }
  }
  r->handler = std::move(handler);
  r->opts = opts;
  r->blocks = std::move(blocks);
  // Taken before the push, so it equals the route's index and both index lists stay in ascending
  // order, which Find's merge relies on.
  r->order = routes_.size();
  if (!r->segs.empty() && r->segs.front().kind == Route::kLit) {
    // The raw pointer stays good when routes_ grows, because only the shared_ptrs move, not the
    // Route they own.
    by_first_[r->segs.front().text].push_back(r.get());
  } else {
    open_first_.push_back(r.get());
  }
  routes_.push_back(std::move(r));
  return Ok();
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  const Segments segs = Split(path);
  using Values = boost::container::small_vector<std::pair<std::string, std::string>, 2>;
  const Route* best = nullptr;
  Score best_score;
  Values best_values;
  boost::container::small_vector<std::string_view, 4> allow;
  // Only routes whose first segment is this path's (or not a literal) can
  // match: the two lists, merged in registration order.
  static const std::vector<const Route*> kNone;
  const auto bucket = by_first_.find(segs.front());
  const std::vector<const Route*>& lit = bucket == by_first_.end() ? kNone : bucket->second;
  std::size_t li = 0, oi = 0;
  while (li < lit.size() || oi < open_first_.size()) {
    // Takes the lower order of the two heads: literal routes 0 and 3 with open route 1 are tried
    // as 0, 1, 3.
    const Route* r = oi == open_first_.size() || (li < lit.size() && lit[li]->order < open_first_[oi]->order)
                         ? lit[li++]
                         : open_first_[oi++];
    if (!r->MayMatch(segs)) continue;
    // Match the path.
    Values values;
    Score sc;
    bool ok = true;
    std::size_t i = 0;
    for (; i < r->segs.size(); ++i) {
      const auto& s = r->segs[i];
      if (s.kind == Route::kRest) {
        std::string rest;
        // With "/a/{p...}", the path "/a/b/c" gives "b/c", while "/a" and "/a/" both give an empty
        // value. Decoding follows the split, so an encoded slash never adds a segment.
        for (std::size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest += '/';
          rest += segs[j];
        }
        values.emplace_back(s.text, PercentDecode(rest, false));
        sc.ranks.push_back(Route::kRest);
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      if (s.kind == Route::kLit) {
        if (segs[i] != s.text) {
          ok = false;
          break;
        }
      } else {
        // A wildcard needs some text: "/a/{x}" does not match "/a/", whose second segment is
        // empty.
        if (segs[i].empty()) {
          ok = false;
          break;
        }
        values.emplace_back(s.text, PercentDecode(segs[i], false));
      }
      sc.ranks.push_back(s.kind);
    }
    if (!ok) continue;
    bool rest_last = !r->segs.empty() && r->segs.back().kind == Route::kRest;
    if (!rest_last) {
      if (r->subtree) {
        // For the pattern "/a/", the path "/a" has one segment and is skipped, while "/a/" has two
        // and passes.
        if (segs.size() <= r->segs.size()) {
          // "/a/" matches "/a/" (whose last segment is empty) and below, and
          // "/" matches "/".
          if (!(r->segs.empty() && segs.size() == 1) && segs.size() != r->segs.size() + 1) continue;
        }
      } else if (segs.size() != r->segs.size()) {
        continue;
      }
      sc.exact = !r->subtree;
    }
    // Match the method.
    bool method_ok = r->method.empty() || r->method == method || (r->method == "GET" && method == "HEAD");
    if (!method_ok) {
      // Reached only once the path has matched in full, so Allow lists just the methods that this
      // path has.
      allow.push_back(r->method);
      continue;
    }
    sc.method = !r->method.empty();
    if (best == nullptr || sc.Beats(best_score)) {
      best = r;
      best_score = std::move(sc);
      best_values = std::move(values);
    }
  }
  if (best != nullptr) {
    // The handler and hook pointers lead into the stored Route, so a Match must not be used after
    // the router's routes are gone; the pattern and values are its own copies.
    m.handler = &best->handler;
    m.opts = best->opts;
    if (best->blocks) m.blocks = &best->blocks;
    m.pattern = best->pattern;
    m.values.assign(std::make_move_iterator(best_values.begin()), std::make_move_iterator(best_values.end()));
    return m;
  }
  if (!allow.empty()) {
    std::sort(allow.begin(), allow.end());
    allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
    // Added because GET routes also answer HEAD; it comes after the sort, so GET and POST routes
    // yield "GET, POST, HEAD".
    if (std::find(allow.begin(), allow.end(), "GET") != allow.end()) allow.push_back("HEAD");
    for (std::string_view a : allow) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    m.status = 405;
    return m;
  }
  m.status = 404;
  return m;
}

// Runs the handler on the calling thread and looks at neither opts.blocking nor the hook, so
// choosing the thread is up to the caller.
void Router::Serve(Request& req, ResponseWriter& w) const {
  Match m = Find(req.method, req.path);
  if (m.handler == nullptr) {
    if (m.status == 405) w.Header().Set("Allow", m.allow);
    (void)ReplyStatus(w, m.status);
    return;
  }
  // The values and the body cap must be on the request before the handler runs, since it reads
  // them from there.
  for (auto& [k, v] : m.values) req.path_values[k] = v;
  req.max_body = m.opts.max_body;
  (*m.handler)(req, w);
}

}  // namespace orim::httpd
