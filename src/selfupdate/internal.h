// Helpers shared by the updater's source files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::selfupdate {

// "<kind's text>: <detail>", with the kind in its cause chain.
Error KindError(const ErrorKind& kind, std::string_view detail);
// The folder of a path ("." without one).
std::string DirOf(const std::string& path);
// Sixteen random hexadecimal digits for a temporary file's name.
std::string RandomPart();
// Deletes every regular file of the folder whose name has the prefix: the
// temporary files of a process that was killed before it renamed them.
void SweepLeftovers(const std::string& dir, std::string_view prefix);
// The prefix of a marker being written (renamed over the marker once whole).
inline constexpr std::string_view kMarkerTempPrefix = ".pending-";

}  // namespace orim::selfupdate
