// Helpers shared by the update package's source files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::update {

// "<kind's text>: <detail>", with the kind in its cause chain.
Error KindError(const ErrorKind& kind, std::string_view detail);

}  // namespace orim::update
