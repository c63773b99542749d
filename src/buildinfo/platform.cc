#include "buildinfo/platform.h"

#include "base/strings.h"
#include "buildinfo/buildinfo.h"

namespace orim::buildinfo {

Result<std::string> PlatformName(const Platform& p, PlatformForm form) {
  if (form == PlatformForm::kGo) return p.GOOS + "/" + p.GOARCH;
  std::string arch;
  if (p.GOARCH == "amd64") {
    arch = "x64";
  } else if (p.GOARCH == "arm64") {
    arch = "arm64";
  } else {
    return Errorf("unsupported architecture {} for the engine", base::Quote(p.GOARCH));
  }
  if (p.GOOS == "windows") return "win32-" + arch;
  if (p.GOOS == "linux") return "linux-" + arch + (p.Musl ? "-musl" : "");
  if (p.GOOS == "darwin") return "darwin-" + ((arch == "x64" && p.Translated) ? std::string("arm64") : arch);
  return Errorf("unsupported operating system {} for the engine", base::Quote(p.GOOS));
}

Platform BuildPlatform() {
  Platform p;
  p.GOOS = std::string(OS());
  p.GOARCH = std::string(Arch());
#if defined(__linux__) && !defined(__GLIBC__)
  // A program built without glibc on Linux runs on a musl system.
  p.Musl = true;
#endif
  return p;
}

}  // namespace orim::buildinfo
