// Version texts and platform names.
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "buildinfo/platform.h"
#include "engine/engine.h"

namespace orim::engine {

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  // Pre is held without its dash, so it goes back in here: Pre "rc.1" gives "1.2.3-rc.1".
  if (!Pre.empty()) s += "-" + Pre;
  return s;
}

// Pre takes no part in the order: neither of 1.2.3-rc.1 and 1.2.3 is less than the other. Fields
// compare as numbers, so 1.9.0 comes before 1.10.0.
bool Version::Less(const Version& o) const {
  if (Major != o.Major) return Major < o.Major;
  if (Minor != o.Minor) return Minor < o.Minor;
  return Patch < o.Patch;
}

orim::Result<Version> ParseVersion(std::string_view text) {
  // The fourth group includes the dash and is empty without a suffix; white space and slashes in
  // it are refused.
  static const RE2 re(R"(([0-9]+)\.([0-9]+)\.([0-9]+)(-[^\s/\\]+)?)");
  std::string a, b, c, pre;
  auto bad = [&] { return Error(kErrNotVersion, fmt::format("not an engine version: {}", base::Quote(text))); };
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, &a, &b, &c, &pre)) return bad();
  Version v;
  for (auto [s, out] : {std::pair{&a, &v.Major}, {&b, &v.Minor}, {&c, &v.Patch}}) {
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), *out);
    // The pattern lets only digits through, so what fails here is a number too large for its
    // field.
    if (ec != std::errc() || p != s->data() + s->size()) return bad();
  }
  if (!pre.empty()) v.Pre = pre.substr(1);
  return v;
}

orim::Result<std::string> Host::Platform() const {
  return buildinfo::PlatformName({GOOS, GOARCH, Translated, Musl}, buildinfo::PlatformForm::kNode);
}

Host DetectHost() {
  const buildinfo::Platform p = buildinfo::BuildPlatform();
  return Host{p.GOOS, p.GOARCH, p.Translated, p.Musl};
}

std::string BinaryName(std::string_view platform) {
  return base::HasPrefix(platform, "win32-") ? "claude.exe" : "claude";
}

}  // namespace orim::engine
