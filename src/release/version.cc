#include <charconv>
#include <optional>

#include "base/strings.h"
#include "release/release.h"

namespace orim::release {
namespace {

// Longer texts are no version: real ones are a few dozen characters.
constexpr size_t kMaxVersionLen = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// The longest run at s[at...] whose characters pass ok; at moves past it.
template <class Pred>
std::string_view Run(std::string_view s, size_t& at, Pred ok) {
  const size_t start = at;
  while (at < s.size() && ok(s[at])) ++at;
  return s.substr(start, at - start);
}

// The pieces of MAJOR.MINOR.PATCH[-PRE][+BUILD] with an optional leading "v".
struct VersionText {
  std::string_view major, minor, patch;
  std::optional<std::string_view> pre;
};

std::optional<VersionText> SplitVersion(std::string_view s) {
  size_t at = 0;
  if (at < s.size() && s[at] == 'v') ++at;
  VersionText t;
  for (auto* num : {&t.major, &t.minor, &t.patch}) {
    if (num != &t.major) {
      if (at >= s.size() || s[at] != '.') return std::nullopt;
      ++at;
    }
    *num = Run(s, at, IsDigit);
    if (num->empty()) return std::nullopt;
  }
  if (at < s.size() && s[at] == '-') {
    ++at;
    t.pre = Run(s, at, IsIdentChar);
    if (t.pre->empty()) return std::nullopt;
  }
  if (at < s.size() && s[at] == '+') {
    ++at;
    if (Run(s, at, IsIdentChar).empty()) return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return t;
}

bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Whether s ends with git describe's "-N-gHASH" (N digits, HASH 7 or more
// lower-case hexadecimal digits).
bool HasDescribeSuffix(std::string_view s) {
  size_t end = s.size();
  size_t n = 0;
  while (end > 0 && IsLowerHex(s[end - 1])) --end, ++n;
  if (n < 7 || end < 2 || s[end - 1] != 'g' || s[end - 2] != '-') return false;
  end -= 2;
  n = 0;
  while (end > 0 && IsDigit(s[end - 1])) --end, ++n;
  return n > 0 && end > 0 && s[end - 1] == '-';
}

std::optional<int64_t> Decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A whole integer with an optional sign, as a standard integer parse reads
// a pre-release identifier; out of range is not an integer.
std::optional<int64_t> SignedInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  if (!neg) return Decimal(s);
  std::string t = "-" + std::string(s);
  return Decimal(t);
}

int Cmp(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int ComparePre(const std::string& a, const std::string& b) {
  auto ia = SignedInt(a), ib = SignedInt(b);
  if (ia && ib) return Cmp(*ia, *ib);
  if (ia) return -1;
  if (ib) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  auto fail = [&] { return Errorf("release: not a version: {}", base::Quote(text)); };
  std::string t(base::TrimUnicodeSpace(text));
  if (t.size() > kMaxVersionLen) return fail();
  auto parts = SplitVersion(t);
  if (!parts) return fail();
  Version v;
  auto major = Decimal(parts->major), minor = Decimal(parts->minor), patch = Decimal(parts->patch);
  if (!major || !minor || !patch) return fail();
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  if (parts->pre) {
    std::string_view pre = *parts->pre;
    size_t start = 0;
    while (true) {
      size_t dot = pre.find('.', start);
      std::string_view id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (id.empty()) return fail();
      v.Pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  v.text_ = !t.empty() && t[0] == 'v' ? t.substr(1) : t;
  return v;
}

Result<Version> ParseRunning(std::string_view text) {
  auto dev = [&] {
    std::string shown = text.empty() ? "dev" : std::string(text);
    return Error(kErrDevBuild, fmt::format("{} ({})", kErrDevBuild.name, shown));
  };
  std::string t(text);
  if (t.empty() || t == "dev" || t.find("dirty") != std::string::npos || HasDescribeSuffix(t)) {
    return dev();
  }
  auto v = ParseVersion(text);
  if (!v) return dev();
  return v;
}

std::string Version::String() const {
  if (!text_.empty()) return text_;
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  for (size_t i = 0; i < Pre.size(); ++i) {
    s += i == 0 ? "-" : ".";
    s += Pre[i];
  }
  return s;
}

int Version::Compare(const Version& o) const {
  if (int c = Cmp(Major, o.Major)) return c;
  if (int c = Cmp(Minor, o.Minor)) return c;
  if (int c = Cmp(Patch, o.Patch)) return c;
  if (Pre.empty() && o.Pre.empty()) return 0;
  if (Pre.empty()) return 1;
  if (o.Pre.empty()) return -1;
  for (size_t i = 0; i < Pre.size() && i < o.Pre.size(); ++i) {
    if (int c = ComparePre(Pre[i], o.Pre[i])) return c;
  }
  return Cmp(static_cast<int64_t>(Pre.size()), static_cast<int64_t>(o.Pre.size()));
}

}  // namespace orim::release
