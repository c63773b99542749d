/*
 * Checks the verifier that NewVerifier builds from a public key and an expected fingerprint: which
 * keys it refuses, which signature encodings Verify accepts, and that bad signatures give one
 * recognisable error. The fixture makes three keys once for the suite, and its tests share them
 * without changing them. The remaining tests use stored files, the built-in key and the loaded
 * library.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/engine.h"
#include "engine/pgp.h"
#include "engine/pinned.h"
#include "engine/rnplib.h"
#include "engine/verify.h"

namespace orim::engine {
namespace {

// A file that cannot be opened reads as an empty string; nothing is reported here.
std::string ReadData(const std::string& name) {
  std::ifstream f(std::string(ORIM_TEST_DATA) + "/engine/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Rewrites a fingerprint the way people print it: "ABCD1234" becomes two spaces, "abcd 1234" and a
// newline. The cast to unsigned char keeps tolower within its defined range.
std::string Grouped(const std::string& fp) {
  std::string out = "  ";
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(fp[i])));
  }
  return out + "\n";
}

class VerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testpgp::Keys();
    key_ = new testpgp::Key(keys_->Make("pinned <p@invalid>"));
    other_ = new testpgp::Key(keys_->Make("other <o@invalid>"));
    // This key has a signing subkey, so its signer and fingerprint differ; for the other two they
    // are equal.
    sub_ = new testpgp::Key(keys_->Make("sub <s@invalid>", true));
  }
  static void TearDownTestSuite() {
    delete sub_;
    delete other_;
    delete key_;
    delete keys_;
  }
  static testpgp::Keys* keys_;
  static testpgp::Key *key_, *other_, *sub_;
};
testpgp::Keys* VerifierTest::keys_;
testpgp::Key* VerifierTest::key_;
testpgp::Key* VerifierTest::other_;
testpgp::Key* VerifierTest::sub_;

TEST_F(VerifierTest, FingerprintNormalForm) {
  // The expected fingerprint goes in lower case and spaced, yet must match and come back in upper
  // case without spaces.
  auto v = NewVerifier(key_->armored, Grouped(key_->fingerprint));
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ((*v)->Fingerprint(), key_->fingerprint);
  EXPECT_EQ(NormFingerprint(" ab cd \t"), "ABCD");
}

TEST_F(VerifierTest, FingerprintLengthRefusedBeforeTheKeyIsRead) {
  // One digit short and one too many, 39 and 41. The key text is unreadable as well, so getting
  // the length message shows that the length is checked first.
  for (std::string fp : {key_->fingerprint.substr(0, 39), key_->fingerprint + "A"}) {
    auto v = NewVerifier("not a key at all", fp);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().What(), "engine key fingerprint \"" + fp + "\" is not 40 hex digits");
  }
}

TEST_F(VerifierTest, KeyRingRefusals) {
  auto two = NewVerifier(key_->binary + other_->binary, key_->fingerprint);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().What(), "engine key: want exactly one key, got 2");

  // Two binary blocks can simply be joined, and one armor block around the result still holds two
  // keys.
  auto armored_two = NewVerifier(testpgp::Keys::Armor(key_->binary + other_->binary, "public key"), key_->fingerprint);
  ASSERT_FALSE(armored_two);
  EXPECT_EQ(armored_two.error().What(), "engine key: want exactly one key, got 2");

  auto wrong = NewVerifier(other_->armored, key_->fingerprint);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(),
            "engine key fingerprint is " + other_->fingerprint + ", want " + key_->fingerprint);

  auto junk = NewVerifier("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnot base64 !!\n", key_->fingerprint);
  ASSERT_FALSE(junk);
  // Only the prefix is fixed; the rest of the message is left open.
  EXPECT_TRUE(junk.error().What().starts_with("engine key: ")) << junk.error().What();

  // A primary key with a signing subkey is one key.
  EXPECT_TRUE(NewVerifier(sub_->armored, sub_->fingerprint));
}

TEST_F(VerifierTest, ArmoredAndBinarySignaturesVerify) {
  auto v = NewVerifier(key_->binary, key_->fingerprint);
  ASSERT_TRUE(v) << v.error().What();
  const std::string data = R"({"version":"2.1.90"})";
  const std::string armored = keys_->Sign(*key_, data, true);
  const std::string binary = keys_->Sign(*key_, data, false);
  // Four forms of signature: armored, armored after blank lines (one holding only spaces), binary,
  // and the binary one armored afterwards.
  for (const std::string& sig : {armored, "\n\n  \n" + armored, binary, testpgp::Keys::Armor(binary, "signature")}) {
    auto r = (*v)->Verify(data, sig);
    EXPECT_TRUE(r) << r.error().What();
  }
}

TEST_F(VerifierTest, SigningSubkeyCountsAsItsPrimary) {
  auto v = NewVerifier(sub_->armored, sub_->fingerprint);
  ASSERT_TRUE(v);
  // Without a distinct signer the check below would prove nothing about subkeys.
  ASSERT_NE(sub_->signer, sub_->fingerprint);
  const std::string data = "manifest";
  auto r = (*v)->Verify(data, keys_->Sign(*sub_, data, true));
  EXPECT_TRUE(r) << r.error().What();
}

TEST_F(VerifierTest, TamperedOrForeignSignaturesGiveTheSentinel) {
  auto v = NewVerifier(key_->armored, key_->fingerprint);
  ASSERT_TRUE(v);
  std::string data = R"({"version":"2.1.90","platforms":{}})";
  const std::string sig = keys_->Sign(*key_, data, false);
  std::string flipped = data;
  // Index 5 is the "s" of "version"; flipping its lowest bit makes it "r", so the text keeps its
  // length and differs in one byte.
  flipped[5] ^= 1;
  // The cases fail for different reasons, from changed data to unreadable packets, but must all
  // carry kErrSignature so a caller can test for one error.
  struct Case {
    const char* name;
    std::string data, sig;
  } cases[] = {
      {"flipped byte", flipped, sig},
      {"other key", data, keys_->Sign(*other_, data, true)},
      {"garbage armor", data, "-----BEGIN PGP SIGNATURE-----\n\n!!!!\n-----END PGP SIGNATURE-----\n"},
      {"garbage packets", data, "\x01\x02\x03"},
  };
  for (const auto& c : cases) {
    auto r = (*v)->Verify(c.data, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrSignature)) << c.name;
    EXPECT_TRUE(r.error().What().starts_with("engine manifest signature does not verify")) << c.name;
  }
  // The verifier stays usable after failures.
  EXPECT_TRUE((*v)->Verify(data, sig));
}

TEST(GpgData, KeyAndSignaturesMadeByGpgVerify) {
  auto v = NewVerifier(ReadData("gpg-pub.asc"), ReadData("gpg-fingerprint.txt"));
  ASSERT_TRUE(v) << v.error().What();
  const std::string manifest = ReadData("manifest.json");
  for (const char* sig : {"manifest.json.asc", "manifest.json.sig"}) {
    auto r = (*v)->Verify(manifest, ReadData(sig));
    EXPECT_TRUE(r) << sig << ": " << r.error().What();
  }
  // A trailing space leaves the JSON meaning alone, but the signature covers the exact bytes.
  auto bad = (*v)->Verify(manifest + " ", ReadData("manifest.json.sig"));
  EXPECT_FALSE(bad);
}

TEST(BuiltIn, PinnedKeyBuildsAVerifier) {
  auto f = New();
  ASSERT_TRUE(f) << f.error().What();
  ASSERT_TRUE(f->Verifier);
  // The constant is normalised first because Fingerprint returns the normal form.
  EXPECT_EQ(f->Verifier->Fingerprint(), NormFingerprint(VendorFingerprint));
  EXPECT_TRUE(f->BaseURL.empty());
}

TEST(Library, OpenedOnce) {
  auto a = Rnp();
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(*a, *Rnp());
}

}  // namespace
}  // namespace orim::engine
