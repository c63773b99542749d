/*
 * Exercises the release manifest path in the order a caller meets it: a PEM key is parsed, a
 * signature is checked over the raw text, the text is parsed, an artifact is picked and its digest
 * compared. The fake Signer supplies both the key and the signature, and kGood is the document
 * shared by the signature and parsing tests. Error texts are mostly compared whole, so rewording a
 * message in the release code fails tests here.
 */
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "fakes/release/signer.h"
#include "release/release.h"

namespace orim::release {
namespace {

// Has the shape Parse accepts for a sha256: 64 lowercase hex digits. It must stay defined above
// kGood, which copies it during initialization; globals in one source file are initialized in the
// order they are defined.
const std::string kSHA(64, 'a');

using fakes::Signer;

// Carries an "extra" list that no test reads back; the document must still parse with it.
const std::string kGood =
    R"({"version":"0.0.45","extra":[1,2],"artifacts":[{"name":"orim-agent_linux_amd64","sha256":")" + kSHA +
    R"(","os":"linux","arch":"amd64","kind":"server","size":12}]})";

// One signature over kGood is tried against kGood, a changed copy and text that is not JSON; only
// the first may pass.
TEST(ReleaseSignature, VerifiesExactBytesOnly) {
  Signer s;
  auto key = ParsePublicKey(s.PublicPEM());
  ASSERT_TRUE(key.has_value()) << key.error().What();
  const std::string sig = s.Sign(kGood);

  auto m = VerifyWithKey(kGood, sig, *key);
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ(m->Version, "0.0.45");
  ASSERT_EQ(m->Artifacts.size(), 1u);
  EXPECT_EQ(m->Artifacts[0].Name, "orim-agent_linux_amd64");

  // One flipped byte that leaves valid JSON: "0.0.45" -> "0.0.46".
  std::string flipped = kGood;
  // Offset 5 in "0.0.45" is its last digit. The search has to succeed: npos + 5 wraps round to 4
  // and would overwrite a letter of the "version" key instead.
  flipped[flipped.find("0.0.45") + 5] = '6';
  // Shows that the changed text is still a valid manifest, so the refusal below can only come from
  // the signature.
  ASSERT_TRUE(Parse(flipped).has_value());
  auto bad = VerifyWithKey(flipped, sig, *key);
  ASSERT_FALSE(bad.has_value());
  // Kinds are compared by address, so the error has to refer to the kErrBadSignature object
  // itself.
  EXPECT_EQ(&bad.error().Kind(), &kErrBadSignature);
  EXPECT_EQ(bad.error().What(), "release: signature does not verify");

  // A signature that is not DER, an empty one, another key's: the same error.
  Signer other;
  for (const std::string& wrong : {std::string("garbage"), std::string(), other.Sign(kGood)}) {
    auto r = VerifySignature(kGood, wrong, *key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(&r.error().Kind(), &kErrBadSignature);
  }
  // The signature is good for this text, so the null key alone causes the refusal, and it has its
  // own message.
  auto none = VerifySignature(kGood, sig, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "release: no public key");

  // Nothing is parsed before the signature verifies.
  auto unsigned_bad = VerifyWithKey("not json", sig, *key);
  ASSERT_FALSE(unsigned_bad.has_value());
  // A decoder error here would mean that unverified text had reached the parser.
  EXPECT_TRUE(Is(unsigned_bad.error(), kErrBadSignature));
}

// Refusals come at three stages: no block with the right label, a block whose content is not a
// key, and a proper key on the wrong curve.
TEST(ReleaseParsePublicKey, Refusals) {
  Signer p256;
  Signer p384("P-384");
  const std::string good = p256.PublicPEM();
  // Text around the PEM block is skipped, so a key file may carry notes before or after it.
  EXPECT_TRUE(ParsePublicKey("leading text\n" + good + "trailing junk").has_value());

  // A block labelled EC PUBLIC KEY gets the same answer as text without any block, because the
  // label must be exactly PUBLIC KEY. The P-384 key is well formed and fails only on its curve.
  struct Case {
    std::string pem, err;
  } cases[] = {
      {"", "release: public key is not a PEM PUBLIC KEY block"},
      {"no pem here", "release: public key is not a PEM PUBLIC KEY block"},
      {"-----BEGIN EC PUBLIC KEY-----\nMAA=\n-----END EC PUBLIC KEY-----\n",
       "release: public key is not a PEM PUBLIC KEY block"},
      {p384.PublicPEM(), "release: public key is not ECDSA P-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pem);
    auto k = ParsePublicKey(c.pem);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().What(), c.err);
  }
  // The label is right but the content is not a key. Only the start of the message is checked,
  // leaving the detail after it free to vary.
  auto junk = ParsePublicKey("-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().What().starts_with("release: public key: ")) << junk.error().What();
}

std::string Art(std::string name, std::string sha, std::string kind, std::string os = "linux",
                std::string arch = "amd64") {
  return R"({"name":")" + name + R"(","sha256":")" + sha + R"(","os":")" + os + R"(","arch":")" + arch +
         R"(","kind":")" + kind + R"("})";
}

