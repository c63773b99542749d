/*
 * Keeps JSON values as encrypted tokens in the store and reads them back. Reveal, Status and
 * NeedsReentry all go through Read, which fetches the row and hands it to ReadRow; that method
 * gets the key and decrypts. Put runs the other way, through Encrypt to the store. The key is
 * loaded at most once per Secrets object, under mu_, and published through loaded_, after which
 * key_ no longer changes. CheckStartup stands apart: it looks at the key file and the store
 * without a Secrets object and never makes a key.
 */
#include "secrets/secrets.h"

#include <vector>

#include "base/syserr.h"
#include "base/utf8.h"

namespace orim::secrets {
namespace {

constexpr size_t kHintMinChars = 12;
constexpr size_t kHintChars = 4;

bool KeyFileMissing(const Error& err) { return base::IsNotExist(err); }

}  // namespace

json::Obj Status::ToJSON() const {
  return json::Obj{{"set", Set},
                   {"hint", Hint},
                   {"updated_at", store::OptSeconds(UpdatedAt)},
                   {"needs_reentry", NeedsReentry}};
}

std::optional<std::string> Hint(const json::Value& value) {
  const std::string* text = value.IfString();
  if (text == nullptr) return std::nullopt;
  // Start offsets of every character, so the last four can be cut off.
  std::vector<size_t> starts;
  // Counting goes by character and not by byte, so an "é" of two bytes counts once and the cut
  // below falls on a character boundary.
  for (size_t i = 0; i < text->size();) {
    starts.push_back(i);
    i += base::DecodeRune(*text, i).size;
  }
  // At 12 characters the hint shows 4, a third of the text; at 11 it shows nothing.
  if (starts.size() < kHintMinChars) return std::nullopt;
  std::string out = "\u2026";
  std::string_view tail(*text);
  // With 12 characters this is starts[8], which leaves characters 8 to 11. The length check above
  // keeps the index from going below zero.
  tail.remove_prefix(starts[starts.size() - kHintChars]);
  // The value came out of the JSON reader, so it is valid UTF-8; a text
  // handed in by other code is repaired rather than shown half-cut.
  out += base::ToValidUTF8(tail);
  return out;
}

// A secret that needs re-entry still counts as set and keeps its update time, but gets no hint.
Status MakeStatus(const std::optional<json::Value>& value,
                  const std::optional<store::Secret>& row, bool needs_reentry) {
  Status st;
  st.Set = row.has_value();
  if (!needs_reentry && value) st.Hint = Hint(*value);
  if (row) st.UpdatedAt = row->Updated;
  st.NeedsReentry = needs_reentry;
  return st;
}

Result<std::string> EncryptWith(const SecretKey& key, const json::Value& value) {
  std::string plain = TRY(json::PyDumps(value, /*ascii_only=*/true));
  return FernetEncrypt(key, plain);
}

// A token that does not verify and a plaintext that is not JSON look alike to the caller. Nothing
// is logged here; the methods of Secrets do that.
std::optional<json::Value> DecryptWith(const SecretKey& key, std::string_view token) {
  std::optional<std::string> plain = FernetDecrypt(key, token);
  if (!plain) return std::nullopt;
  Result<json::Value> value = json::ParseJSON(*plain);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<SecretKey> Secrets::Key(const base::Context& ctx) {
  // The acquire load pairs with the release store in LoadKey: a thread that sees true also sees
  // the finished key_, so no lock is needed on this path.
  if (loaded_.load(std::memory_order_acquire)) return key_;
  // Lines are logged after the lock is released, never under it.
  std::vector<std::string> lines;
  Result<SecretKey> out = LoadKey(ctx, lines);
  // The lines are logged before the result is looked at, so a permission warning appears even when
  // loading failed.
  for (const std::string& line : lines) Log(line);
  return out;
}

Result<SecretKey> Secrets::LoadKey(const base::Context& ctx, std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  // Another thread may have loaded the key while this one waited for the lock. Relaxed order is
  // enough because the mutex already orders the two.
  if (loaded_.load(std::memory_order_relaxed)) return key_;

  KeyFileRead read = ReadKeyFile(KeyFile);
  if (!read.warning.empty()) lines.push_back(read.warning);
  if (!read.key) {
    // Only a missing file may lead to a new key. A file that is unreadable or malformed is
    // reported as an error and left as it is.
    if (!KeyFileMissing(read.key.error())) return read.key.error();
    if (Store == nullptr) return Errorf("secrets: no store to count the encrypted values");
    // Every encrypted value the store holds counts, not only the rows of the
    // secrets table: a new key would leave all of them unreadable.
    int64_t count = TRY(Store->EncryptedCount(ctx));
    if (count > 0) {
      return Error(kErrKeyMissing,
                   fmt::format("{}: {} (the database holds {} encrypted secrets)",
                               kErrKeyMissing.name, KeyFile, count));
    }
    // The file is created exclusively, so if another process makes it after the read above, this
    // call fails and leaves that key alone. Since failures are not kept, the next call reads the
    // file.
    SecretKey made = TRY(WriteNewKey(KeyFile));
    lines.push_back(fmt::format("generated secret key {}", KeyFile));
    read.key = made;
  }
  // key_ must be written before loaded_ is set, or a reader on the lock-free path could copy a
  // half-written key.
  key_ = *read.key;
  loaded_.store(true, std::memory_order_release);
  return key_;
}

Result<std::string> Secrets::Encrypt(const base::Context& ctx, const json::Value& value) {
  SecretKey key = TRY(Key(ctx));
  return EncryptWith(key, value);
}

std::optional<json::Value> Secrets::Decrypt(const base::Context& ctx, std::string_view token) {
  // An empty token means there is nothing to decrypt, so it neither loads the key nor logs.
  if (token.empty()) return std::nullopt;
  Result<SecretKey> key = Key(ctx);
  if (!key) {
    Log(fmt::format("encrypted value unreadable ({})", key.error().What()));
    return std::nullopt;
  }
  std::optional<json::Value> value = DecryptWith(*key, token);
  if (!value) Log("encrypted value unreadable (InvalidToken)");
  return value;
}

// Store must be set, as it is used here without a check.
Result<ReadResult> Secrets::Read(const base::Context& ctx, std::string_view name) {
  std::optional<store::Secret> row = TRY(Store->Secret(ctx, name));
  return ReadRow(ctx, name, std::move(row));
}

ReadResult Secrets::ReadRow(const base::Context& ctx, std::string_view name,
                            std::optional<store::Secret> row) {
  ReadResult out;
  out.row = std::move(row);
  // Without a row the key is not asked for, so looking up a secret that was never stored neither
  // reads nor creates the key file.
  if (!out.row) return out;
  Result<SecretKey> key = Key(ctx);
  if (!key) {
    Log(fmt::format("secret {} unreadable ({}): needs re-entry", name, key.error().What()));
    // The row stays in the result, so the secret shows as set although its value is absent.
    out.needs_reentry = true;
    return out;
  }
  out.value = DecryptWith(*key, out.row->Value);
  if (!out.value) {
    Log(fmt::format("secret {} unreadable (InvalidToken): needs re-entry", name));
    out.needs_reentry = true;
  }
  return out;
}

// An empty result means either that no row exists or that it cannot be decrypted; NeedsReentry
// tells the two apart.
Result<std::optional<json::Value>> Secrets::Reveal(const base::Context& ctx,
                                                   std::string_view name) {
  ReadResult r = TRY(Read(ctx, name));
  return std::move(r.value);
}

// The type is written secrets::Status because inside the class the plain name means this method.
Result<secrets::Status> Secrets::Status(const base::Context& ctx, std::string_view name) {
  ReadResult r = TRY(Read(ctx, name));
  return MakeStatus(r.value, r.row, r.needs_reentry);
}

Result<bool> Secrets::NeedsReentry(const base::Context& ctx, std::string_view name) {
  ReadResult r = TRY(Read(ctx, name));
  return r.needs_reentry;
}

Result<void> Secrets::Put(const base::Context& ctx, std::string_view name,
                          const std::optional<json::Value>& value) {
  // Deleting needs no key, so an unreadable secret can still be removed while the key file is
  // missing.
  if (!value || value->IsNull()) return Store->SetSecret(ctx, name, std::nullopt);
  // Encryption comes before the write, so a key or cipher failure leaves the stored row untouched.
  // The first Put on a store without encrypted values may create the key file.
  std::string token = TRY(Encrypt(ctx, *value));
  return Store->SetSecret(ctx, name, token);
}

// The store is held as a plain pointer and not owned; it must outlive the returned object.
std::unique_ptr<Secrets> New(std::string key_file, store::Store* st) {
  return std::make_unique<Secrets>(std::move(key_file), st);
}

std::unique_ptr<Secrets> New(const config::Config& cfg, store::Store* st) {
  return New(cfg.KeyFile, st);
}

Result<void> CheckStartup(const base::Context& ctx, const std::string& key_file,
                          store::Store& st, const base::LogFunc& log) {
  KeyFileRead read = ReadKeyFile(key_file);
  if (!read.warning.empty() && log) log(read.warning);
  // A key that was read passes, and so does any failure other than a missing file.
  if (read.key || !KeyFileMissing(read.key.error())) return Ok();
  int64_t count = TRY(st.EncryptedCount(ctx));
  // With a count of 0 nothing would be lost, so the start goes on and LoadKey makes a key at first
  // need.
  if (count > 0) {
    return Error(kErrKeyMissing,
                 fmt::format("the secret key {} is missing but the database holds {} encrypted "
                             "secrets: restore the key file from a backup (a new key cannot "
                             "read them)",
                             key_file, count));
  }
  return Ok();
}

}  // namespace orim::secrets
