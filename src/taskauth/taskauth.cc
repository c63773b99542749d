/*
 * Stores and reads one secret under two header names, comparing names by hand because the map's
 * own lookup is case-sensitive and can hold several spellings of one name.
 */
#include "taskauth/taskauth.h"

#include "base/strings.h"

namespace orim::taskauth {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Every value stored under the name, over all keys that spell it.
std::vector<std::string> Values(const Header& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [key, vals] : h) {
    if (SameName(key, name)) out.insert(out.end(), vals.begin(), vals.end());
  }
  return out;
}

void Drop(Header& h, std::string_view name) {
  for (auto it = h.begin(); it != h.end();) {
    it = SameName(it->first, name) ? h.erase(it) : std::next(it);
  }
}

}  // namespace

void Set(Header& h, std::string_view secret) {
  for (std::string_view name : {kHeader, kLegacyHeader}) {
    // Another spelling left in the map would count as a second value, and Get would then return an
    // empty string.
    Drop(h, name);
    h[std::string(name)] = {std::string(secret)};
  }
}

std::string Get(const Header* h) {
  if (h == nullptr) return "";
  const auto primary = Values(*h, kHeader);
  const auto legacy = Values(*h, kLegacyHeader);
  // Two equal values under one name also count as repeated.
  if (primary.size() > 1 || legacy.size() > 1) return "";
  const std::string p = primary.empty() ? "" : primary[0];
  const std::string l = legacy.empty() ? "" : legacy[0];
  // An empty value counts as absent, so one filled name is enough.
  if (!p.empty() && !l.empty() && p != l) return "";
  return p.empty() ? l : p;
}

}  // namespace orim::taskauth
