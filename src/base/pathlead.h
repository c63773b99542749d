// Path parts and the longest lead of a path that exists, for resolvers that
// must walk a path of any length on a flat stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orim::base {

// The non-empty parts of a "/" path, in order.
inline std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = path; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return parts;
}

// The first k parts as a path: from the root when abs, else relative ("" for
// none).
inline std::string PathLead(const std::vector<std::string_view>& parts, bool abs, size_t k) {
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < k; ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out;
}

// The largest k in [good, bad) for which resolves(k) holds, given that it
// holds for good and not for bad, and that a lead resolves only when every
// shorter one does: found by halving, a few lookups for any length.
// resolves(k) keeps what it found for the caller.
template <class F>
size_t LongestLead(size_t good, size_t bad, F&& resolves) {
  while (bad - good > 1) {
    const size_t mid = good + (bad - good) / 2;
    if (resolves(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

}  // namespace orim::base
