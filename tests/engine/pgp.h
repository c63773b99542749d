// OpenPGP keys and detached signatures made with librnp for the tests.
#pragma once

#include <string>
#include <vector>

namespace orim::testpgp {

struct Key {
  std::string fingerprint;  // of the primary key, upper case
  std::string signer;       // fingerprint of the key that signs (the subkey when there is one)
  std::string armored;      // public key block, armored
  std::string binary;       // public key block, binary packets
};

class Keys {
 public:
  Keys();
  ~Keys();
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Make generates an Ed25519 key; with signing_subkey the primary only
  // certifies and a subkey signs.
  Key Make(const std::string& userid, bool signing_subkey = false);
  // Sign makes a detached signature over data with the key's signer.
  std::string Sign(const Key& k, const std::string& data, bool armored);
  // Armor wraps binary packets in an armor block of the given type.
  static std::string Armor(const std::string& binary, const char* type);

 private:
  void* ffi_;
};

}  // namespace orim::testpgp
