// Version texts and platform names.
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "engine/engine.h"

namespace orim::engine {

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!Pre.empty()) s += "-" + Pre;
  return s;
}

bool Version::Less(const Version& o) const {
  if (Major != o.Major) return Major < o.Major;
  if (Minor != o.Minor) return Minor < o.Minor;
  return Patch < o.Patch;
}

orim::Result<Version> ParseVersion(std::string_view text) {
  static const RE2 re(R"(([0-9]+)\.([0-9]+)\.([0-9]+)(-[^\s/\\]+)?)");
  std::string a, b, c, pre;
  auto bad = [&] { return Error(kErrNotVersion, fmt::format("not an engine version: {}", base::Quote(text))); };
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, &a, &b, &c, &pre)) return bad();
  Version v;
  for (auto [s, out] : {std::pair{&a, &v.Major}, {&b, &v.Minor}, {&c, &v.Patch}}) {
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), *out);
    if (ec != std::errc() || p != s->data() + s->size()) return bad();
  }
  if (!pre.empty()) v.Pre = pre.substr(1);
  return v;
}

orim::Result<std::string> Host::Platform() const {
  std::string arch;
  if (GOARCH == "amd64") {
    arch = "x64";
  } else if (GOARCH == "arm64") {
    arch = "arm64";
  } else {
    return Errorf("unsupported architecture {} for the engine", base::Quote(GOARCH));
  }
  if (GOOS == "windows") return "win32-" + arch;
  if (GOOS == "linux") return "linux-" + arch + (Musl ? "-musl" : "");
  if (GOOS == "darwin") return "darwin-" + ((arch == "x64" && Translated) ? std::string("arm64") : arch);
  return Errorf("unsupported operating system {} for the engine", base::Quote(GOOS));
}

Host DetectHost() {
  Host h;
  h.GOOS = std::string(buildinfo::OS());
  h.GOARCH = std::string(buildinfo::Arch());
#if defined(__linux__) && !defined(__GLIBC__)
  // A program built without glibc on Linux runs on a musl system.
  h.Musl = true;
#endif
  // Translation under macOS is asked of the kernel (sysctl.proc_translated)
  // by the macOS build; nothing is translated elsewhere.
  return h;
}

std::string BinaryName(std::string_view platform) {
  return base::HasPrefix(platform, "win32-") ? "claude.exe" : "claude";
}

}  // namespace orim::engine
