/*
 * Makes EdDSA keys and detached signatures through librnp and hands them back as plain strings. A
 * Keys object owns one librnp context whose key ring keeps the secret halves, while a Key holds
 * only fingerprints and public blocks. Sign therefore looks the secret key up again by fingerprint
 * and needs the same Keys object that made the key. Armor uses no key ring, so it is static.
 */
#include "engine/pgp.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdio>
#include <cstdlib>


namespace orim::testpgp {

namespace {

// Ends the test program on failure, so code after a Check can rely on its out-parameters being
// set.
void Check(rnp_result_t r, const char* what) {
  if (r != RNP_SUCCESS) {
    std::fprintf(stderr, "rnp %s: %s\n", what, rnp_result_to_string(r));
    std::abort();
  }
}

// Consumes out: the caller must not use or destroy the handle afterwards.
std::string Take(rnp_output_t out) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  Check(rnp_output_memory_get_buf(out, &buf, &len, false), "buffer");
  // The false above asks for no copy, so buf belongs to out and has to be copied before out is
  // destroyed. The explicit length keeps zero bytes in binary packets.
  std::string s(reinterpret_cast<char*>(buf), len);
  rnp_output_destroy(out);
  return s;
}

std::string Fpr(rnp_key_handle_t k) {
  char* f = nullptr;
  Check(rnp_key_get_fprint(k, &f), "fprint");
  std::string s(f);
  rnp_buffer_destroy(f);
  return s;
}

std::string Export(rnp_key_handle_t k, bool armored) {
  rnp_output_t out = nullptr;
  Check(rnp_output_to_memory(&out, 0), "output");
  // No secret flag is set, so only public material leaves the ring. The subkeys flag brings a
  // signing subkey along with its primary.
  uint32_t flags = RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS;
  if (armored) flags |= RNP_KEY_EXPORT_ARMORED;
  Check(rnp_key_export(k, out, flags), "export");
  return Take(out);
}

}  // namespace

Keys::Keys() {
  rnp_ffi_t ffi = nullptr;
  Check(rnp_ffi_create(&ffi, "GPG", "GPG"), "ffi");
  ffi_ = ffi;
}

Keys::~Keys() { rnp_ffi_destroy(static_cast<rnp_ffi_t>(ffi_)); }

Key Keys::Make(const std::string& userid, bool signing_subkey) {
  auto* ffi = static_cast<rnp_ffi_t>(ffi_);
  if (signing_subkey) {
    const std::string req = R"({"primary":{"type":"EDDSA","userid":")" + userid +
                            R"(","usage":["certify"]},"sub":{"type":"EDDSA","usage":["sign"]}})";
    char* results = nullptr;
    Check(rnp_generate_key_json(ffi, req.c_str(), &results), "generate");
    const std::string out(results);
    rnp_buffer_destroy(results);
    // {"primary":{"grip":"..."},"sub":{"grip":"..."}}
    auto grip = [&](size_t from) {
      // The 8 is the length of "grip":" with its quotes and colon, so q lands on the first
      // character of the value. Searching from "primary" or "sub" picks the grip that follows that
      // name.
      size_t q = out.find("\"grip\":\"", from) + 8;
      return out.substr(q, out.find('"', q) - q);
    };
    rnp_key_handle_t p = nullptr, s = nullptr;
    Check(rnp_locate_key(ffi, "grip", grip(out.find("primary")).c_str(), &p), "locate");
    Check(rnp_locate_key(ffi, "grip", grip(out.find("sub")).c_str(), &s), "locate sub");
    Key k;
    k.fingerprint = Fpr(p);
    k.signer = Fpr(s);
    k.armored = Export(p, true);
    k.binary = Export(p, false);
    // This releases the handles only; the keys stay in the ring for Sign.
    rnp_key_handle_destroy(s);
    rnp_key_handle_destroy(p);
    return k;
  }
  rnp_op_generate_t op = nullptr;
  Check(rnp_op_generate_create(&op, ffi, "EDDSA"), "generate");
  Check(rnp_op_generate_set_userid(op, userid.c_str()), "userid");
  // The usage flags start out empty, so this key gets exactly certify and sign and is its own
  // signer.
  Check(rnp_op_generate_clear_usage(op), "usage");
  Check(rnp_op_generate_add_usage(op, "certify"), "usage");
  Check(rnp_op_generate_add_usage(op, "sign"), "usage");
  Check(rnp_op_generate_execute(op), "execute");
  rnp_key_handle_t p = nullptr;
  Check(rnp_op_generate_get_key(op, &p), "key");
  rnp_op_generate_destroy(op);
  Key k;
  k.fingerprint = Fpr(p);
  k.signer = k.fingerprint;
  k.armored = Export(p, true);
  k.binary = Export(p, false);
  rnp_key_handle_destroy(p);
  return k;
}

std::string Keys::Sign(const Key& k, const std::string& data, bool armored) {
  auto* ffi = static_cast<rnp_ffi_t>(ffi_);
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  // The false means no copy is made, so data must outlive the input handle; it does, as the handle
  // is destroyed before returning.
  Check(rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false), "input");
  Check(rnp_output_to_memory(&out, 0), "output");
  rnp_op_sign_t op = nullptr;
  Check(rnp_op_sign_detached_create(&op, ffi, in, out), "sign create");
  rnp_key_handle_t key = nullptr;
  // The signer is the subkey's fingerprint when there is one, since the primary then only
  // certifies.
  Check(rnp_locate_key(ffi, "fingerprint", k.signer.c_str(), &key), "locate signer");
  Check(rnp_op_sign_add_signature(op, key, nullptr), "add signature");
  Check(rnp_op_sign_set_armor(op, armored), "armor");
  Check(rnp_op_sign_execute(op), "sign");
  rnp_op_sign_destroy(op);
  rnp_key_handle_destroy(key);
  rnp_input_destroy(in);
  return Take(out);
}

std::string Keys::Armor(const std::string& binary, const char* type) {
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  Check(rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(binary.data()), binary.size(), false), "input");
  Check(rnp_output_to_memory(&out, 0), "output");
  Check(rnp_enarmor(in, out, type), "enarmor");
  rnp_input_destroy(in);
  return Take(out);
}

}  // namespace orim::testpgp
