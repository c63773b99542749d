#include "buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "buildinfo_stamp.h"

namespace orim::buildinfo {

namespace {

constexpr const char* TargetOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

constexpr const char* TargetArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

const Stamp& Stamped() {
  static const Stamp s{ORIM_STAMP_VERSION[0] != '\0' ? ORIM_STAMP_VERSION : "dev",
                       ORIM_STAMP_COMMIT,
                       ORIM_STAMP_DATE,
                       ORIM_STAMP_VCS_REVISION,
                       TargetOS(),
                       TargetArch(),
                       ORIM_STAMP_TOOLCHAIN};
  return s;
}

std::string_view Version() { return Stamped().version; }
std::string_view Commit() { return Stamped().commit; }
std::string_view Date() { return Stamped().date; }
std::string_view OS() { return Stamped().os; }
std::string_view Arch() { return Stamped().arch; }

std::string Revision() { return RevisionOf(Stamped()); }
std::string String() { return StringOf(Stamped()); }
bool DevMode() { return DevModeOf(Stamped(), base::ProcessEnv); }

std::string RevisionOf(const Stamp& s) {
  if (!s.commit.empty()) return s.commit;
  if (!s.vcs_revision.empty()) return s.vcs_revision;
  return "unknown";
}

std::string StringOf(const Stamp& s) {
  std::string out = fmt::format("orim-agent {} ({}", s.version, RevisionOf(s));
  if (!s.date.empty()) out += ", " + s.date;
  out += fmt::format(") {}/{} {}", s.os, s.arch, s.toolchain);
  return out;
}

bool DevModeOf(const Stamp& s, const base::LookupEnv& lookup) {
  if (s.version == "dev") return true;
  if (!lookup) return false;
  auto v = lookup("ORIM_AGENT_DEV");
  if (!v) return false;
  std::string t = base::ToLowerASCII(base::TrimSpace(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

}  // namespace orim::buildinfo
