// The data files the harness module embeds (see data/).
#pragma once

#include <string_view>

#include "browserharness/browserharness.h"

namespace orim::browserharness {

extern const std::string_view kReviewedIPCSHAText;
extern const std::string_view kReleaseIPCSHAText;

}  // namespace orim::browserharness
