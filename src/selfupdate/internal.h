// Helpers shared by the updater's source files.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orim::selfupdate {

// "<kind's text>: <detail>", with the kind in its cause chain.
Error KindError(const ErrorKind& kind, std::string_view detail);

}  // namespace orim::selfupdate
