// Values built into the program from data files (see embed.cmake).
#pragma once

#include <string_view>

namespace orim::engine {

// The engine vendor's release signing public key (ASCII-armored) and its
// fingerprint as 40 hex digits; data/vendor_key.asc and
// data/vendor_fingerprint.txt hold a placeholder key until the vendor's
// published key is pinned.
extern const std::string_view VendorKey;
extern const std::string_view VendorFingerprint;

}  // namespace orim::engine
