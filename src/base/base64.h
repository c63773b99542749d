// Base64 text with padding, in the URL-safe ("-", "_") and the standard
// ("+", "/") alphabets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orim::base {

// URL-safe base64 with padding.
std::string Base64URLEncode(std::string_view data);
// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Decodes base64 with padding; both the URL-safe and the standard alphabet
// are read, even mixed. A length that is not a multiple of 4, a stray
// character or "=" anywhere but in the last two places gives nothing. Bits
// left over in the last character are ignored, as Python's decoder does.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orim::base
