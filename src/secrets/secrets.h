// Secret values: each one is a Fernet token under the key of the key file;
// its plaintext is the ASCII-only Python-compatible JSON text of the value.
// The key is read (or, while the database holds no encrypted value, made)
// on first need and kept by the Secrets value.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "json/json.h"
#include "secrets/fernet.h"
#include "secrets/keyfile.h"
#include "store/store.h"

namespace orim::secrets {

// The key file is missing while the database holds encrypted values.
inline constexpr ErrorKind kErrKeyMissing{"secret key missing"};

// What the settings page sees of one secret.
struct Status {
  bool Set = false;                      // a stored row was given
  std::optional<std::string> Hint;       // "…" and the last 4 characters
  std::optional<double> UpdatedAt;       // the row's update time
  bool NeedsReentry = false;             // a row exists but does not decrypt

  // {"set", "hint", "updated_at", "needs_reentry"} in this order; the time
  // is written as every record writes it (100, not 100.0).
  json::Obj ToJSON() const;
};

// Hint gives "…" and the last four characters of a text of at least 12
// characters; nothing for shorter texts and for other values.
std::optional<std::string> Hint(const json::Value& value);

// MakeStatus describes a secret from its value, its row and whether it
// must be entered again.
Status MakeStatus(const std::optional<json::Value>& value,
                  const std::optional<store::Secret>& row, bool needs_reentry);

// EncryptWith makes a token of the value now, with a fresh IV.
Result<std::string> EncryptWith(const SecretKey& key, const json::Value& value);
// DecryptWith verifies and decrypts a token of any age; nothing when it does
// not verify or its plaintext is not exactly one JSON value.
std::optional<json::Value> DecryptWith(const SecretKey& key, std::string_view token);

// The result of Read.
struct ReadResult {
  std::optional<json::Value> value;
  std::optional<store::Secret> row;
  bool needs_reentry = false;
};

class Secrets {
 public:
  std::string KeyFile;
  store::Store* Store = nullptr;  // where the encrypted values live
  base::LogFunc Logf;             // warnings and notices; empty = silent

  Secrets() = default;
  Secrets(std::string key_file, store::Store* st) : KeyFile(std::move(key_file)), Store(st) {}
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // Key gives the cached key, reading the key file or creating it on first
  // use. A failure is not cached.
  Result<SecretKey> Key(const base::Context& ctx);

  Result<std::string> Encrypt(const base::Context& ctx, const json::Value& value);
  // Decrypt gives nothing for an empty token, a key that cannot be had or a
  // token that does not decrypt (the last two are logged).
  std::optional<json::Value> Decrypt(const base::Context& ctx, std::string_view token);

  // Read never fails for a missing or wrong key: the secret then reads as
  // absent and needs re-entry. Only a store failure is an error.
  Result<ReadResult> Read(const base::Context& ctx, std::string_view name);
  // ReadRow is Read for a row the caller already fetched (none: no row).
  ReadResult ReadRow(const base::Context& ctx, std::string_view name,
                     std::optional<store::Secret> row);
  Result<std::optional<json::Value>> Reveal(const base::Context& ctx, std::string_view name);
  Result<secrets::Status> Status(const base::Context& ctx, std::string_view name);
  Result<bool> NeedsReentry(const base::Context& ctx, std::string_view name);
  // Put stores the value encrypted; an absent (or null) value deletes the row.
  Result<void> Put(const base::Context& ctx, std::string_view name,
                   const std::optional<json::Value>& value);

 private:
  Result<SecretKey> LoadKey(const base::Context& ctx, std::vector<std::string>& lines);
  void Log(std::string_view line) const {
    if (Logf) Logf(line);
  }

  std::mutex mu_;
  std::atomic<bool> loaded_{false};
  SecretKey key_{};
};

// New builds a Secrets over the key file and the store, with no log
// function and no key loaded.
std::unique_ptr<Secrets> New(std::string key_file, store::Store* st);
// New over the configuration's KeyFile.
std::unique_ptr<Secrets> New(const config::Config& cfg, store::Store* st);

// CheckStartup refuses a start whose key file is missing while the store
// holds encrypted values. Every other key-file problem passes here and
// surfaces at the first use of the key.
Result<void> CheckStartup(const base::Context& ctx, const std::string& key_file,
                          store::Store& st, const base::LogFunc& log);

}  // namespace orim::secrets
