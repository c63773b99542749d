/*
 * Drives the skill catalogue through a real git workspace and checks statuses, files on disk,
 * commits and log lines after each step. The fixture builds a small catalogue with four skills,
 * two packs and a default bundle, keeps it in doc_, and serves the file contents from the
 * in-memory tree_. A test that changes doc_ must call Publish before the code under test can see
 * the change. Most tests then go through Install, State and the git helpers, which turn results
 * into plain strings to compare. Two tests replace the in-memory source for one skill with a local
 * HTTPS server, to cover downloads and concurrent installs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "fakes/httpserver/server.h"
#include "fakes/small_stack.h"
#include "support.h"
#include "wiki/wiki_fixture.h"

namespace orim::wiki {
namespace {

namespace fs = std::filesystem;
namespace sc = skillcatalog;
using sc::testing::MakeDoc;
using sc::testing::MakeEntry;

// MakeEntry walks this map in key order, and uppercase sorts before lowercase, so alpha's files
// are listed as SKILL.md, docs/guide.md, kit/run.py. The script starts with a shebang line, and
// the first test expects it to be the executable one.
const std::map<std::string, std::string> kAlpha{{"SKILL.md", "---\nname: alpha\n---\n# alpha\n"},
                                                {"kit/run.py", "#!/usr/bin/env python3\nprint('a')\n"},
                                                {"docs/guide.md", "guide\n"}};
const std::map<std::string, std::string> kBeta{{"SKILL.md", "# beta\n"}};
const std::map<std::string, std::string> kGamma{{"SKILL.md", "# gamma\n"}, {"notes.md", "n\n"}};
const std::map<std::string, std::string> kDelta{{"SKILL.md", "# delta\n"}};

// Each test gets its own repository, catalogue and log. The log callback and Logged share log_mu_,
// since some tests install from two threads.
class InstallTest : public testing::WikiTest {
 protected:
  void SetUp() override {
    WikiTest::SetUp();
    InitRepo();
    SetOwner("Ann");
    w_->Logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    // The order is deliberately not alphabetical, so sorting can be told apart from document
    // order. Tests also rely on the positions: Entries[1] is alpha and Entries[2] is beta.
    doc_ = MakeDoc({MakeEntry("gamma", kGamma), MakeEntry("alpha", kAlpha), MakeEntry("beta", kBeta),
                    MakeEntry("delta", kDelta)});
    // MakeDoc puts every entry in the pack; this leaves delta out so that it can belong to the
    // second pack alone.
    doc_.Packs[0].Members = {"gamma", "alpha", "beta"};
    // A copy of the first pack, so it keeps version 2.0.0, which later shows up in the commit
    // message for "solo".
    sc::Pack second = doc_.Packs[0];
    second.Slug = "solo";
    second.Members = {"delta"};
    second.Recommended = false;
    doc_.Packs.push_back(second);
    doc_.Bundles["default"] = {"gamma", "alpha"};
    // Fills the tree under data/skills/<slug>/<path>, for example data/skills/alpha/kit/run.py,
    // with the same bytes the entries were hashed from. A difference between the two would make
    // the recorded sizes and hashes wrong.
    for (const auto& [slug, files] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
             {"alpha", kAlpha}, {"beta", kBeta}, {"gamma", kGamma}, {"delta", kDelta}}) {
      for (const auto& [path, data] : files) tree_.Files()["data/skills/" + slug + "/" + path] = data;
    }
    auto local = std::make_shared<sc::EmbeddedFetcher>();
    // The fetcher points at the fixture's tree and does not copy it, so it can be used only while
    // the fixture lives.
    local->FS = &tree_;
    w_->CatalogLocal = local;
    Publish();
  }

  // Hands over an immutable copy of doc_. Later edits to doc_ stay invisible to w_ until this is
  // called again.
  void Publish() { w_->Catalog = std::make_shared<const sc::Doc>(doc_); }
  std::string Dir(const std::string& slug) { return Abs("Agent/Skills/" + slug); }
  // Reads the status the way a caller would, from a full listing, so it reflects the disk at that
  // moment. The slug must be in doc_; "?" equals no status the tests expect, so a skill missing
  // from the list fails the comparison.
  std::string State(const std::string& slug) {
    auto e = doc_.Entry(slug);
    EXPECT_TRUE(e);
    auto list = w_->CatalogList(ctx_);
    EXPECT_TRUE(list) << list.error().What();
    for (const auto& item : list->Items) {
      if (item.Entry.Slug == slug) return item.Status;
    }
    return "?";
  }
  // Counts the commits reachable from HEAD; stoi stops at the newline that git prints after the
  // number.
  int Commits() { return std::stoi(Sh("git -C " + ws_ + " rev-list --count HEAD")); }
  // The output keeps git's trailing newline, which is why the expected messages end in "\n".
  std::string LastMessage() { return Sh("git -C " + ws_ + " log -1 --format=%s"); }
  std::string RemoteHead() { return Sh("git -C " + remote_ + " rev-parse main"); }
  std::string Head() { return Sh("git -C " + ws_ + " rev-parse HEAD"); }
  // Folds both outcomes into one string: the status on success, the error text on failure. One
  // EXPECT_EQ can then check either, with kErrSkillEdited.name and the like as the expected error.
  std::string Install(const std::string& slug, bool force = false, bool consent = true) {
    auto r = w_->CatalogInstall(ctx_, slug, force, consent);
    return r ? r->Status : r.error().What();
  }
  // A test certificate removed with the test, and the catalogue's archive
  // downloads from 127.0.0.1 trusting it.
  struct OwnCert {
    // Declare an OwnCert before the server that uses it: locals are destroyed in reverse order, so
    // the server is gone before the certificate is removed.
    fakes::TestCert c = fakes::TestCert::Make();
    ~OwnCert() { c.Remove(); }
  };
  void TrustRemote(const fakes::TestCert& cert, int port) {
    auto remote = std::make_shared<sc::HTTPFetcher>();
    outbound::Options o;
    o.TLS = outbound::TLSConfig{cert.cert, ""};
    // 16 << 20 is 16777216 bytes, 16 MiB, far above the tiny archives served here.
    o.MaxResponse = 16 << 20;
    remote->Client = outbound::New(o);
    // The entry includes the port, which is known only once the server is running, so this must be
    // called after the server is created.
    remote->Hosts = std::vector<std::string>{"127.0.0.1:" + std::to_string(port)};
    w_->CatalogRemote = remote;
  }
  // Two installs of the slug at once: both answer "installed", with one
  // commit between them.
  void InstallTwiceAtOnce(const std::string& slug) {
    const int commits = Commits();
    std::string a, b;
    {
      // Both threads join at the end of this block, so a and b are complete when they are read
      // below. Each thread writes only its own string.
      std::jthread t1([&] { a = Install(slug); });
      std::jthread t2([&] { b = Install(slug); });
    }
    EXPECT_EQ(a, "installed");
    EXPECT_EQ(b, "installed");
    EXPECT_EQ(Commits(), commits + 1);
  }
  // Returns a copy made under the lock, so the caller can loop over it while other threads still
  // log.
  std::vector<std::string> Logged() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // The test's editable catalogue; w_ sees only the copies made by Publish.
  sc::Doc doc_;
  sc::MapFS tree_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(InstallTest, InstallWritesMarkerFilesAndOneCommit) {
  // Without consent the call fails, yet the error carries the skill's item, so a caller can show
  // what it is being asked to approve.
  auto before = w_->CatalogInstall(ctx_, "alpha", false, false);
  ASSERT_FALSE(before);
  EXPECT_TRUE(Is(before.error(), sc::kErrConsentNeeded));
  ASSERT_NE(As<sc::CatalogItem>(before.error()), nullptr);
  EXPECT_EQ(As<sc::CatalogItem>(before.error())->Status, "available");

  const int commits = Commits();
  auto r = w_->CatalogInstall(ctx_, "alpha", false, true);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Status, "installed");
  EXPECT_EQ(r->InstalledVersion, "1.0.0");
  // Only a lower bound: it catches a time left at 0. The exact value is used further down to build
  // the expected marker.
  EXPECT_GT(r->InstalledAt, 1700000000);
  // alpha is in the default bundle, but the item returned by an install does not say so; the flag
  // is set in the listing, as the list test shows.
  EXPECT_FALSE(r->InDefault);
  EXPECT_EQ(Commits(), commits + 1);
  EXPECT_EQ(LastMessage(), "Ann via UI: install skill alpha 1.0.0\n");
  // Equal hashes mean that the commit has also been pushed, not just made locally.
  EXPECT_EQ(RemoteHead(), Head());
  // Empty output means that every written file, the marker included, went into the commit.
  EXPECT_EQ(Sh("git -C " + ws_ + " status --porcelain"), "");
  for (const auto& [path, data] : kAlpha) EXPECT_EQ(Slurp(Dir("alpha") + "/" + path), data);

  struct stat st{};
  ASSERT_EQ(::stat((Dir("alpha") + "/kit/run.py").c_str(), &st), 0);
  // MakeEntry records only path, size and hash, so the mode has to come from the installer. The
  // script must be exactly 0755, while for SKILL.md only the execute bits are checked.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((Dir("alpha") + "/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  const sc::Entry e = *doc_.Entry("alpha");
  std::string want = "{\n  \"slug\": \"alpha\",\n  \"version\": \"1.0.0\",\n  \"sha256\": \"" + e.SHA256 +
                     "\",\n  \"files\": [\n";
  // Compares the marker byte for byte, so indentation, key order and the final newline are fixed
  // too. A comma follows each file but the last: with alpha's three files, after the first two.
  for (size_t i = 0; i < e.Files.size(); ++i) {
    want += fmt::format("    {{\n      \"path\": \"{}\",\n      \"size\": {},\n      \"sha256\": \"{}\"\n    }}{}\n",
                        e.Files[i].Path, e.Files[i].Size, e.Files[i].SHA256, i + 1 < e.Files.size() ? "," : "");
  }
  want += fmt::format("  ],\n  \"installed_at\": {}\n}}\n", r->InstalledAt);
  EXPECT_EQ(Slurp(Dir("alpha") + "/.catalog.json"), want);

  // Installed: force or not, nothing is fetched or written.
  EXPECT_EQ(Install("alpha", true), "installed");
  EXPECT_EQ(Commits(), commits + 1);
  // Consent is required even when the skill is already installed and there is nothing to write.
  auto no_consent = w_->CatalogInstall(ctx_, "alpha", true, false);
  ASSERT_FALSE(no_consent);
  EXPECT_TRUE(Is(no_consent.error(), sc::kErrConsentNeeded));
  // Slugs are matched with case, so "Alpha" is unknown although "alpha" exists.
  auto unknown = w_->CatalogInstall(ctx_, "Alpha", false, true);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), sc::kErrUnknownSkill));
}

TEST_F(InstallTest, StatesFromTheDisk) {
  auto list = w_->CatalogList(ctx_);
  ASSERT_TRUE(list);
  // On a fresh workspace there are no markers, so version and time keep their empty values.
  for (const auto& item : list->Items) {
    EXPECT_EQ(item.Status, "available");
    EXPECT_EQ(item.InstalledVersion, "");
    EXPECT_EQ(item.InstalledAt, 0);
  }
  ASSERT_EQ(Install("alpha"), "installed");
  // An extra file does not count; an edit or a deletion does.
  Put("Agent/Skills/alpha/mine.md", "owner's\n");
  EXPECT_EQ(State("alpha"), "installed");
  Put("Agent/Skills/alpha/docs/guide.md", "edited\n");
  EXPECT_EQ(State("alpha"), "modified");
  // An edited skill is replaced only with force, so the owner's change is not lost by a plain
  // update.
  EXPECT_EQ(Install("alpha"), sc::kErrSkillEdited.name);
  EXPECT_EQ(Install("alpha", true), "installed");
  EXPECT_EQ(Slurp(Dir("alpha") + "/docs/guide.md"), "guide\n");
  // Force rewrites the files the catalogue lists and leaves the extra one alone.
  EXPECT_EQ(Slurp(Dir("alpha") + "/mine.md"), "owner's\n");
  // A listed file that is gone counts as an edit, just like changed content.
  fs::remove(Dir("alpha") + "/SKILL.md");
  EXPECT_EQ(State("alpha"), "modified");
  EXPECT_EQ(Install("alpha", true), "installed");

  // A new version in the catalogue.
  doc_.Entries[1] = MakeEntry("alpha", kAlpha, "1.1.0");
  Publish();
  // The files are the same as before, and so is their tree hash; the version alone turns the state
  // into "update".
  EXPECT_EQ(State("alpha"), "update");
  // The files on disk still match the old marker, so this update needs no force.
  EXPECT_EQ(Install("alpha"), "installed");
  EXPECT_EQ(LastMessage(), "Ann via UI: install skill alpha 1.1.0\n");

  // Something else at the skill's path is taken, and stays untouched.
  Put("Agent/Skills/beta", "a plain file\n");
  fs::create_directories(Dir("gamma"));
  Put("Agent/Skills/gamma/SKILL.md", "mine\n");
  fs::create_directories(Abs("elsewhere"));
  fs::create_symlink(Abs("elsewhere"), Dir("delta"));
  // Three ways to be taken: beta is a plain file, gamma a folder without a marker, and delta a
  // link to a folder. Install and remove must both refuse each one.
  for (const std::string slug : {"beta", "gamma", "delta"}) {
    EXPECT_EQ(State(slug), "taken") << slug;
    EXPECT_EQ(Install(slug), sc::kErrNotFromCatalog.name) << slug;
    auto rm = w_->CatalogRemove(ctx_, slug);
    ASSERT_FALSE(rm) << slug;
    EXPECT_TRUE(Is(rm.error(), sc::kErrNotFromCatalog)) << slug;
  }
  EXPECT_EQ(Slurp(Dir("beta")), "a plain file\n");
  EXPECT_EQ(Slurp(Dir("gamma") + "/SKILL.md"), "mine\n");
  // Still empty, so the install did not write through delta's link.
  EXPECT_TRUE(fs::is_empty(Abs("elsewhere")));

  // A marker of another slug is taken too.
  fs::remove_all(Dir("gamma"));
  fs::create_directories(Dir("gamma"));
  Put("Agent/Skills/gamma/.catalog.json", R"({"slug": "alpha", "version": "1.0.0"})");
  EXPECT_EQ(State("gamma"), "taken");
  Put("Agent/Skills/gamma/.catalog.json", "{broken");
  // A marker that cannot be parsed gives no proof of origin, so the folder is treated as the
  // owner's and the listing itself still works.
  EXPECT_EQ(State("gamma"), "taken");
}

TEST_F(InstallTest, ListSortsItemsKeepsPacksAndMarksTheBundle) {
  ASSERT_EQ(Install("alpha"), "installed");
  ASSERT_EQ(Install("beta"), "installed");
  auto list = w_->CatalogList(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> slugs;
  // A star marks members of the default bundle, so order and flag are checked in one comparison.
  for (const auto& i : list->Items) slugs.push_back(i.Entry.Slug + (i.InDefault ? "*" : ""));
  EXPECT_EQ(slugs, (std::vector<std::string>{"alpha*", "beta", "delta", "gamma*"}));
  ASSERT_EQ(list->Packs.size(), 2u);
  EXPECT_EQ(list->Packs[0].Pack.Slug, "pk");
  // "partial" because alpha and beta are installed and gamma is not: 2 of 3.
  EXPECT_EQ(list->Packs[0].Status, "partial");
  EXPECT_EQ(list->Packs[0].Installed, 2);
  EXPECT_EQ(list->Packs[0].Total, 3);
  // The size covers all members, installed or not.
  EXPECT_EQ(list->Packs[0].Size, doc_.Entry("alpha")->Size + doc_.Entry("beta")->Size + doc_.Entry("gamma")->Size);
  // Each of the three members asks for "files", and the pack names it once.
  EXPECT_EQ(list->Packs[0].Permissions, std::vector<std::string>{"files"});
  EXPECT_EQ(list->Packs[1].Pack.Slug, "solo");
  EXPECT_EQ(list->Packs[1].Status, "available");
  // Items are sorted by slug, but the bundle keeps the order given in the document.
  EXPECT_EQ(list->Default, (std::vector<std::string>{"gamma", "alpha"}));

  json::Obj o = list->ToJSON();
  // The first item is alpha because of the sorting, which is why "installed" and in_default are
  // expected below.
  const json::Value& item = (*o.Get("items")->IfList())[0];
  // The list's JSON keeps the "files" key with a null value, while "archive" is left out
  // altogether; Get returns a null pointer for an absent key.
  EXPECT_TRUE(item.Get("files")->IsNull());
  EXPECT_EQ(item.Get("archive"), nullptr);
  EXPECT_EQ(item.Get("status")->Str(), "installed");
  EXPECT_EQ(item.Get("in_default")->Bool(), true);

  // Pack states: modified, and update winning over modified.
  ASSERT_EQ(Install("gamma"), "installed");
  Put("Agent/Skills/gamma/notes.md", "changed\n");
  auto packs = w_->CatalogList(ctx_);
  // All three members are now installed, so the edited gamma decides the pack's state.
  EXPECT_EQ(packs->Packs[0].Status, "modified");
  doc_.Entries[2] = MakeEntry("beta", kBeta, "9.0.0");
  Publish();
  // gamma is still edited while beta has a newer version; the update takes precedence.
  EXPECT_EQ(w_->CatalogList(ctx_)->Packs[0].Status, "update");
}

TEST_F(InstallTest, PackInstallSkipsTakenAndModifiedInOneCommit) {
  ASSERT_EQ(Install("alpha"), "installed");
  Put("Agent/Skills/alpha/SKILL.md", "edited\n");
  // A folder with a SKILL.md but no marker, hence "taken".
  Put("Agent/Skills/beta/SKILL.md", "the owner's own beta\n");
  const int commits = Commits();
  auto no = w_->CatalogInstallPack(ctx_, "pk", false);
  ASSERT_FALSE(no);
  EXPECT_TRUE(Is(no.error(), sc::kErrConsentNeeded));
  // "alpha" is a skill, not a pack, and pack lookup does not fall back to skills.
  auto missing = w_->CatalogInstallPack(ctx_, "alpha", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), sc::kErrUnknownSkill));

  auto r = w_->CatalogInstallPack(ctx_, "pk", true);
  // Members that cannot be installed do not fail the call. Each gets its own result, in the pack's
  // order: gamma, alpha, beta.
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Slug, "gamma");
  EXPECT_EQ((*r)[0].Status, "installed");
  EXPECT_EQ((*r)[0].Error, "");
  EXPECT_EQ((*r)[1].Status, "modified");
  EXPECT_EQ((*r)[1].Error, "the installed skill was edited; update with force to replace it");
  EXPECT_EQ((*r)[2].Status, "taken");
  EXPECT_EQ((*r)[2].Error, "a skill with this name already exists and is not from the catalog");
  EXPECT_EQ(Commits(), commits + 1);
  EXPECT_EQ(LastMessage(), "Ann via UI: install skill pack pk 2.0.0\n");
  // Only gamma's files are in the commit. The owner's uncommitted changes in alpha and beta must
  // not be swept into it.
  EXPECT_EQ(Sh("git -C " + ws_ + " show --name-only --format= HEAD"),
            "Agent/Skills/gamma/.catalog.json\nAgent/Skills/gamma/SKILL.md\nAgent/Skills/gamma/notes.md\n");
  EXPECT_EQ((*r)[2].ToJSON().MarshalJSON().value(),
            R"({"slug":"beta","status":"taken","error":"a skill with this name already exists and is not from the catalog"})");

  // The pack's removal keeps the modified and the taken member.
  auto rm = w_->CatalogRemovePack(ctx_, "pk");
  ASSERT_TRUE(rm) << rm.error().What();
  EXPECT_EQ((*rm)[0].Status, "available");
  // Removal applies the same protection as installation, so a member that was edited or is not
  // from the catalogue is reported and kept.
  EXPECT_EQ((*rm)[1].Error, sc::kErrSkillEdited.name);
  EXPECT_EQ((*rm)[2].Error, sc::kErrNotFromCatalog.name);
  EXPECT_FALSE(fs::exists(Dir("gamma")));
  EXPECT_EQ(Slurp(Dir("alpha") + "/SKILL.md"), "edited\n");
  EXPECT_EQ(Slurp(Dir("beta") + "/SKILL.md"), "the owner's own beta\n");
  EXPECT_EQ(LastMessage(), "Ann via UI: remove skill pack pk\n");
  // One commit for the pack's install and one for its removal, however many members were touched.
  EXPECT_EQ(Commits(), commits + 2);
}

TEST_F(InstallTest, Bundle) {
  // An unknown bundle is reported even without consent, so the name is checked first.
  auto other = w_->CatalogInstallBundle(ctx_, "other", false);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), sc::kErrUnknownBundle));
  doc_.Bundles["other"] = {"beta"};
  Publish();
  // The document now defines "other" and consent is given, yet it is refused: being listed in
  // Bundles is not enough to make a bundle installable.
  auto defined = w_->CatalogInstallBundle(ctx_, "other", true);
  ASSERT_FALSE(defined);
  EXPECT_TRUE(Is(defined.error(), sc::kErrUnknownBundle));
  auto no = w_->CatalogInstallBundle(ctx_, "default", false);
  ASSERT_FALSE(no);
  EXPECT_TRUE(Is(no.error(), sc::kErrConsentNeeded));

  auto r = w_->CatalogInstallBundle(ctx_, "default", true);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Status, "installed");
  EXPECT_EQ((*r)[1].Status, "installed");
  EXPECT_EQ(LastMessage(), "Ann via UI: install recommended skills\n");
  // Nothing left to do: no commit.
  const int commits = Commits();
  // The call still succeeds when every member is already installed.
  ASSERT_TRUE(w_->CatalogInstallBundle(ctx_, "default", true));
  EXPECT_EQ(Commits(), commits);

  doc_.Bundles.erase("default");
  Publish();
  // "default" too is unknown once the document no longer defines it, while listing keeps working
  // with an empty default.
  auto gone = w_->CatalogInstallBundle(ctx_, "default", true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), sc::kErrUnknownBundle));
  EXPECT_TRUE(w_->CatalogList(ctx_)->Default.empty());
}

TEST_F(InstallTest, RemoveKeepsTheOwnersFiles) {
  ASSERT_EQ(Install("alpha"), "installed");
  Put("Agent/Skills/alpha/docs/mine.md", "mine\n");
  auto r = w_->CatalogRemove(ctx_, "alpha");
  ASSERT_TRUE(r) << r.error().What();
  // The owner's file keeps the folder alive, but its marker is gone, so what remains counts as the
  // owner's and reads "taken".
  EXPECT_EQ(r->Status, "taken");
  EXPECT_EQ(LastMessage(), "Ann via UI: remove skill alpha\n");
  EXPECT_FALSE(fs::exists(Dir("alpha") + "/.catalog.json"));
  // kit held only the catalogue's script, so the emptied folder goes as well; docs stays because
  // of mine.md.
  EXPECT_FALSE(fs::exists(Dir("alpha") + "/kit"));
  EXPECT_FALSE(fs::exists(Dir("alpha") + "/SKILL.md"));
  EXPECT_EQ(Slurp(Dir("alpha") + "/docs/mine.md"), "mine\n");

  ASSERT_EQ(Install("beta"), "installed");
  auto clean = w_->CatalogRemove(ctx_, "beta");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->Status, "available");
  EXPECT_FALSE(fs::exists(Dir("beta")));
  // Removing a skill that is not installed is not an error and gives the same status.
  auto again = w_->CatalogRemove(ctx_, "beta");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "available");
}

// Empty folders as deep as a name can reach are pruned on a small stack.
TEST_F(InstallTest, RemovePrunesDeepEmptyFolders) {
  ASSERT_EQ(Install("beta"), "installed");
  // The name grows by two bytes while it still fits with its terminating null. With a PATH_MAX of
  // 4096 it ends at 4094 or 4095 bytes, which makes about two thousand nested folders.
  std::string deep = Dir("beta") + "/e";
  while (deep.size() + 2 < PATH_MAX) deep += "/e";
  // One level at a time: the library's own walk gives up on such a name.
  for (size_t at = Dir("beta").size(); (at = deep.find('/', at + 1)) != std::string::npos;) {
    ::mkdir(deep.substr(0, at).c_str(), 0700);
  }
  // The loop makes the parents without checking them; this last mkdir works only if all of them
  // exist, so it stands for the whole chain.
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  // Starts as an error, so the test fails if the lambda is never run.
  Result<sc::CatalogItem> r = std::unexpected(Error("not run"));
  // 512 KiB spread over some two thousand levels leaves only a few hundred bytes each, so a
  // removal that recursed once per folder would risk overflowing the stack.
  orim::fakes::OnSmallStack([&] { r = w_->CatalogRemove(ctx_, "beta"); }, 512 * 1024);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Status, "available");
  EXPECT_FALSE(fs::exists(Dir("beta")));
}

TEST_F(InstallTest, DeletionNeverLeavesTheSkillFolder) {
  // A crafted marker listing a file behind a linked subfolder and a link
  // to an outside file: the outside files stay, the link itself goes.
  fs::create_directories(Abs("outside"));
  Put("outside/secret.txt", "secret\n");
  Put("outside/target.txt", "target\n");
  fs::create_directories(Dir("beta"));
  Put("Agent/Skills/beta/SKILL.md", kBeta.at("SKILL.md"));
  fs::create_directory_symlink(Abs("outside"), Dir("beta") + "/sub");
  fs::create_symlink(Abs("outside/target.txt"), Dir("beta") + "/link.txt");
  const sc::Entry e = *doc_.Entry("beta");
  // Starts from the real version, hash and file list, so that the marker is accepted as beta's own
  // and only the added paths are unusual.
  sc::Marker m{"beta", e.Version, e.SHA256, e.Files, 1};
  // Size and hash match the outside file (7 bytes for "secret\n"), so the entry does not look
  // edited. With a mismatch, removal would be refused before it reached the deletion this test is
  // about.
  m.Files.push_back({"sub/secret.txt", 7, sc::SHA("secret\n")});
  m.Files.push_back({"link.txt", 7, sc::SHA("target\n")});
  // Three steps up from Agent/Skills/beta is the workspace root, so this path names the real
  // outside/target.txt.
  m.Files.push_back({"../../../outside/target.txt", 7, sc::SHA("target\n")});
  Put("Agent/Skills/beta/.catalog.json", m.Encode());
  ASSERT_EQ(State("beta"), "installed");
  auto r = w_->CatalogRemove(ctx_, "beta");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(Slurp(Abs("outside/secret.txt")), "secret\n");
  EXPECT_EQ(Slurp(Abs("outside/target.txt")), "target\n");
  // Deleting a listed link removes the link and not the file it points to.
  EXPECT_FALSE(fs::is_symlink(Dir("beta") + "/link.txt"));
  EXPECT_TRUE(fs::is_symlink(Dir("beta") + "/sub"));  // not listed: kept
  // The link sub keeps the folder from being pruned, and without a marker it reads "taken".
  EXPECT_EQ(r->Status, "taken");
}

TEST_F(InstallTest, LinkOutsideAtANewFilesPathIsRefused) {
  fs::create_directories(Abs("outside"));
  fs::create_directories(Dir("alpha"));
  fs::create_directory_symlink(Abs("outside"), Dir("alpha") + "/kit");
  // A marker of this slug, so the folder is the catalogue's.
  const sc::Entry e = *doc_.Entry("alpha");
  // An older version with no files listed: nothing can count as edited, so the state is "update"
  // and the install goes ahead without force until it meets the link.
  Put("Agent/Skills/alpha/.catalog.json", sc::Marker{"alpha", "0.9.0", "x", {}, 1}.Encode());
  ASSERT_EQ(State("alpha"), "update");
  auto r = w_->CatalogInstall(ctx_, "alpha", false, true);
  ASSERT_FALSE(r);
  // kit/run.py would land in the outside folder through the linked kit, so the install is refused
  // before anything is written.
  EXPECT_TRUE(Is(r.error(), sc::kErrUnsafeArchive));
  EXPECT_TRUE(fs::is_empty(Abs("outside")));
  // Nothing was touched: the old marker is still there.
  EXPECT_EQ(State("alpha"), "update");
  (void)e;
}

TEST_F(InstallTest, CutShortInstallReadsModifiedAndForceRepairs) {
  // kit/run.py cannot be written (a folder with a file stands there): the
  // install fails after its marker and SKILL.md are in place.
  Put("Agent/Skills/alpha/kit/run.py/blocker", "x");
  // The old marker makes the folder the catalogue's. Without it the skill would be "taken" and the
  // install would stop before writing.
  Put("Agent/Skills/alpha/.catalog.json", sc::Marker{"alpha", "0.9.0", "old", {}, 1}.Encode());
  const int commits = Commits();
  auto r = w_->CatalogInstall(ctx_, "alpha", false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(Commits(), commits);
  // The new marker already lists kit/run.py, which is not there as a file, so a half-finished
  // install shows up as modified rather than installed.
  EXPECT_EQ(State("alpha"), "modified");
  fs::remove_all(Dir("alpha") + "/kit/run.py");
  // Clearing the obstacle is not enough: the missing file still counts as an edit, so the repair
  // needs force.
  EXPECT_EQ(Install("alpha"), sc::kErrSkillEdited.name);
  EXPECT_EQ(Install("alpha", true), "installed");
  EXPECT_EQ(Commits(), commits + 1);
}

TEST_F(InstallTest, NotACheckout) {
  ASSERT_NO_FATAL_FAILURE(DropCheckout());
  auto r = w_->CatalogInstall(ctx_, "alpha", false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "wiki.path is not a git checkout");
  // The checkout is tested before any file is written, so a failed install leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(Dir("alpha")));
  auto pack = w_->CatalogInstallPack(ctx_, "pk", true);
  // A pack reports this failure for each member and the call itself succeeds, unlike the single
  // install above.
  ASSERT_TRUE(pack);
  for (const auto& b : *pack) {
    EXPECT_EQ(b.Error, "wiki.path is not a git checkout");
    EXPECT_EQ(b.Status, "available");
  }
  // Listing reads the catalogue and the disk, so it works without a git checkout.
  EXPECT_TRUE(w_->CatalogList(ctx_));
}

TEST_F(InstallTest, GitFailuresEndWithGitsLastCharacters) {
  // A commit hook that fails with a long text.
  const std::string hook = ws_ + "/.git/hooks/pre-commit";
  {
    std::ofstream f(hook);
    // Writes "start-", 400 digits and "\nthe-end", 414 characters in all. Keeping the last 300
    // drops "start-" and leaves 292 zeros before the 8 characters of the ending.
    f << "#!/bin/sh\nprintf 'start-%0400d' 0 >&2\nprintf '\\nthe-end' >&2\nexit 1\n";
  }
  // Git ignores a hook that is not executable, and then the commit would succeed.
  fs::permissions(hook, fs::perms::owner_all);
  auto r = w_->CatalogInstall(ctx_, "beta", false, true);
  ASSERT_FALSE(r);
  const std::string commit_text = r.error().What();
  ASSERT_TRUE(base::HasPrefix(commit_text, "git commit failed: ")) << commit_text;
  const std::string tail = commit_text.substr(std::string("git commit failed: ").size());
  EXPECT_EQ(tail.size(), 300u);
  EXPECT_TRUE(base::HasSuffix(tail, "0000\nthe-end")) << tail;
  // Must go before the next case, which is meant to fail in git add and not in the hook.
  fs::remove(hook);

  // A held index lock makes git add fail.
  Put(".git/index.lock", "");
  auto add = w_->CatalogInstall(ctx_, "gamma", false, true);
  ASSERT_FALSE(add);
  EXPECT_TRUE(base::HasPrefix(add.error().What(), "git add failed: ")) << add.error().What();
  const std::string add_tail = add.error().What().substr(std::string("git add failed: ").size());
  EXPECT_EQ(add_tail.size(), 300u) << add_tail;  // git's text is longer; its end is kept
  EXPECT_NE(add_tail.find("File exists."), std::string::npos) << add_tail;
}

TEST_F(InstallTest, PullAndPushFailuresAreLogged) {
  // Both pull and push now fail, yet the install still answers "installed": the remote is best
  // effort and its errors only reach the log.
  Sh("git -C " + ws_ + " remote set-url origin " + dir_.File("missing.git"));
  ASSERT_EQ(Install("beta"), "installed");
  bool pull = false, push = false;
  for (const auto& l : Logged()) {
    pull = pull || base::HasPrefix(l, "wiki: pull before the skill commit failed: ");
    push = push || base::HasPrefix(l, "wiki: push after the skill commit failed: ");
  }
  EXPECT_TRUE(pull);
  EXPECT_TRUE(push);
}

TEST_F(InstallTest, OwnerHookNamesTheAuthor) {
  // The hook takes precedence over the "Ann" set in SetUp.
  w_->Owner = [](const base::Context&) { return std::string("Bea"); };
  ASSERT_EQ(Install("beta"), "installed");
  EXPECT_EQ(LastMessage(), "Bea via UI: install skill beta 1.0.0\n");
}

TEST_F(InstallTest, BuiltInCatalogueInstalls) {
  // With neither a catalogue nor a local source set, the built-in ones are used, so this covers
  // the skill data that ships with the program.
  w_->Catalog.reset();
  w_->CatalogLocal.reset();
  EXPECT_EQ(Install("report-design"), "installed");
  EXPECT_EQ(LastMessage(), "Ann via UI: install skill report-design 1.0.0\n");
  struct stat st{};
  ASSERT_EQ(::stat((Dir("report-design") + "/kit/make_report.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(InstallTest, TwoInstallsOfOneSkillCommitOnce) { InstallTwiceAtOnce("gamma"); }

// Both installs have seen the skill not installed before either writes, and
// the second writes more than a second after the first (its marker's time
// differs): it finds the skill installed and leaves it as it is.
TEST_F(InstallTest, AnInstallThatFindsTheSkillInstalledWritesNothing) {
  OwnCert own;
  const fakes::TestCert& cert = own.c;
  const std::map<std::string, std::string> files{{"SKILL.md", "# remote\n"}};
  const std::string archive = sc::testing::Targz({{"./SKILL.md", files.at("SKILL.md")}});
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  fakes::HttpServer server(
      [&](const fakes::HttpRequest&) {
        // Holds the first download until the second has arrived. By then both installs have passed
        // their check for an installed skill, which is the overlap the test needs.
        std::unique_lock lock(mu);
        const int n = ++asked;
        cv.notify_all();
        // The limit keeps the test from hanging if a second download never comes; the check of
        // asked then reports it.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return asked == 2; });
        // Unlocked before the sleep so that the first handler can wake and answer at once.
        // Sleeping with the lock held would delay both replies and close the gap between them.
        lock.unlock();
        // The marker stores whole seconds, so 1.1 s guarantees a different time. If the second
        // install rewrote the marker, git would see a change and the commit count would be off.
        if (n == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return fakes::HttpReply{200, {}, archive};
      },
      &cert);
  sc::Entry e = MakeEntry("remote", files);
  e.Archive = sc::Archive{server.URL("/kelmo-public/skills/remote/1.0.0/remote-1.0.0.tar.gz"), sc::SHA(archive), static_cast<int64_t>(archive.size())};
  doc_.Entries.push_back(e);
  Publish();
  TrustRemote(cert, server.Port());

  InstallTwiceAtOnce("remote");
  // Confirms that both installs really downloaded; otherwise one might simply have found the skill
  // installed from the start.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Sh("git -C " + ws_ + " status --porcelain"), "");
}

TEST_F(InstallTest, ArchiveSkillsComeFromTheDownloadHost) {
  OwnCert own;
  const fakes::TestCert& cert = own.c;
  const std::map<std::string, std::string> files{{"SKILL.md", "# remote\n"}, {"bin/go.sh", "#!/bin/sh\necho go\n"}};
  const std::string archive =
      sc::testing::Targz({{"./SKILL.md", files.at("SKILL.md")}, {"./bin/go.sh", files.at("bin/go.sh")}});
  std::atomic<int> requests{0};
  fakes::HttpServer server(
      [&](const fakes::HttpRequest& req) {
        ++requests;
        if (req.target == "/kelmo-public/skills/remote/1.0.0/remote-1.0.0.tar.gz") {
          return fakes::HttpReply{200, {}, archive};
        }
        return fakes::HttpReply{404, {}, ""};
      },
      &cert);
  sc::Entry e = MakeEntry("remote", files);
  e.Archive = sc::Archive{server.URL("/kelmo-public/skills/remote/1.0.0/remote-1.0.0.tar.gz"), sc::SHA(archive),
                          static_cast<int64_t>(archive.size())};
  sc::Entry broken = MakeEntry("broken", files);
  // Its path is not served, so the download ends with 404 and the archive's hash and size of 1
  // play no part.
  broken.Archive = sc::Archive{server.URL("/kelmo-public/skills/broken/1.0.0/broken-1.0.0.tar.gz"),
                               sc::SHA(archive), 1};
  doc_.Entries.push_back(e);
  doc_.Entries.push_back(broken);
  // Mixes a skill that downloads, one whose download fails and one from the local tree, to show
  // that a failure in the middle does not stop the member after it.
  doc_.Packs[1].Members = {"remote", "broken", "delta"};
  Publish();
  TrustRemote(cert, server.Port());

  auto r = w_->CatalogInstallPack(ctx_, "solo", true);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ((*r)[0].Status, "installed");
  EXPECT_EQ((*r)[1].Status, "available");
  EXPECT_EQ((*r)[1].Error, "the archive could not be downloaded: HTTP 404");
  EXPECT_EQ((*r)[2].Status, "installed");
  // One request each for remote and broken: delta has no archive and comes from the tree, and the
  // 404 is not retried.
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(Slurp(Dir("remote") + "/bin/go.sh"), files.at("bin/go.sh"));
  EXPECT_EQ(LastMessage(), "Ann via UI: install skill pack solo 2.0.0\n");
  // For a single skill the same failure is the call's own error, again with the item attached.
  auto single = w_->CatalogInstall(ctx_, "broken", false, true);
  ASSERT_FALSE(single);
  EXPECT_TRUE(Is(single.error(), sc::kErrDownloadFailed));
  EXPECT_EQ(As<sc::CatalogItem>(single.error())->Status, "available");
}

}  // namespace
}  // namespace orim::wiki