// Parse reports the first fault it meets, and rows with two faults pin the order. A bad version
// with an empty list reports the version; a second "a" with the digest "zz" reports the duplicate,
// not the digest. Moving a check in Parse therefore changes these results.
TEST(ReleaseParse, ErrorsInOrder) {
  const std::string a = Art("a", kSHA, "server");
  // An empty err means that doc must parse. Messages quote bad values with escapes: a version
  // holding one backslash is shown with two, and a NUL byte in a name as \x00.
  struct Case {
    std::string doc, err;
  } cases[] = {
      {kGood + "}", "release: manifest: trailing data"},
      {kGood + " \n", ""},
      {R"({"version":"v1.0.0","artifacts":[)" + a + "]}", R"(release: manifest: bad version "v1.0.0")"},
      {R"({"version":"","artifacts":[]})", R"(release: manifest: bad version "")"},
      {R"({"artifacts":[)" + a + "]}", R"(release: manifest: bad version "")"},
      {R"({"version":"1.0 0","artifacts":[)" + a + "]}", R"(release: manifest: bad version "1.0 0")"},
      {R"({"version":"1/0","artifacts":[]})", R"(release: manifest: bad version "1/0")"},
      {R"({"version":"1\\0","artifacts":[]})", R"(release: manifest: bad version "1\\0")"},
      {R"({"version":"1.0.0","artifacts":[]})", "release: manifest: no artifacts"},
      {R"({"version":"1.0.0","artifacts":null})", "release: manifest: no artifacts"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("", kSHA, "x") + "]}",
       R"(release: manifest: artifact 0: bad name "")"},
      {R"({"version":"1.0.0","artifacts":[)" + a + "," + Art("..", kSHA, "server") + "]}",
       R"(release: manifest: artifact 1: bad name "..")"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("a/b", kSHA, "server") + "]}",
       R"(release: manifest: artifact 0: bad name "a/b")"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("a\\u0000b", kSHA, "server") + "]}",
       R"(release: manifest: artifact 0: bad name "a\x00b")"},
      {R"({"version":"1.0.0","artifacts":[)" + a + "," + Art("a", "zz", "server") + "]}",
       R"(release: manifest: duplicate artifact "a")"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("a", std::string(64, 'A'), "server") + "]}",
       R"(release: manifest: a: bad sha256 ")" + std::string(64, 'A') + R"(")"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("a", std::string(62, 'a'), "server") + "]}",
       R"(release: manifest: a: bad sha256 ")" + std::string(62, 'a') + R"(")"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("a", kSHA, "Server") + "]}",
       R"(release: manifest: a: unknown kind "Server")"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("a", kSHA, "desktop", "") + "]}",
       "release: manifest: a: missing os or arch"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("a", kSHA, "installer", "linux", "") + "]}",
       "release: manifest: a: missing os or arch"},
      {R"({"version":"1.0.0","artifacts":[)" + Art("a", kSHA, "installer") + "]}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto m = Parse(c.doc);
    if (c.err.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().What();
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().What(), c.err);
  }
  // Decoder errors: a number for the version, a text for the list, not an object at all.
  for (const std::string doc : {R"({"version":1,"artifacts":[]})", R"({"version":"1.0.0","artifacts":"x"})",
                                R"([1])", R"({"version":)"}) {
    SCOPED_TRACE(doc);
    auto m = Parse(doc);
    ASSERT_FALSE(m.has_value());
    // Only the prefix is fixed, since the rest of the text describes what the decoder stumbled on.
    EXPECT_TRUE(m.error().What().starts_with("release: manifest: ")) << m.error().What();
  }
}

// Builds a Manifest without going through Parse, so Find can also be tried on an empty list, which
// Parse refuses.
Manifest Of(std::vector<Artifact> list) {
  Manifest m;
  m.Version = "1.0.0";
  m.Artifacts = std::move(list);
  return m;
}

// Find ranks an exact architecture above a universal build, and among exact ones the orim-agent
// spelling above kelmo-agent, whatever their order in the list. Ties differ: the first universal
// entry is kept, but the last legacy one wins. Kind and os must match exactly, including case.
TEST(ReleaseFind, Table) {
  // The initializer order is name, digest, os, arch, kind, while Find takes kind, os, arch. All
  // are strings, so a swapped pair compiles and shows up only as a failed match.
  const Artifact arm{"orim-agent_darwin_arm64", kSHA, "darwin", "arm64", "server"};
  const Artifact uni{"orim-agent_darwin_universal", kSHA, "darwin", "universal", "server"};
  const Artifact uni2{"second_universal", kSHA, "darwin", "universal", "server"};
  const Artifact newer{"orim-agent_linux_amd64", kSHA, "linux", "amd64", "server"};
  const Artifact legacy{"kelmo-agent_linux_amd64", kSHA, "linux", "amd64", "server"};
  const Artifact legacy2{"kelmo-agent_linux_amd64_b", kSHA, "linux", "amd64", "server"};
  const Artifact desk{"orim-agent-setup.exe", kSHA, "windows", "amd64", "desktop"};
  // Universal stands in for another architecture on darwin only, so a linux request for amd64 must
  // not return this entry.
  const Artifact linuxUni{"linux_universal", kSHA, "linux", "universal", "server"};
  struct Case {
    std::string name;
    std::vector<Artifact> list;
    std::string kind, os, arch;
    std::optional<Artifact> want;
  } cases[] = {
      {"only universal", {uni}, "server", "darwin", "arm64", uni},
      {"arm64 beats universal", {uni, arm}, "server", "darwin", "arm64", arm},
      {"first universal kept", {uni, uni2}, "server", "darwin", "amd64", uni},
      {"new spelling beats legacy", {legacy, newer}, "server", "linux", "amd64", newer},
      {"legacy alone", {legacy}, "server", "linux", "amd64", legacy},
      {"later legacy wins", {legacy, legacy2}, "server", "linux", "amd64", legacy2},
      {"legacy beats universal", {uni, Artifact{"kelmo-agent_darwin_arm64", kSHA, "darwin", "arm64", "server"}},
       "server", "darwin", "arm64", Artifact{"kelmo-agent_darwin_arm64", kSHA, "darwin", "arm64", "server"}},
      {"universal only on darwin", {linuxUni}, "server", "linux", "amd64", std::nullopt},
      {"kind must match", {desk}, "server", "windows", "amd64", std::nullopt},
      {"desktop found", {newer, desk}, "desktop", "windows", "amd64", desk},
      {"case-sensitive os", {newer}, "server", "Linux", "amd64", std::nullopt},
      {"nothing", {}, "server", "linux", "amd64", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole artifacts are compared, and nullopt stands for no match. All entries share kSHA, so
    // uni and uni2 are told apart by name alone.
    EXPECT_EQ(Of(c.list).Find(c.kind, c.os, c.arch), c.want);
  }
}

TEST(ReleaseArtifact, CheckSHA256) {
  const std::string body = "binary";
  std::array<uint8_t, 32> digest;
  // Writes 32 raw bytes, exactly the size of the array, which holds no defined value before this
  // call.
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());
  // The digest of body as hex, written out so that the conversion inside CheckSHA256 is held
  // against a constant. It has to change whenever body does.
  const std::string hex = "9a3a45d01531a20e89ac6ae10b0b0beb0492acd7216a368aa062d1a5fecaf9cd";
  Artifact a{"orim-agent_linux_amd64", hex, "linux", "amd64", "server"};
  EXPECT_TRUE(a.CheckSHA256(digest).has_value());
  // Only the recorded digest changes, so the message must show the computed one as "got" and the
  // recorded one as "signed".
  a.SHA256 = kSHA;
  auto r = a.CheckSHA256(digest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "release: orim-agent_linux_amd64: sha256 mismatch (got " + hex + ", signed " + kSHA + ")");
}

}  // namespace
}  // namespace orim::release
