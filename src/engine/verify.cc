/*
 * Checks detached OpenPGP signatures against a ring that holds exactly one primary key.
 * NewVerifier opens librnp, loads the key and compares its fingerprint with the expected one; only
 * then does a caller get a Verifier. Verify looks for a good signature and compares its signer's
 * primary fingerprint with the stored one. The ring is shared by the calls on one Verifier, so mu_
 * guards it. R() dereferences the library table unchecked, which is why Rnp() must have succeeded
 * first.
 */
#include "engine/verify.h"

#include <rnp/rnp_err.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/rnplib.h"

namespace orim::engine {

namespace {

// The loaded library: NewVerifier opens it before anything here runs, and a
// Verifier exists only once that succeeded.
const RnpLib& R() { return **Rnp(); }

std::string RnpText(rnp_result_t r) { return R().rnp_result_to_string(r); }

// Memory input and output handles, released on every path.
struct Input {
  rnp_input_t h = nullptr;
  ~Input() {
    if (h) R().rnp_input_destroy(h);
  }
};
struct Output {
  rnp_output_t h = nullptr;
  ~Output() {
    if (h) R().rnp_output_destroy(h);
  }
};
struct Key {
  rnp_key_handle_t h = nullptr;
  ~Key() {
    if (h) R().rnp_key_handle_destroy(h);
  }
};

// Holds text that librnp allocated, which must go back through rnp_buffer_destroy and not through
// free or delete.
struct RnpString {
  char* p = nullptr;
  ~RnpString() {
    if (p) R().rnp_buffer_destroy(p);
  }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

rnp_result_t FromMemory(Input& in, std::string_view data) {
  // The final false tells librnp not to copy: the input reads from data's memory, which must
  // outlive the handle.
  return R().rnp_input_from_memory(&in.h, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
}

// Dearmor decodes one ASCII-armor block (its type line is not examined).
orim::Result<std::string> Dearmor(std::string_view armored) {
  Input in;
  Output out;
  rnp_result_t r = FromMemory(in, armored);
  if (r == RNP_SUCCESS) r = R().rnp_output_to_memory(&out.h, 0);
  if (r == RNP_SUCCESS) r = R().rnp_dearmor(in.h, out.h);
  if (r != RNP_SUCCESS) return Errorf("{}", RnpText(r));
  uint8_t* buf = nullptr;
  size_t len = 0;
  // Again no copy: buf belongs to out, so the bytes are copied into the returned string before out
  // is destroyed.
  r = R().rnp_output_memory_get_buf(out.h, &buf, &len, false);
  if (r != RNP_SUCCESS) return Errorf("{}", RnpText(r));
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// The upper-case fingerprint of a key's primary key.
std::string PrimaryFingerprint(rnp_key_handle_t key) {
  bool sub = false;
  RnpString fp;
  if (R().rnp_key_is_sub(key, &sub) == RNP_SUCCESS && sub) {
    if (R().rnp_key_get_primary_fprint(key, &fp.p) != RNP_SUCCESS) return "";
  } else if (R().rnp_key_get_fprint(key, &fp.p) != RNP_SUCCESS) {
    return "";
  }
  return base::ToUpperASCII(fp.str());
}

// The fingerprints of the primary keys of a ring, in order.
std::vector<std::string> Primaries(rnp_ffi_t ffi) {
  std::vector<std::string> out;
  rnp_identifier_iterator_t it = nullptr;
  // Failure gives an empty list, which NewVerifier reports as "got 0".
  if (R().rnp_identifier_iterator_create(ffi, &it, "fingerprint") != RNP_SUCCESS) return out;
  const char* id = nullptr;
  while (R().rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
    Key k;
    if (R().rnp_locate_key(ffi, "fingerprint", id, &k.h) != RNP_SUCCESS || !k.h) continue;
    bool primary = false;
    // The iterator also yields subkeys; they are left out, so one key with two subkeys still
    // counts as one.
    if (R().rnp_key_is_primary(k.h, &primary) == RNP_SUCCESS && primary) out.push_back(base::ToUpperASCII(id));
  }
  R().rnp_identifier_iterator_destroy(it);
  return out;
}

Error Sentinel(std::string_view why) {
  return Error(kErrSignature, fmt::format("engine manifest signature does not verify: {}", why));
}

}  // namespace

// Brings both sides of the comparison to one form: " ab12 cd34 " becomes "AB12CD34". Within the
// text only spaces are dropped, not tabs.
std::string NormFingerprint(std::string_view fp) {
  std::string out;
  for (char c : base::TrimSpace(fp)) {
    if (c != ' ') out += c;
  }
  return base::ToUpperASCII(out);
}

bool IsArmored(std::string_view data) {
  std::string_view t = base::TrimSpace(data);
  return t.size() >= 14 && base::HasPrefix(t, "-----BEGIN PGP");
}

Verifier::~Verifier() {
  if (ffi_) R().rnp_ffi_destroy(static_cast<rnp_ffi_t>(ffi_));
}

orim::Result<std::shared_ptr<Verifier>> NewVerifier(std::string_view key, std::string_view fingerprint) {
  const std::string want = NormFingerprint(fingerprint);
  // Only the length is tested here; 40 characters that are not hex digits fail at the comparison
  // with the loaded key.
  if (want.size() != 40) {
    return Errorf("engine key fingerprint {} is not 40 hex digits", base::Quote(fingerprint));
  }
  if (auto lib = Rnp(); !lib) return Errorf("engine key: {}", lib.error().What());
  std::shared_ptr<Verifier> v(new Verifier());
  rnp_ffi_t ffi = nullptr;
  if (rnp_result_t r = R().rnp_ffi_create(&ffi, "GPG", "GPG"); r != RNP_SUCCESS) {
    return Errorf("engine key: {}", RnpText(r));
  }
  // Stored at once, so the error returns below release the ffi object through the Verifier's
  // destructor.
  v->ffi_ = ffi;
  // librnp writes its debugging lines to standard error; the failures
  // reach the caller as errors instead. The ffi object takes the
  // descriptor over (it closes it when destroyed), so each gets its own.
  if (int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null_fd >= 0) {
    // If the call fails the descriptor is still ours to close. If /dev/null cannot be opened,
    // setup goes on with the default log.
    if (R().rnp_ffi_set_log_fd(ffi, null_fd) != RNP_SUCCESS) ::close(null_fd);
  }
  std::string binary;
  if (IsArmored(key)) {
    auto b = Dearmor(key);
    if (!b) return Errorf("engine key: {}", b.error().What());
    binary = std::move(*b);
  } else {
    binary.assign(key);
  }
  {
    Input in;
    rnp_result_t r = FromMemory(in, binary);
    if (r == RNP_SUCCESS) r = R().rnp_load_keys(ffi, "GPG", in.h, RNP_LOAD_SAVE_PUBLIC_KEYS);
    if (r != RNP_SUCCESS) return Errorf("engine key: {}", RnpText(r));
  }
  auto primaries = Primaries(ffi);
  // With a single primary key in the ring, there is no doubt which key the fingerprint check below
  // covers.
  if (primaries.size() != 1) return Errorf("engine key: want exactly one key, got {}", primaries.size());
  if (primaries[0] != want) return Errorf("engine key fingerprint is {}, want {}", primaries[0], want);
  v->fingerprint_ = want;
  return v;
}

orim::Result<void> Verifier::Verify(std::string_view data, std::string_view signature) const {
  std::string sig;
  if (IsArmored(signature)) {
    auto b = Dearmor(signature);
    if (!b) return Sentinel(b.error().What());
    sig = std::move(*b);
  } else {
    sig.assign(signature);
  }
  // Taken after the armor is decoded, as that step uses only its own handles; from here on the
  // shared ring is in use.
  std::lock_guard lock(mu_);
  auto* ffi = static_cast<rnp_ffi_t>(ffi_);
  Input in_data, in_sig;
  rnp_result_t r = FromMemory(in_data, data);
  if (r == RNP_SUCCESS) r = FromMemory(in_sig, sig);
  if (r != RNP_SUCCESS) return Sentinel(RnpText(r));
  rnp_op_verify_t op = nullptr;
  r = R().rnp_op_verify_detached_create(&op, ffi, in_data.h, in_sig.h);
  if (r != RNP_SUCCESS) return Sentinel(RnpText(r));
  // Declared after the inputs, so it is destroyed before them: the operation still refers to both
  // while it exists.
  struct OpGuard {
    rnp_op_verify_t op;
    ~OpGuard() { R().rnp_op_verify_destroy(op); }
  } op_guard{op};
  r = R().rnp_op_verify_execute(op);
  if (r != RNP_SUCCESS) return Sentinel(RnpText(r));
  size_t count = 0;
  if (R().rnp_op_verify_get_signature_count(op, &count) != RNP_SUCCESS || count == 0) {
    return Error(kErrSignature, "engine manifest signature does not verify");
  }
  // A detached signature file may carry several signatures; the first good
  // one names the signer.
  std::string signer;
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t s = nullptr;
    if (R().rnp_op_verify_get_signature_at(op, i, &s) != RNP_SUCCESS) continue;
    if (rnp_result_t st = R().rnp_op_verify_signature_get_status(s); st != RNP_SUCCESS) {
      // The status text is reported only when the last signature fails too. With a bad one
      // followed by a good one, the first is skipped and the second names the signer; with two bad
      // ones, the second's reason is returned.
      if (i + 1 == count && signer.empty()) return Sentinel(RnpText(st));
      continue;
    }
    Key k;
    if (R().rnp_op_verify_signature_get_key(s, &k.h) != RNP_SUCCESS || !k.h) continue;
    signer = PrimaryFingerprint(k.h);
    if (!signer.empty()) break;
  }
  // Reached when no signature led to a usable key, for instance when the key lookup failed.
  if (signer.empty()) return Error(kErrSignature, "engine manifest signature does not verify");
  if (signer != fingerprint_) {
    return Error(kErrSignature, fmt::format("engine manifest signature does not verify: signed by {}, want {}",
                                            signer, fingerprint_));
  }
  return Ok();
}

}  // namespace orim::engine
