/*
 * Tests the catalogue document from its rule checks up to signed loading. The rule tests start
 * from Good(), a valid two-entry document, break something in it and compare the text that Msg()
 * takes from Check(). The loading test puts the same kind of document into an in-memory tree
 * through SignedTree(), which signs the stored JSON, and hands that tree and a public key to
 * load(). The last tests cover the built-in catalogue and the one-time loader, whose callers share
 * a single result by pointer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "support.h"

namespace orim::skillcatalog {
namespace {

using testing::DocJSON;
using testing::KeyPair;
using testing::MakeDoc;
using testing::MakeEntry;

// Tests index into this document, so the order matters: Entries[0] is alpha with two files, one of
// them the script kit/run.py, and Entries[1] is beta with SKILL.md alone.
Doc Good() {
  return MakeDoc({MakeEntry("alpha", {{"SKILL.md", "# alpha\n"}, {"kit/run.py", "#!/bin/sh\n"}}),
                  MakeEntry("beta", {{"SKILL.md", "# beta\n"}})});
}

// Turns success into "ok" so that a table can hold passing and failing cases in the same string
// column.
std::string Msg(const Doc& d) {
  auto r = d.Check();
  return r ? std::string("ok") : r.error().What();
}

// Rebuilds the first entry's declared file list with one file changed, and
// keeps the tree hash and size consistent unless asked not to.
void SetFile(Doc& d, File f) {
  Entry& e = d.Entries[0];
  e.Files = {File{"SKILL.md", 3, std::string(64, 'a')}, f};
  // The total has to follow the new file, or the size rule could fail a case meant to pass. With
  // f.Size at 1048576 the entry size becomes 1048579.
  e.Size = 3 + f.Size;
  // Computed last because the tree hash covers the list that was just replaced.
  e.SHA256 = TreeSHA(e.Files);
}

TEST(CheckTest, EachRuleGivesItsMessage) {
  // The edit is applied to a fresh valid document, and want is the complete message, not a
  // fragment of it.
  struct Case {
    std::string name;
    std::function<void(Doc&)> edit;
    std::string want;
  };
  // One letter plus 40 more makes 41 characters, the longest slug the table accepts; the
  // 42-character case next to it is refused.
  const std::string s41 = "a" + std::string(40, 'b');
  const std::vector<Case> cases = {
      {"good", [](Doc&) {}, "ok"},
      {"schema 2", [](Doc& d) { d.Schema = 2; }, "catalog schema 2"},
      {"no schema", [](Doc& d) { d.Schema = 0; }, "catalog schema 0"},
      {"duplicate slug", [](Doc& d) { d.Entries[1].Slug = "alpha"; }, "bad or duplicate slug \"alpha\""},
      {"one char", [](Doc& d) { d.Entries[0].Slug = "a"; }, "bad or duplicate slug \"a\""},
      {"capital", [](Doc& d) { d.Entries[0].Slug = "Alpha"; }, "bad or duplicate slug \"Alpha\""},
      {"digit first", [](Doc& d) { d.Entries[0].Slug = "1alpha"; }, "bad or duplicate slug \"1alpha\""},
      {"42 chars", [](Doc& d) { d.Entries[0].Slug = "a" + std::string(41, 'b'); },
       "bad or duplicate slug \"a" + std::string(41, 'b') + "\""},
      {"41 chars",
       [&](Doc& d) {
         // Packs and bundles refer to skills by slug, so a rename has to reach all three places.
         // Otherwise the case would end in an unknown skill message instead of "ok".
         d.Entries[0].Slug = s41;
         d.Packs[0].Members[0] = s41;
         d.Bundles["default"][0] = s41;
       },
       "ok"},
      {"no title", [](Doc& d) { d.Entries[0].TitleFA.clear(); },
       "alpha: title_fa, description_fa, version and license are required"},
      {"no license", [](Doc& d) { d.Entries[0].License.clear(); },
       "alpha: title_fa, description_fa, version and license are required"},
      {"category", [](Doc& d) { d.Entries[0].Category = "games"; }, "alpha: category \"games\""},
      {"empty category", [](Doc& d) { d.Entries[0].Category.clear(); }, "alpha: category \"\""},
      {"permission", [](Doc& d) { d.Entries[0].Permissions = {{"files", "root", "x"}}; },
       "alpha: permission \"root\""},
      {"no permissions", [](Doc& d) { d.Entries[0].Permissions = std::vector<std::string>{}; }, "ok"},
      {"source", [](Doc& d) { d.Entries[0].Source.Commit.clear(); }, "alpha: source repo and commit are required"},
      {"no files", [](Doc& d) { d.Entries[0].Files.clear(); }, "alpha: 0 files"},
      {"301 files",
       [](Doc& d) {
         // All 301 files share one path, yet the count is what gets reported, so the count rule
         // has to run before the per-file duplicate rule.
         d.Entries[0].Files.assign(301, File{"SKILL.md", 1, std::string(64, 'a')});
       },
       "alpha: 301 files"},
      {"no SKILL.md at the top",
       [](Doc& d) {
         Entry& e = d.Entries[0];
         e.Files = {File{"docs/SKILL.md", 5, std::string(64, 'a')}};
         // Size and tree hash are kept correct here, which leaves the missing top-level SKILL.md
         // as the one broken rule. A SKILL.md inside a folder does not count.
         e.Size = 5;
         e.SHA256 = TreeSHA(e.Files);
       },
       "alpha: needs SKILL.md and a consistent size (5)"},
      {"size off by one", [](Doc& d) { d.Entries[0].Size += 1; },
       "alpha: needs SKILL.md and a consistent size (" + std::to_string(Good().Entries[0].Size) + ")"},
      {"over 8 MiB",
       [](Doc& d) {
         Entry& e = d.Entries[0];
         e.Files = {File{"SKILL.md", 1, std::string(64, 'a')}};
         // Eight files of exactly 1 MiB are each within the single-file limit. With the 1-byte
         // SKILL.md they add up to 8 * 1048576 + 1 = 8388609, one byte over the total limit.
         for (int i = 0; i < 8; ++i) e.Files.push_back(File{fmt::format("f{}", i), 1 << 20, std::string(64, 'a')});
         e.Size = 1 + (8 << 20);
         e.SHA256 = TreeSHA(e.Files);
       },
       "alpha: needs SKILL.md and a consistent size (8388609)"},
      {"tree sha", [](Doc& d) { d.Entries[0].SHA256[0] = d.Entries[0].SHA256[0] == 'a' ? 'b' : 'a'; },
       "alpha: tree sha256 does not match its files"},
      {"archive without sha", [](Doc& d) { d.Entries[0].Archive = Archive{"https://h/x.tar.gz", "", 0}; },
       "alpha: archive needs url and sha256"},
      {"script not pinned", [](Doc& d) { d.Entries[0].Scripts = {Script{"kit/other.py", {}}}; },
       "alpha: script \"kit/other.py\" is not a pinned file"},
      {"script cap", [](Doc& d) { d.Entries[0].Scripts = {Script{"kit/run.py", {"python", "sudo"}}}; },
       "alpha: script cap \"sudo\""},
      {"script ok", [](Doc& d) { d.Entries[0].Scripts = {Script{"kit/run.py", {"python", "exec"}}}; }, "ok"},
      {"duplicate pack", [](Doc& d) { d.Packs.push_back(d.Packs[0]); }, "bad or duplicate pack \"pk\""},
      {"pack group", [](Doc& d) { d.Packs[0].Group = "other"; }, "pack pk is incomplete"},
      {"pack members", [](Doc& d) { d.Packs[0].Members.clear(); }, "pack pk is incomplete"},
      {"pack commit", [](Doc& d) { d.Packs[0].Source.Commit.clear(); }, "pack pk is incomplete"},
      {"pack member unknown", [](Doc& d) { d.Packs[0].Members.push_back("gamma"); }, "pack pk: unknown skill gamma"},
      {"entry pack unknown", [](Doc& d) { d.Entries[1].Pack = "q"; }, "beta: unknown pack \"q\""},
      {"bundle unknown", [](Doc& d) { d.Bundles["default"].push_back("gamma"); },
       "bundle default: unknown skill gamma"},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that one edit cannot leak into the next.
    Doc d = Good();
    c.edit(d);
    EXPECT_EQ(Msg(d), c.want) << c.name;
  }
}

// Probes the limits for a single file: a path of 200 characters passes and 201 fails, a size of 1
// to 1048576 passes while 0 and 1048577 fail, and the hash must be 64 characters long.
TEST(CheckTest, FilePathsSizesAndHashes) {
  struct Case {
    File file;
    bool ok;
  };
  const std::string h64(64, 'a');
  const std::vector<Case> cases = {
      {{"kit/run.py", 1, h64}, true},
      {{"kit//run.py", 1, h64}, false},
      {{"./x", 1, h64}, false},
      {{"/x", 1, h64}, false},
      {{"x/", 1, h64}, false},
      {{".env", 1, h64}, false},
      {{"kit/.cache/x", 1, h64}, false},
      {{"a:b", 1, h64}, false},
      {{"a\\b", 1, h64}, false},
      {{"kit/../x", 1, h64}, false},
      {{std::string(200, 'p'), 1, h64}, true},
      {{std::string(201, 'p'), 1, h64}, false},
      {{"x", 0, h64}, false},
      {{"x", 1048577, h64}, false},
      {{"x", 1048576, h64}, true},
      {{"x", 1, std::string(63, 'a')}, false},
      {{"x", 1, std::string(65, 'a')}, false},
      {{"x", 1, std::string(64, 'z')}, true},  // not hex: later comparisons decide
  };
  for (const auto& c : cases) {
    Doc d = Good();
    SetFile(d, c.file);
    // One message covers a bad path, size or hash, so the size is added to the failure output to
    // tell cases with the same path apart.
    EXPECT_EQ(Msg(d), c.ok ? "ok" : "alpha: bad file " + base::Quote(c.file.Path)) << c.file.Path << " " << c.file.Size;
  }
  Doc d = Good();
  // Size and tree hash are left stale on purpose of the check order: the repeated path must be
  // reported before either of those mismatches.
  d.Entries[0].Files.push_back(d.Entries[0].Files[0]);
  EXPECT_EQ(Msg(d), "alpha: bad file \"SKILL.md\"");
}

TEST(CatalogTest, ParseDecodesAndChecks) {
  Doc d = Good();
  // Fills the optional archive so that the round trip below covers it as well.
  d.Entries[0].Archive = Archive{"https://h/kelmo-public/skills/alpha/1.0.0/alpha-1.0.0.tar.gz", std::string(64, 'c'), 9};
  auto p = Parse(DocJSON(d));
  ASSERT_TRUE(p) << p.error().What();
  // Compares the two documents through their JSON form, which takes in the nested entries, packs
  // and bundles at once.
  EXPECT_EQ(DocJSON(*p), DocJSON(d));
  // Well-formed JSON that breaks a rule: the message is the one Check() gives, which shows that
  // Parse() runs the rules after decoding.
  auto bad = Parse(R"({"schema": 2})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "catalog schema 2");
  EXPECT_FALSE(Parse("{"));
  // A quoted number is a decoding error. It is not converted to 1, so the document does not get as
  // far as the schema rule.
  auto wrong = Parse(R"({"schema": "1"})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().What().find("cannot unmarshal string"), std::string::npos);
}

TEST(CatalogTest, TreeSHA) {
  const std::string abc = SHA("abc");
  EXPECT_EQ(abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(TreeSHA({File{"SKILL.md", 3, abc}}), "cb1952a3d1a6be46c613566d22759824ba94385ec175252fd7cc46a57d427b40");
  std::vector<File> files{{"b", 1, SHA("b")}, {"SKILL.md", 3, abc}, {"a/x", 1, SHA("x")}};
  // The same three files in another order. The tree hash must depend on the set of files and not
  // on how the list is arranged.
  std::vector<File> reordered{files[2], files[0], files[1]};
  EXPECT_EQ(TreeSHA(files), TreeSHA(reordered));
  EXPECT_EQ(files[0].Path, "b");  // the caller's list is not reordered
  // Picks a replacement digit that is sure to differ from the current one, so the inequality below
  // cannot fail by chance. The copy in reordered keeps the old digit.
  files[1].SHA256[5] = files[1].SHA256[5] == 'f' ? 'e' : 'f';
  EXPECT_NE(TreeSHA(files), TreeSHA(reordered));
  EXPECT_EQ(TreeSHA({}), SHA(""));
}

TEST(CatalogTest, VerifyWith) {
  KeyPair k;
  const std::string data = "{\"schema\": 1}";
  const std::string sig = k.Sign(data);
  EXPECT_TRUE(VerifyWith(k.pub_hex, data, sig));
  // Whitespace around the signature is ignored, which lets a signature file end in a newline as
  // the one from SignedTree() does.
  EXPECT_TRUE(VerifyWith(k.pub_hex, data, "  " + sig + " \n\r\n  "));
  std::string altered = sig;
  // The changed character is still a hex digit, so decoding succeeds and the signature comparison
  // itself has to fail.
  altered[10] = altered[10] == '0' ? '1' : '0';
  KeyPair other;
  // The calls run while the table is built. They cover undecodable input (62 digits of key,
  // letters outside hex, an odd digit count) as well as well-formed input that does not match.
  const std::vector<std::pair<std::string, Result<void>>> bad = {
      {"altered digit", VerifyWith(k.pub_hex, data, altered)},
      {"short key", VerifyWith(k.pub_hex.substr(0, 62), data, sig)},
      {"non-hex key", VerifyWith(std::string(64, 'x'), data, sig)},
      {"non-hex sig", VerifyWith(k.pub_hex, data, "zz" + sig.substr(2))},
      {"odd sig", VerifyWith(k.pub_hex, data, sig.substr(1))},
      {"other key", VerifyWith(other.pub_hex, data, sig)},
      {"other data", VerifyWith(k.pub_hex, data + " ", sig)},
  };
  for (const auto& [name, r] : bad) {
    ASSERT_FALSE(r) << name;
    // Malformed and mismatching input must end in the same error kind and text, so callers need to
    // handle just one case.
    EXPECT_TRUE(Is(r.error(), kErrBadSignature)) << name;
    EXPECT_EQ(r.error().What(), "catalog signature is not valid") << name;
  }
}

TEST(CatalogTest, LookupsAndIdentities) {
  Doc d = Good();
  auto e = d.Entry("beta");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Slug, "beta");
  // Lookup is exact: a different capital letter is an unknown skill, and so is an empty slug.
  for (auto slug : {"Beta", "gamma", ""}) {
    auto r = d.Entry(slug);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrUnknownSkill));
  }
  EXPECT_TRUE(d.Pack("pk"));
  auto p = d.Pack("alpha");  // an entry, not a pack
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrUnknownSkill));

  const ErrorKind* kinds[] = {&kErrUnknownSkill, &kErrNotFromCatalog, &kErrBadSignature, &kErrHashMismatch,
                              &kErrHostNotAllowed, &kErrUnsafeArchive, &kErrDownloadFailed, &kErrSkillEdited,
                              &kErrConsentNeeded, &kErrUnknownBundle};
  for (const ErrorKind* k : kinds) {
    // Two layers of wrapping: Is() must still find the kind underneath, while What() reads from
    // the outside in.
    Error wrapped = Wrap(Wrapf(*k, "detail"), "outer");
    EXPECT_EQ(wrapped.What(), fmt::format("outer: {}: detail", k->name));
    // Compares all ten kinds with one another, 100 checks in total. A kind may match itself and no
    // other, so two kinds can't be confused by a caller.
    for (const ErrorKind* other : kinds) EXPECT_EQ(Is(wrapped, *other), other == k) << k->name;
  }
}

// The tree the loader reads, signed with a test key.
MapFS SignedTree(const KeyPair& k, const Doc& d) {
  MapFS fs;
  // Serialized once, so the signed bytes and the stored bytes are the same; a signature covers
  // exact bytes, not the meaning of the JSON.
  const std::string doc = DocJSON(d);
  fs.Files()["data/catalog.json"] = doc;
  fs.Files()["data/catalog.sig"] = k.Sign(doc) + "\n";
  return fs;
}

TEST(LoadTest, VerifiesParsesAndProvesEmbeddedSkills) {
  KeyPair k;
  Doc d = Good();
  // Gives beta an archive and no embedded files. The load must still succeed, whereas alpha has no
  // archive and needs its files in the tree.
  d.Entries[1].Archive = Archive{"https://h/kelmo-public/skills/beta/1/beta-1.tar.gz", std::string(64, 'c'), 1};
  MapFS fs = SignedTree(k, d);
  fs.Files()["data/skills/alpha/SKILL.md"] = "# alpha\n";
  fs.Files()["data/skills/alpha/kit/run.py"] = "#!/bin/sh\n";
  auto ok = load(fs, k.pub_hex);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->Entries.size(), 2u);

  KeyPair other;
  auto badsig = load(fs, other.pub_hex);
  ASSERT_FALSE(badsig);
  EXPECT_TRUE(Is(badsig.error(), kErrBadSignature));

  // The catalogue and its signature are untouched, so the signature still verifies and the pinned
  // hash of the file is what catches the change.
  fs.Files()["data/skills/alpha/kit/run.py"] = "#!/bin/bash";
  auto changed = load(fs, k.pub_hex);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().What(), "alpha: a file does not match its pinned sha256: kit/run.py");
  EXPECT_TRUE(Is(changed.error(), kErrHashMismatch));
  fs.Files().erase("data/skills/alpha/kit/run.py");
  auto missing = load(fs, k.pub_hex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "alpha: a file does not match its pinned sha256: kit/run.py missing");

  fs.Files().erase("data/catalog.sig");
  auto nosig = load(fs, k.pub_hex);
  ASSERT_FALSE(nosig);
  // A missing signature file must be distinguishable from a signature that was read and found
  // wrong.
  EXPECT_FALSE(Is(nosig.error(), kErrBadSignature));
}

TEST(LoadTest, BuiltInCatalogueLoads) {
  auto d = Default();
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(PublicKey().size(), 64u);
  auto e = (*d)->Entry("report-design");
  ASSERT_TRUE(e);
  // Without an archive this skill can be served from the embedded files alone.
  EXPECT_FALSE(e->Archive);
  EXPECT_EQ((*d)->Bundles.at("default"), std::vector<std::string>{"report-design"});
  auto again = Default();
  ASSERT_TRUE(again);
  // Compares addresses, not contents: repeated calls must hand out the same document.
  EXPECT_EQ(again->get(), d->get());
}

TEST(LoadTest, OnceFromManyThreads) {
  std::atomic<int> calls{0};
  OnceLoader good([&]() -> Result<Doc> {
    ++calls;
    // Gives other threads a chance to enter Get() while the first load is still running.
    std::this_thread::yield();
    return Good();
  });
  std::vector<const Doc*> seen(32);
  {
    // The inner scope matters: jthread joins in its destructor, so all slots of seen are written
    // before the checks below read them. Each thread writes just its own slot, so no lock is
    // needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([&, i] {
        auto r = good.Get();
        seen[i] = r ? r->get() : nullptr;
      });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  for (const Doc* p : seen) EXPECT_EQ(p, seen[0]);
  // Needed besides the equality check, which 32 null pointers would also pass.
  EXPECT_NE(seen[0], nullptr);

  int failures = 0;
  OnceLoader bad([&]() -> Result<Doc> {
    ++failures;
    return Sentinel(kErrBadSignature);
  });
  // A failure is remembered like a success: three calls to Get() return the error, but the loader
  // runs once and is not retried.
  for (int i = 0; i < 3; ++i) {
    auto r = bad.Get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrBadSignature));
  }
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace orim::skillcatalog
