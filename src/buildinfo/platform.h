// The names of a system and processor in the spelling each peer's release
// files use.
#pragma once

#include <string>

#include "base/error.h"

namespace orim::buildinfo {

// A system and processor in Go's names (as OS() and Arch() give them).
struct Platform {
  std::string GOOS;         // "windows", "darwin", "linux"
  std::string GOARCH;       // "amd64", "arm64"
  bool Translated = false;  // an x86-64 process translated on Arm macOS
  bool Musl = false;        // the Linux C library is musl
};

// The forms peers name platforms in:
// kGo   "linux/amd64": the release service's manifests and query fields
//       (GOOS and GOARCH as they are) and the sign-in's platform field;
// kNode "linux-x64", "linux-arm64-musl", "win32-arm64", "darwin-arm64": the
//       engine's release manifest and the tool bundle's assets (a translated
//       x86-64 process on macOS takes the Arm build).
enum class PlatformForm { kGo, kNode };

// PlatformName: the platform's name in the form. kGo always has one; kNode
// knows windows, darwin and linux on amd64 and arm64, and says which part
// it does not know ("unsupported architecture \"386\" for the engine").
Result<std::string> PlatformName(const Platform& p, PlatformForm form);

// This build's platform: OS() and Arch(), musl on a Linux build without
// glibc. Translation under macOS is asked of the kernel by the macOS build;
// nothing is translated elsewhere.
Platform BuildPlatform();

}  // namespace orim::buildinfo
