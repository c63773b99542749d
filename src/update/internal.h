// Helpers shared by the update package's source files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::update {

// "<kind's text>: <detail>", with the kind in its cause chain.
Error KindError(const ErrorKind& kind, std::string_view detail);
// A URL's host lower-cased, with its port unless that is 443; "" when the
// URL has no host.
std::string HostKey(std::string_view url);

}  // namespace orim::update
