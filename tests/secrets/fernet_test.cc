/*
 * Checks Fernet tokens against a published vector, against a table of tokens in a data file, and
 * by round trips. FernetEncryptAt is given the time and the IV, so its token can be compared
 * whole, while FernetEncrypt uses a fresh IV and is checked by shape and by decrypting.
 */
#include "secrets/fernet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "secrets/keyfile.h"

namespace orim::secrets {
namespace {

SecretKey MustKey(std::string_view text) {
  auto key = DecodeKey(text);
  EXPECT_TRUE(key.has_value()) << text;
  // A bad key is recorded as a failure and replaced by a zero key, so the caller does not read an
  // absent value.
  return key.value_or(SecretKey{});
}

std::string FromHex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so "6869" gives "hi"; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Fernet, PublishedGenerateVector) {
  // The reference vector: "hello" at 1985-10-26T01:20:00-07:00 with the IV
  // 0, 1, ..., 15.
  SecretKey key = MustKey("cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=");
  FernetIV iv;
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(i);
  auto token = FernetEncryptAt(key, "hello", 499162800, iv);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token,
            "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7Jcb"
            "mrR64jVmpU4IwqDA==");
  EXPECT_EQ(FernetDecrypt(key, *token), "hello");
}

struct Case {
  std::string name, expect, key, token, plain_hex;
};

std::vector<Case> LoadCases() {
  std::ifstream in(std::string(ORIM_TEST_DATA) + "/secrets/fernet_cases.txt");
  std::vector<Case> cases;
  std::string line;
  // A data file that cannot be opened gives no lines and so no cases, which the count check in the
  // test below catches.
  while (std::getline(in, line)) {
    auto f = base::Split(line, "\t");
    if (f.size() != 5) {
      ADD_FAILURE() << "bad fixture line: " << line;
      continue;
    }
    cases.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  return cases;
}

TEST(Fernet, IndependentlyBuiltTokens) {
  auto cases = LoadCases();
  ASSERT_GT(cases.size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FernetDecrypt(MustKey(c.key), c.token);
    if (c.expect == "ok") {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, FromHex(c.plain_hex));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Fernet, RoundTripWithFreshIV) {
  SecretKey key = MustKey(*GenerateKey());
  // 15 and 16 bytes lie on either side of the AES block size: padding adds one byte to the first
  // and a whole block to the second. The explicit length 10 keeps the zero byte inside the last
  // text.
  for (std::string plain : {std::string(), std::string("x"), std::string(15, 'a'),
                            std::string(16, 'b'), std::string(1000, 'c'),
                            std::string("nul\0inside", 10)}) {
    auto a = FernetEncrypt(key, plain);
    auto b = FernetEncrypt(key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "two tokens share an IV";
    // The top six bits of 0x80 are 100000, which is 32, and base64 writes 32 as 'g'.
    EXPECT_EQ((*a)[0], 'g');  // version byte 0x80
    EXPECT_EQ(a->size() % 4, 0u);
    EXPECT_EQ(FernetDecrypt(key, *a), plain);
  }
}

}  // namespace
}  // namespace orim::secrets
