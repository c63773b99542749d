/*
 * Checks, normalises and generates handles. Reserved names and the shape pattern meet in
 * HandleError, on which the slug conversion and the free-handle search both rely. The search keeps
 * no state and learns of existing handles only through the caller's taken test.
 */
#include "handles/handles.h"

#include <algorithm>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "json/json.h"

namespace orim::handles {

namespace {

const RE2& Pattern() {
  static const RE2 re("^[a-z][a-z0-9_]{2,31}$");
  return re;
}

// Compiles the pattern during static initialisation instead of at the first check.
[[maybe_unused]] const RE2& kWarm = Pattern();

// Lower applies the simple lower-case mapping to every character; an
// invalid byte becomes U+FFFD.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    const auto d = base::DecodeRune(s, i);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    i += d.size;
  }
  return out;
}

bool IsReserved(std::string_view h) {
  return std::find(kReserved.begin(), kReserved.end(), h) != kReserved.end();
}

}  // namespace

std::string NormHandle(std::string_view s) {
  s = base::TrimUnicodeSpace(s);
  if (s.starts_with('@')) s.remove_prefix(1);
  return Lower(s);
}

std::string HandleError(std::string_view h) {
  // Tested first so that "me", also too short for the shape, is reported as reserved.
  if (IsReserved(h)) {
    return json::PyRepr(json::Value(h)) + " is reserved";
  }
  if (HandleShaped(h)) return "";
  return std::string(kShapeReason);
}

bool ValidHandle(std::string_view h) { return HandleError(h).empty(); }

bool HandleShaped(std::string_view h) { return RE2::FullMatch(h, Pattern()); }

std::string SlugHandle(std::string_view slug) {
  std::string h = Lower(slug);
  std::replace(h.begin(), h.end(), '-', '_');
  return ValidHandle(h) ? h : std::string();
}

std::string handleCandidate(std::string_view base, int64_t n) {
  if (n <= 1) return std::string(base);
  const std::string suffix = "_" + std::to_string(n);
  std::string_view cut = base;
  // With n = 2 a 32-character base is cut to 30 to make room for "_2". Only a cut base loses its
  // trailing "_": "ab_" gives "ab__2".
  if (cut.size() + suffix.size() > kMaxLen) {
    cut = cut.substr(0, kMaxLen > suffix.size() ? kMaxLen - suffix.size() : 0);
    while (cut.ends_with('_')) cut.remove_suffix(1);
  }
  return std::string(cut) + suffix;
}

Result<std::string> freeHandle(std::string_view base, int64_t id, const TakenFunc& taken) {
  for (int64_t n = 1;; ++n) {
    std::string candidate = handleCandidate(base, n);
    // A reserved base is passed over without asking taken, so "admin" leads to "admin_2". A base
    // starting with a digit would fail here for every n, and the loop would not end.
    if (!HandleError(candidate).empty()) continue;
    const bool is_taken = TRY(taken(candidate, id));
    if (!is_taken) return candidate;
  }
}

Result<std::string> autoHandle(std::string_view slug, int64_t id, const TakenFunc& taken) {
  std::string h = SlugHandle(slug);
  if (!h.empty()) {
    const bool is_taken = TRY(taken(h, id));
    if (!is_taken) return h;
  }
  // Also reached when the slug gives no valid handle; id 7 tries "agent_7", then "agent_7_2".
  return freeHandle("agent_" + std::to_string(id), id, taken);
}

}  // namespace orim::handles
