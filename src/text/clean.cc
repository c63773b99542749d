#include "text/clean.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "redact/redact.h"

namespace orim::text {

namespace {

// NeedsRepair reports whether s holds a NUL or invalid UTF-8. Plain ASCII
// is skipped in long runs.
bool NeedsRepair(std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin;
  while ((p = base::AsciiRunEnd(p, end, true)) < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b == 0) return true;
    const base::Sequence q = base::SequenceAt(p, end);
    if (!q.valid) return true;
    p += q.size;
  }
  return false;
}

std::string Repair(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = base::DecodeRune(s, i);
    if (!d.valid || d.cp == 0) {
      base::AppendRune(out, base::kReplacementChar);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// What one pass over a short text tells: whether it holds a byte some
// credential has, and whether a NUL or a byte from 0x80 up (which may need
// repair).
constexpr uint8_t kCredentialByte = 1;
constexpr uint8_t kMayNeedRepair = 2;
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (char c : redact::kCredentialBytes) t[static_cast<unsigned char>(c)] = kCredentialByte;
  t[0] = kMayNeedRepair;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kMayNeedRepair;
  return t;
}();

// Texts up to this size (keys, names, ids, short values: most of them) are
// classified in one pass rather than searched once for each byte.
constexpr size_t kShortText = 64;

}  // namespace

std::string CleanString(std::string&& s) {
  uint8_t seen = kCredentialByte | kMayNeedRepair;
  if (s.size() <= kShortText) {
    seen = 0;
    for (const char c : s) seen |= kByteClass[static_cast<unsigned char>(c)];
  }
  std::string r = (seen & kCredentialByte) != 0 ? redact::Keys(std::move(s)) : std::move(s);
  // Masking leaves no NUL or byte from 0x80 up where there was none.
  if ((seen & kMayNeedRepair) == 0 || !NeedsRepair(r)) return r;
  return Repair(r);
}

std::string CleanString(std::string_view s) { return CleanString(std::string(s)); }

size_t runeLen(std::string_view s) { return base::RuneCount(s); }

std::string_view runePrefix(std::string_view s, size_t n) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin;
  for (size_t k = 0; k < n && p < end;) {
    // Runs of ASCII, at most the characters still wanted.
    const size_t want = n - k;
    const char* limit = static_cast<size_t>(end - p) > want ? p + want : end;
    const char* run = base::AsciiRunEnd(p, limit);
    k += static_cast<size_t>(run - p);
    p = run;
    if (k == n || p == end) break;
    p += base::SequenceAt(p, end).size;
    ++k;
  }
  return s.substr(0, static_cast<size_t>(p - begin));
}

std::optional<Mark> findMark(std::string_view s) {
  if (s.size() <= 6 || !s.ends_with(kMarkClose)) return std::nullopt;
  const size_t open = s.rfind(kMarkOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t digits_start = open + kMarkOpen.size();
  const size_t digits_end = s.size() - kMarkClose.size();
  // The opening text and the closing one may share their blank; then there
  // are no digits at all.
  if (digits_start >= digits_end) return std::nullopt;
  int64_t count = 0;
  constexpr int64_t kMax = INT64_MAX;
  for (size_t i = digits_start; i < digits_end; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (count > (kMax - d) / 10) return std::nullopt;
    count = count * 10 + d;
  }
  return Mark{runeLen(s.substr(0, open)), count};
}

namespace {

// Capped returns the capped form of s, or nothing when s is left as it is.
std::optional<std::string> Capped(std::string_view s, size_t n) {
  const size_t total = runeLen(s);
  if (n >= total) return std::nullopt;
  uint64_t carried = 0;
  size_t chars = total;
  if (auto mark = findMark(s)) {
    if (n >= mark->kept) return std::nullopt;
    s = runePrefix(s, mark->kept);
    chars = mark->kept;
    carried = static_cast<uint64_t>(mark->count);
  }
  // chars > n here. The count a mark can state (and findMark read back)
  // ends at the largest signed 64-bit integer; a carried count near it
  // stays there, so that the result still ends with a readable mark and
  // capping it again neither loses the mark nor counts the old one as text.
  constexpr uint64_t kMaxCount = static_cast<uint64_t>(INT64_MAX);
  const uint64_t cut = static_cast<uint64_t>(chars - n);
  const uint64_t dropped = carried > kMaxCount - std::min(cut, kMaxCount) ? kMaxCount : carried + cut;
  const std::string_view kept = runePrefix(s, n);
  std::string out;
  out.reserve(kept.size() + kMarkOpen.size() + 20 + kMarkClose.size());
  out.append(kept);
  out.append(kMarkOpen);
  fmt::format_to(std::back_inserter(out), "{}", dropped);
  out.append(kMarkClose);
  return out;
}

}  // namespace

std::string CapString(std::string_view s, size_t n) {
  if (auto out = Capped(s, n)) return std::move(*out);
  return std::string(s);
}

std::string CapString(std::string&& s, size_t n) {
  if (auto out = Capped(s, n)) return std::move(*out);
  return std::move(s);
}

}  // namespace orim::text
