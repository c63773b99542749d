// The small secret-handling helpers of sign-in: random tokens, token
// digests, the constant-time comparison and scrypt password hashes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orim::auth {

// equalBytes compares two secrets in constant time: both are hashed with
// SHA-256 and the digests compared without an early exit, so neither the
// content nor the length of either leaks through timing.
bool equalBytes(std::string_view a, std::string_view b);

// RandomBytes draws n bytes from the system's cryptographic source.
Result<std::string> RandomBytes(std::size_t n);
// RandomToken: 32 random bytes in base64url without padding (43 characters).
Result<std::string> RandomToken();
// Digest: the SHA-256 of a token text as 64 lower-case hex digits.
std::string Digest(std::string_view token);
// Base32 in the standard alphabet (A-Z, 2-7), with or without padding.
std::string Base32(std::string_view data, bool pad);

// HashPassword makes "scrypt$32768$8$1$<salt>$<key>" with a fresh 16-byte
// salt and a 32-byte key (standard base64 with padding).
Result<std::string> HashPassword(std::string_view password);
// CheckPassword: true only for a well-formed hash whose key matches; a
// malformed hash or out-of-bounds parameters are a plain false.
bool CheckPassword(std::string_view password, std::string_view hash);

// The process-wide hashing slots: at most 4 scrypt runs at once, each on
// one of four hashing threads. WithSlot runs body on a slot and waits for
// it; when ctx ends before a slot took it, the context's error, and body
// is not run (once running, it is waited for).
Result<void> WithSlot(const base::Context& ctx, const std::function<void()>& body);
inline constexpr int kHashSlots = 4;
// The number of scrypt derivations this process has run.
std::size_t HashRuns();

}  // namespace orim::auth
