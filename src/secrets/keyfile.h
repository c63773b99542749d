// The key file: one Fernet key as URL-safe base64 text with padding (44
// characters) and a line feed. Created once, exclusively, owner-only and
// synced; never overwritten and never read through a symbolic link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "secrets/fernet.h"

namespace orim::secrets {

// GenerateKey gives a new random key as key-file text, without the line feed.
Result<std::string> GenerateKey();

// DecodeKey reads key text: surrounding white space is dropped, both base64
// alphabets are accepted, padding is required, and the result must be 32
// bytes.
Result<SecretKey> DecodeKey(std::string_view text);

struct KeyFileRead {
  // A line for the log when the file can be reached by other accounts;
  // empty otherwise. Set also when the key itself could not be read.
  std::string warning;
  Result<SecretKey> key;
};

// ReadKeyFile reads at most 4096 bytes of the file at path and decodes them.
// A missing file is a path error that base::IsNotExist recognises.
KeyFileRead ReadKeyFile(const std::string& path);

// WriteNewKey creates the key file (its folder owner-only when missing),
// exclusively and owner-only, writes a new key and syncs it.
Result<SecretKey> WriteNewKey(const std::string& path);

}  // namespace orim::secrets
