// Which build is running: the version line, the source revision and the
// development-mode switch. The texts are stamped by the build.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace orim::buildinfo {

// The build's identity. A build whose version is "dev" is a development
// build; commit and date may be empty.
struct Stamp {
  std::string version;
  std::string commit;        // the revision given to the build, if any
  std::string date;          // build time, RFC 3339 with its offset
  std::string vcs_revision;  // the revision the build tools recorded, if any
  std::string os;            // "linux", "windows", "darwin"
  std::string arch;          // "amd64", "arm64", ...
  std::string toolchain;     // the compiler's name and version
};

// The stamp of this program.
const Stamp& Stamped();

std::string_view Version();
std::string_view Commit();
std::string_view Date();
std::string_view OS();
std::string_view Arch();

// Revision is Commit, else the recorded revision, else "unknown".
std::string Revision();
// String is the version line:
// "orim-agent <version> (<revision>[, <date>]) <os>/<arch> <toolchain>".
std::string String();
// DevMode is true for a "dev" build, or when ORIM_AGENT_DEV is 1, on, yes
// or true (trimmed, any case); read on every call.
bool DevMode();

// The same rules over any stamp and lookup.
std::string RevisionOf(const Stamp& s);
std::string StringOf(const Stamp& s);
bool DevModeOf(const Stamp& s, const base::LookupEnv& lookup);

}  // namespace orim::buildinfo
