#include <charconv>
#include <regex>

#include "base/strings.h"
#include "release/release.h"

namespace orim::release {
namespace {

const std::regex& VersionPattern() {
  static const std::regex re(R"(^v?([0-9]+)\.([0-9]+)\.([0-9]+)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$)");
  return re;
}

const std::regex& DescribeSuffix() {
  static const std::regex re(R"(-[0-9]+-g[0-9a-f]{7,}$)");
  return re;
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
  std::smatch m;
  if (!std::regex_match(t, m, VersionPattern())) return fail();
  Version v;
  auto major = Decimal(m.str(1)), minor = Decimal(m.str(2)), patch = Decimal(m.str(3));
  if (!major || !minor || !patch) return fail();
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  if (m[4].matched) {
    std::string pre = m.str(4);
    size_t start = 0;
    while (true) {
      size_t dot = pre.find('.', start);
      std::string id = pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (id.empty()) return fail();
      v.Pre.push_back(std::move(id));
      if (dot == std::string::npos) break;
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
  if (t.empty() || t == "dev" || t.find("dirty") != std::string::npos ||
      std::regex_search(t, DescribeSuffix())) {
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
