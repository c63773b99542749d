// Masking of credentials in any text that may leave the process: the
// maker's API keys, JWT-shaped tokens, and token or code parameters become
// "***". Every stored text and every log line passes through Keys.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"

namespace orim::redact {

// The two prefixes of the maker's API keys: one naming the maker, one
// naming the product.
inline constexpr std::string_view kMakerKeyPrefix = "sk-kelmo-";
inline constexpr std::string_view kProductKeyPrefix = "sk-orim-";

// Every credential Keys masks holds one of these bytes (a key's "-", a
// token's ".", a parameter's ":" or "="): a text with none of them comes
// back unchanged.
inline constexpr std::string_view kCredentialBytes = "-.:=";

// Keys returns text with every credential masked. A text in which none of
// the quick filters finds anything comes back unchanged, byte for byte.
// Safe to call from many threads at once.
std::string Keys(std::string_view text);
// The same, reusing the caller's buffer when nothing needs masking.
std::string Keys(std::string&& text);
inline std::string Keys(const char* text) { return Keys(std::string_view(text)); }

// Logf wraps a log sink so that every line passes Keys first. An empty
// sink stays empty (the caller then falls back to standard error, whose
// lines are not masked by this wrapper).
base::LogFunc Logf(base::LogFunc log);

}  // namespace orim::redact
