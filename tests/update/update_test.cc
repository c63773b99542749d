// The desktop program's release check and installer download against a
// local HTTPS release fake, and its scheduler on a scripted clock.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "buildinfo/buildinfo.h"
#include "buildinfo/origins.h"
#include "fakes/release/release.h"
#include "update/update.h"

namespace orim::update {
namespace {

namespace fs = std::filesystem;

// The offered version comes from the manifest and not from this file name: the pre-release test
// lists the same name under 1.2.0-beta.1. The .deb ending matters, since a linux artifact without
// it gives no offer.
const std::string kDeb = "orim-agent-desktop_1.2.0_amd64.deb";

// The digest is computed here from the bytes given, so a staging test passes the checksum only if
// the fake later serves exactly those bytes. Values are pasted into the JSON unescaped, so they
// must hold no quotes or backslashes.
std::string Artifact(const std::string& name, const std::string& bytes, const std::string& os = "linux",
                     const std::string& kind = "desktop") {
  return R"({"name":")" + name + R"(","sha256":")" + fakes::SHA256Hex(bytes) + R"(","os":")" + os +
         R"(","arch":"amd64","kind":")" + kind + R"("})";
}

// Takes artifacts that are already JSON objects and puts the comma in front of an entry once
// something is there, so one artifact gives no comma and an empty list gives "artifacts":[].
std::string Manifest(const std::string& version, const std::vector<std::string>& artifacts) {
  std::string arts;
  for (const auto& a : artifacts) arts += (arts.empty() ? "" : ",") + a;
  return R"({"version":")" + version + R"(","artifacts":[)" + arts + "]}";
}

// A file that cannot be opened reads as an empty string rather than failing here; the comparison
// in the calling test then reports it.
std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// Ends each line with a newline, so comparing the result with one expected line also catches an
// extra log entry.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// One fake release server with its own key, a temporary folder and the captured log. Service()
// hands out a callback that holds this object's address, so a fixture must stay in place and
// outlive the updaters built from its options. Table tests make a new one per row, so that logs
// and requests start empty.
struct Fixture {
  fakes::ReleaseFake fake;
  std::string dir;
  std::vector<std::string> logs;

  Fixture() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/update-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Fixture() { fs::remove_all(dir); }

  std::string Base() const { return fake.BaseURL(); }

  // Options for the service source, with linux/amd64 fixed so that the result does not depend on
  // the machine running the test.
  Options Service(std::string current = "1.1.0") {
    Options o;
    o.Current = std::move(current);
    o.PublicKey = fake.Key().PublicPEM();
    o.OS = "linux";
    o.Arch = "amd64";
    // The extra slash is deliberate: the expected addresses have a single slash after the host, so
    // the updater has to trim this one.
    o.BackendURL = Base() + "/";
    o.BucketURL = Base() + "/bucket";
    // A dash turns the fallback off. Left empty on linux, the option would be filled with the
    // built-in release address, and a failing check would leave the local fakes.
    o.GitHubFallback = "-";
    o.StageRoot = dir + "/stage";
    o.TLS = outbound::TLSConfig{.CAFile = fake.CAFile()};
    // An empty environment keeps update variables set on the developer's machine from switching
    // the updater to another source.
    o.LookupEnv = base::MapEnv({});
    // The line arrives as a view, so it is copied into a string before the call returns.
    o.Logf = [this](std::string_view l) { logs.emplace_back(l); };
    return o;
  }
  // Setting BaseURL is what switches the updater to the GitHub-style source; the service addresses
  // from Service() stay filled in but are not the ones asked.
  Options GitHub(std::string current = "1.1.0") {
    Options o = Service(std::move(current));
    o.BaseURL = Base() + "/gh/releases/";
    return o;
  }
  // The service's answer for a manifest, signed.
  void Answer(const std::string& manifest) {
    // The signature covers the manifest text byte for byte, so the same string must go to both.
    // The "x" has no bearing on the offer: tests using this answer still expect the manifest's
    // 1.2.0.
    fake.SetAnswer(fakes::ReleaseFake::Answer("x", manifest, fake.Key().Sign(manifest)));
  }
  // A GitHub-style release at /gh/releases.
  void GitHubRelease(const std::string& manifest, bool signed_ = true) {
    fake.Reply("/gh/releases/latest/download/release.json", fakes::HttpReply{.body = manifest});
    // Without a reply registered for the .sig address the fake answers 404, which is how a test
    // gets an unsigned release.
    if (signed_) {
      fake.Reply("/gh/releases/latest/download/release.json.sig",
                 fakes::HttpReply{.body = fake.Key().Sign(manifest)});
    }
  }
  // Uses the error-code forms of the iterator, so a stage folder that was not created counts as
  // empty instead of throwing in the middle of a failure test.
  std::vector<std::string> StageEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir + "/stage", ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }
};

base::Context ctx;

// An empty, "dev", dirty or unparsable running version counts as a development build, and the
// empty one is shown as "dev".
TEST(UpdateCheck, DevelopmentBuildsNeverAsk) {
  struct Case {
    std::string current, shown;
  } cases[] = {{"", "dev"}, {"dev", "dev"}, {"1.0.0-dirty", "1.0.0-dirty"}, {"not.a.version", "not.a.version"}};
  for (const auto& c : cases) {
    Fixture f;
    auto u = New(f.Service(c.current));
    auto r = u->Check(ctx);
    ASSERT_FALSE(r) << c.current;
    EXPECT_TRUE(Is(r.error(), kErrDevBuild));
    EXPECT_EQ(r.error().What(), "update: this is a development build (" + c.shown + ")");
    // No request reached the fake, so the refusal comes before the network is used.
    EXPECT_TRUE(f.fake.Log().empty());
  }
  Fixture f;
  Options o = f.Service();
  // The running version is a proper one here, so the unusable key alone causes the error. It is a
  // kind of its own, and the scheduler stops for it just as it does for a development build.
  o.PublicKey = "not a key";
  auto u = New(o);
  EXPECT_FALSE(u->Configured());
  auto r = u->Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNotConfigured));
}

TEST(UpdateCheck, ServiceOfferAndItsAddresses) {
  Fixture f;
  // The server artifact has the right system and architecture but the wrong kind, so the desktop
  // package must be the one picked.
  f.Answer(Manifest("1.2.0", {Artifact(kDeb, "deb bytes"), Artifact("orim-agent_linux_amd64", "x", "linux", "server")}));
  auto u = New(f.Service());
  EXPECT_EQ(u->ReleasesURL(), f.Base() + "/agent/releases/latest");
  auto r = u->Check(ctx);
  ASSERT_TRUE(r) << r.error().What();
  // A check has three outcomes: r is false on an error, *r is empty when there is nothing to
  // offer, and **r is the offer. Both levels have to be tested before the offer is read.
  ASSERT_TRUE(*r);
  const Offer& o = **r;
  EXPECT_EQ(o.Version.String(), "1.2.0");
  EXPECT_EQ(o.Current.String(), "1.1.0");
  EXPECT_EQ(o.Artifact.Name, kDeb);
  EXPECT_EQ(o.Source, Source::Service);
  // The download address is built from the service base, the manifest's version and the artifact's
  // name; the bucket gives the same version and name as a mirror for when the first source fails.
  EXPECT_EQ(o.URL, f.Base() + "/agent/releases/download/1.2.0/" + kDeb);
  EXPECT_EQ(o.Mirrors, std::vector<std::string>{f.Base() + "/bucket/1.2.0/" + kDeb});
  // The one request is the check itself, with its query in the order arch, channel, os. Fakes
  // elsewhere in these tests are keyed by this exact text, so a changed order would miss their
  // replies.
  EXPECT_EQ(f.fake.Log(), std::vector<std::string>{"/agent/releases/latest?arch=amd64&channel=stable&os=linux"});

  // The same or an older release gives no offer.
  for (const std::string running : {"1.2.0", "1.3.0"}) {
    // The manifest still says 1.2.0, so the first round compares equal versions and the second a
    // newer running one. Both succeed with an empty optional, not with an error.
    auto none = New(f.Service(running))->Check(ctx);
    ASSERT_TRUE(none) << none.error().What();
    EXPECT_FALSE(*none) << running;
  }
}

TEST(UpdateCheck, PreReleasesComeOnlyFromGitHubStyleSources) {
  Fixture f;
  // 1.2.0-beta.1 is newer than the running 1.1.0, and both sources serve the same signed text, so
  // the different results come from the kind of source alone.
  const std::string m = Manifest("1.2.0-beta.1", {Artifact(kDeb, "deb")});
  f.Answer(m);
  f.GitHubRelease(m);
  auto service = New(f.Service())->Check(ctx);
  ASSERT_TRUE(service) << service.error().What();
  EXPECT_FALSE(*service);
  auto gh = New(f.GitHub())->Check(ctx);
  ASSERT_TRUE(gh) << gh.error().What();
  ASSERT_TRUE(*gh);
  EXPECT_EQ((*gh)->Source, Source::GitHub);
  // The GitHub-style path has a "v" before the version, where the service's path has none. The
  // bucket belongs to the service, so this offer has no mirrors.
  EXPECT_EQ((*gh)->URL, f.Base() + "/gh/releases/download/v1.2.0-beta.1/" + kDeb);
  EXPECT_TRUE((*gh)->Mirrors.empty());
}

TEST(UpdateCheck, ReleasesWithoutAPackageOrSignatureOfferNothingQuietly) {
  // In these rows the check succeeds without an offer and says why in one log line. The first
  // three fail on the choice of package, the last on the absent signature.
  struct Case {
    std::string name, os, manifest_artifact, log_part;
    bool github, signed_;
  } cases[] = {
      {"windows artifact not an exe", "windows", Artifact("setup.msi", "m", "windows"),
       "is not a windows package: no update", false, true},
      {"linux artifact not a deb", "linux", Artifact("orim.rpm", "m", "linux"), "orim.rpm is not a linux package", false,
       true},
      {"no desktop artifact", "linux", Artifact("orim-agent_linux_amd64", "m", "linux", "server"),
       "update: no desktop package for this platform in the release (linux/amd64, version 1.2.0): no update", false,
       true},
      {"signature missing", "linux", Artifact(kDeb, "m"),
       "update: the release has no signature (release.json.sig not found): ", true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string m = Manifest("1.2.0", {c.manifest_artifact});
    f.Answer(m);
    // Both sources are set up in each row, but the options chosen below decide which is read, so
    // signed_ matters in the github row only.
    f.GitHubRelease(m, c.signed_);
    Options o = c.github ? f.GitHub() : f.Service();
    // Changes what the updater asks for and accepts, not the machine. In the windows row a .msi
    // matches the system and is still refused, because the package there has to be an .exe.
    o.OS = c.os;
    auto r = New(o)->Check(ctx);
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_FALSE(*r) << c.name;
    // With the fallback off there is no second source to try, so one line is logged and it ends in
    // "no update" rather than naming the next address.
    ASSERT_EQ(f.logs.size(), 1u) << c.name << Joined(f.logs);
    EXPECT_TRUE(f.logs[0].starts_with("desktop: ")) << f.logs[0];
    EXPECT_NE(f.logs[0].find(c.log_part), std::string::npos) << c.name << ": " << f.logs[0];
    if (!c.signed_) {
      EXPECT_TRUE(f.logs[0].ends_with(f.Base() + "/gh/releases: no update")) << f.logs[0];
    }
  }
}

// Malformed, wrongly signed or development releases are errors, unlike the quiet cases of the test
// before. The wanted text is compared as a prefix, since some messages go on with a parser's or
// verifier's own words. The url-safe row uses - and _, which standard base64 does not have.
TEST(UpdateCheck, RefusedAnswers) {
  const std::string good = Manifest("1.2.0", {Artifact(kDeb, "deb")});
  struct Case {
    std::string name, answer, want;
  } cases[] = {
      {"empty signature", R"({"manifest":")" + base::Base64Encode(good) + R"(","manifest_sig":""})",
       "update: backend answer: bad signature"},
      {"empty manifest", R"({"manifest":"","manifest_sig":"AAAA"})", "update: backend answer: bad manifest"},
      {"url-safe base64", R"({"manifest":"-_-_","manifest_sig":"AAAA"})", "update: backend answer: bad manifest"},
      {"not json", "nope", "update: backend answer: "},
      {"wrong signature", fakes::ReleaseFake::Answer("1.2.0", good, "\x30\x06\x02\x01\x01\x02\x01\x01"),
       "update: release manifest: "},
      {"dirty version", "", "update: release manifest names a development build \"1.2.0-dirty\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The empty answer marks the row that must be correctly signed. It is built here because the
    // signing key belongs to the fixture just made; with another key the check would stop at the
    // signature and not reach the dirty version.
    if (c.answer.empty()) {
      f.Answer(Manifest("1.2.0-dirty", {Artifact(kDeb, "deb")}));
    } else {
      f.fake.SetAnswer(c.answer);
    }
    auto r = New(f.Service())->Check(ctx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().What().starts_with(c.want)) << c.name << ": " << r.error().What();
  }
}

TEST(UpdateCheck, AddressesAndRedirects) {
  Fixture f;
  fakes::ReleaseFake other;
  // Both fakes' certificates are trusted; only the allow-list tells them apart.
  const std::string both = ReadFile(f.fake.CAFile()) + ReadFile(other.CAFile());
  const std::string m = Manifest("1.2.0", {Artifact(kDeb, "deb")});
  // The other host serves a manifest signed with the first fake's key, the one the updater trusts.
  // The content would therefore pass, and the host is the only thing left to refuse.
  other.Reply("/latest?x", fakes::HttpReply{.body = fakes::ReleaseFake::Answer("1.2.0", m, f.fake.Key().Sign(m))});
  other.Reply("/gh/releases/latest/download/release.json", fakes::HttpReply{.body = m});
  other.Reply("/gh/releases/latest/download/release.json.sig", fakes::HttpReply{.body = f.fake.Key().Sign(m)});
  // The redirect is registered for the full path and query, so it answers exactly the request a
  // linux/amd64 check sends.
  f.fake.Redirect("/agent/releases/latest?arch=amd64&channel=stable&os=linux", other.BaseURL() + "/latest?x");
  f.fake.Redirect("/gh/releases/latest/download/release.json", other.BaseURL() + "/gh/releases/latest/download/release.json");
  f.fake.Redirect("/gh/releases/latest/download/release.json.sig",
                  other.BaseURL() + "/gh/releases/latest/download/release.json.sig");

  Options s = f.Service();
  s.TLS = outbound::TLSConfig{.CAPem = both};
  auto refused = New(s)->Check(ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrHostNotAllowed));
  EXPECT_EQ(refused.error().What(), "update: host is not on the update allow-list: redirect to " + other.Host());
  // The second host saw no request at all: the target is compared with the allow-list before it is
  // contacted.
  EXPECT_TRUE(other.Log().empty());

  // The GitHub-style source may redirect to another host, and here both the manifest and its
  // signature come from there. The signature check still ties the content to the key.
  Options g = f.GitHub();
  g.TLS = outbound::TLSConfig{.CAPem = both};
  auto followed = New(g)->Check(ctx);
  ASSERT_TRUE(followed) << followed.error().What();
  EXPECT_TRUE(*followed);

  // Plain http is refused before any request, for a base and a redirect.
  Options plain = f.Service();
  plain.BackendURL = "http://127.0.0.1:1";
  auto p = New(plain)->Check(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "update: update downloads must use https: http://127.0.0.1:1");
  Fixture h;
  h.fake.Redirect("/agent/releases/latest?arch=amd64&channel=stable&os=linux", "http://127.0.0.1:1/x");
  auto hr = New(h.Service())->Check(ctx);
  ASSERT_FALSE(hr);
  // The message gives the scheme and host of the target but leaves out its path, here /x.
  EXPECT_EQ(hr.error().What(), "update: update downloads must use https: redirect to http://127.0.0.1:1");

  // Four redirects are followed, the fifth is refused.
  Fixture chain;
  const std::string q = "/agent/releases/latest?arch=amd64&channel=stable&os=linux";
  chain.fake.Redirect(q, chain.Base() + "/r1");
  // The first request leads to /r1, and the loop adds r1 to r2 up to r4 to r5. That makes five
  // redirects, so /r5 needs no reply: it is not fetched.
  for (int i = 1; i <= 4; ++i) {
    chain.fake.Redirect("/r" + std::to_string(i), chain.Base() + "/r" + std::to_string(i + 1));
  }
  auto five = New(chain.Service())->Check(ctx);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().What(), "update: stopped after 5 redirects");
  Fixture four;
  four.fake.Redirect(q, four.Base() + "/r1");
  // One hop shorter: the first request plus r1, r2 and r3 make four redirects, and /r4 holds the
  // answer.
  for (int i = 1; i <= 3; ++i) four.fake.Redirect("/r" + std::to_string(i), four.Base() + "/r" + std::to_string(i + 1));
  // Signed with this fixture's own key, because Service() takes the public key from the fixture it
  // is called on. The manifest text itself can be shared.
  four.fake.Reply("/r4", fakes::HttpReply{.body = fakes::ReleaseFake::Answer("1.2.0", m, four.fake.Key().Sign(m))});
  auto ok = New(four.Service())->Check(ctx);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_TRUE(*ok);
}

TEST(UpdateCheck, FallbackAfterTheService) {
  const std::string m = Manifest("1.2.0", {Artifact(kDeb, "deb")});
  {
    // The service fails; the GitHub-style fallback offers.
    Fixture f;
    f.fake.Reply("/agent/releases/latest?arch=amd64&channel=stable&os=linux", fakes::HttpReply{.status = 500});
    f.GitHubRelease(m);
    Options o = f.Service();
    o.GitHubFallback = f.Base() + "/gh/releases/";
    auto r = New(o)->Check(ctx);
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->Source, Source::GitHub);
    // The service's failure is logged and not returned, since the fallback gave a result. The
    // fallback was configured with a trailing slash and is shown without it.
    EXPECT_EQ(Joined(f.logs), "desktop: update check on " + f.Base() + ": update: latest?arch=amd64&channel=stable&os=linux: HTTP 500; reading " +
                                  f.Base() + "/gh/releases\n");
  }
  {
    // Both fail: both errors, the service's first.
    Fixture f;
    // No GitHub-style release is registered, so the fallback's release.json gets a 404 and both
    // sources have failed.
    f.fake.Reply("/agent/releases/latest?arch=amd64&channel=stable&os=linux", fakes::HttpReply{.status = 500});
    Options o = f.Service();
    o.GitHubFallback = f.Base() + "/gh/releases";
    auto r = New(o)->Check(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "update: latest?arch=amd64&channel=stable&os=linux: HTTP 500\nupdate: release.json: HTTP 404");
  }
  {
    // The service has no package: only the fallback's failure is returned.
    Fixture f;
    // A signed release without a desktop package is a valid answer and not a failure. The fallback
    // is still asked, but the service adds nothing to the returned error; its reason goes to the
    // log instead.
    f.Answer(Manifest("1.2.0", {Artifact("orim-agent_linux_amd64", "x", "linux", "server")}));
    Options o = f.Service();
    o.GitHubFallback = f.Base() + "/gh/releases";
    auto r = New(o)->Check(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "update: release.json: HTTP 404");
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_TRUE(f.logs[0].starts_with("desktop: update: no desktop package for this platform in the release (linux/amd64, "
                                      "version 1.2.0); reading "))
        << f.logs[0];
  }
}

TEST(UpdateOptions, ModesAndDefaults) {
  {
    // Nothing is set but the environment, so Opts() shows what New fills in. The system defaults
    // to windows even when the test runs on linux, and windows gets no fallback.
    Options o;
    o.LookupEnv = base::MapEnv({});
    auto u = New(o);
    EXPECT_FALSE(u->GitHubMode());
    EXPECT_EQ(u->Opts().OS, "windows");
    EXPECT_EQ(u->Opts().Arch, "amd64");
    EXPECT_TRUE(u->Fallback().empty());  // none on Windows
    // The addresses are the built-in origins'.
    EXPECT_EQ(u->Opts().BackendURL, buildinfo::Origins().API);
    EXPECT_EQ(u->Opts().BucketURL, buildinfo::Origins().Releases + "/kelmo-public/agent/releases");
    EXPECT_EQ(u->Current(), "dev");
  }
  {
    Options o;
    // On linux an empty fallback means the built-in one, and only the dash means none.
    o.OS = "linux";
    o.LookupEnv = base::MapEnv({});
    EXPECT_EQ(New(o)->Fallback(), buildinfo::Origins().CodeHost + "/orim-ai/orim-agent/releases");
    o.GitHubFallback = "-";
    EXPECT_TRUE(New(o)->Fallback().empty());
  }
  {
    Options o;
    o.LookupEnv = base::MapEnv({{"ORIM_AGENT_UPDATE_REPO", "  "}, {"ORIM_AGENT_UPDATE_URL", " https://h.test/r// "}});
    auto u = New(o);
    EXPECT_TRUE(u->GitHubMode());
    EXPECT_EQ(u->ReleasesURL(), "https://h.test/r");
  }
  {
    Options o;
    o.LookupEnv = base::MapEnv({{"ORIM_AGENT_UPDATE_REPO", " me/app "}});
    auto u = New(o);
    EXPECT_TRUE(u->GitHubMode());
    EXPECT_EQ(u->Opts().Repo, "me/app");
    EXPECT_TRUE(u->ReleasesURL().ends_with("/me/app/releases")) << u->ReleasesURL();
  }
  // The values depend on the machine that built the test, so it only requires that they are filled
  // in.
  EXPECT_FALSE(BuildOS().empty());
  EXPECT_FALSE(BuildArch().empty());
}

// Adds a package body and an offer for it. The offer comes from a real check and is not put
// together by hand, so its digest and addresses are those of the signed manifest. The options are
// kept, because the tests stage with a second updater built from them.
struct StageFixture : Fixture {
  std::string bytes = std::string(200000, 'd');
  Offer offer;
  void Prepare(Options o) {
    f_opts = std::move(o);
    Answer(Manifest("1.2.0", {Artifact(kDeb, bytes)}));
    auto r = New(f_opts)->Check(ctx);
    // A failed assertion in a helper leaves the helper and not the test. The offer then stays
    // empty, and the Stage call that follows fails too.
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().What());
    offer = **r;
  }
  Options f_opts;
};

TEST(UpdateStage, DownloadsVerifiesAndCleans) {
  StageFixture f;
  f.Prepare(f.Service());
  // Two folders that were there before: one with the update- prefix, which staging has to clear
  // away as a leftover, and one without it, which has to survive.
  fs::create_directories(f.dir + "/stage/update-old");
  std::ofstream(f.dir + "/stage/update-old/x.deb") << "old";
  fs::create_directories(f.dir + "/stage/keep");
  f.fake.Reply("/agent/releases/download/1.2.0/" + kDeb, fakes::HttpReply{.body = f.bytes});
  auto u = New(f.f_opts);
  auto s = u->Stage(ctx, f.offer);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(ReadFile(s->Path), f.bytes);
  EXPECT_EQ(s->Path, s->Dir + "/" + kDeb);
  struct stat st;
  // The mask drops the file type bits. The stage folder was created above with the rights the
  // umask left, so 0700 shows that Stage also narrows a folder it did not make.
  ASSERT_EQ(::stat(s->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.dir + "/stage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(f.dir + "/stage/update-old"));
  EXPECT_TRUE(fs::exists(f.dir + "/stage/keep"));
  // The finished package stands alone in its folder, so no partial download is left beside it.
  for (const auto& e : fs::directory_iterator(s->Dir)) EXPECT_EQ(e.path().filename().string(), kDeb);

  // Removes the package staged a moment ago as well as old ones, so a caller must not run it while
  // the staged file is still needed.
  u->CleanStage();
  EXPECT_FALSE(fs::exists(s->Dir));
  EXPECT_TRUE(fs::exists(f.dir + "/stage/keep"));

  auto none = u->Stage(ctx, Offer{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "update: nothing to stage");
}

TEST(UpdateStage, FailuresLeaveNothing) {
  const std::string path = "/agent/releases/download/1.2.0/" + kDeb;
  const std::string mirror = "/bucket/1.2.0/" + kDeb;
  struct Case {
    std::string name;
    fakes::HttpReply primary, mirror;
    // Zero does not mean that nothing may be downloaded: the "wrong bytes" row uses it and gets as
    // far as the checksum.
    int64_t max;
    std::string want;
    // When set, the row compares the kind of error and ignores its text. The two size rows leave
    // both want and kind empty and are matched by name below.
    const ErrorKind* kind;
  } cases[] = {
      {"body one byte over the limit", fakes::HttpReply{.body = std::string(1001, 'd'), .chunked = true},
       fakes::HttpReply{.status = 404}, 1000, "", nullptr},
      {"declared length over the limit", fakes::HttpReply{.body = std::string(1001, 'd')}, fakes::HttpReply{.status = 404},
       1000, "", nullptr},
      {"wrong bytes", fakes::HttpReply{.body = "other"}, fakes::HttpReply{.status = 404}, 0, "", &kErrChecksum},
      {"both fail", fakes::HttpReply{.status = 503}, fakes::HttpReply{.status = 404}, 0,
       "update: could not download " + kDeb + " from any source: update: " + kDeb + ": HTTP 503\nupdate: " + kDeb +
           ": HTTP 404",
       nullptr},
  };
  for (const auto& c : cases) {
    StageFixture f;
    Options o = f.Service();
    o.MaxDownload = c.max;
    f.Prepare(o);
    // The offer expects the digest of f.bytes, which none of these replies carry. The size rows
    // must stop at the limit before the digest could matter.
    f.fake.Reply(path, c.primary);
    f.fake.Reply(mirror, c.mirror);
    auto s = New(f.f_opts)->Stage(ctx, f.offer);
    ASSERT_FALSE(s) << c.name;
    const std::string& what = s.error().What();
    // A chunked reply declares no length, so the limit is noticed while reading, at byte 1001.
    // With a declared length the same body is refused by its announced size, hence the two
    // wordings. Both are searched for inside the text, because the mirror's 404 is part of the
    // error too.
    if (c.name == "body one byte over the limit") {
      EXPECT_NE(what.find("update: " + kDeb + " is larger than 1000 bytes"), std::string::npos) << what;
    } else if (c.name == "declared length over the limit") {
      EXPECT_NE(what.find("update: " + kDeb + " is 1001 bytes, over the 1000 byte limit"), std::string::npos) << what;
    } else if (c.kind) {
      EXPECT_TRUE(Is(s.error(), *c.kind)) << what;
    } else {
      EXPECT_EQ(what, c.want);
    }
    // A failed attempt has to remove its own update folder, whichever step it failed in.
    EXPECT_TRUE(f.StageEntries().empty()) << c.name << ": " << ::testing::PrintToString(f.StageEntries());
  }
  {
    // The primary fails and the mirror serves.
    StageFixture f;
    f.Prepare(f.Service());
    f.fake.Reply(path, fakes::HttpReply{.status = 500});
    f.fake.Reply(mirror, fakes::HttpReply{.body = f.bytes});
    auto s = New(f.f_opts)->Stage(ctx, f.offer);
    ASSERT_TRUE(s) << s.error().What();
    EXPECT_EQ(ReadFile(s->Path), f.bytes);
  }
}

TEST(UpdateInstall, InstallerArguments) {
  // Without a Relaunch callback the arguments are the same as when it returns true; only an
  // explicit false adds /NORELAUNCH.
  Env none;
  EXPECT_EQ(InstallerArgs(none), (std::vector<std::string>{"/S", "/UPDATE"}));
  Env no;
  no.Relaunch = [] { return false; };
  EXPECT_EQ(InstallerArgs(no), (std::vector<std::string>{"/S", "/UPDATE", "/NORELAUNCH"}));
  Env yes;
  yes.Relaunch = [] { return true; };
  EXPECT_EQ(InstallerArgs(yes), (std::vector<std::string>{"/S", "/UPDATE"}));
  // This system installs packages through its package manager, never here.
  EXPECT_FALSE(Install(Staged{}, none));
}

TEST(UpdateEnv, AutoForcedOff) {
  // The value is trimmed, compared without regard to case and matched whole: " OFF " turns updates
  // off, while "nope" does not although it starts with "no".
  struct Case {
    std::optional<std::string> value;
    bool off;
  } cases[] = {{std::nullopt, false}, {"0", true},     {"no", true},  {" OFF ", true}, {"False", true},
               {"on", false},         {"1", false},    {"", false},   {"nope", false}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // An unset variable is left out of the map, so that it stays a different case from one set to
    // the empty string.
    if (c.value) env["ORIM_AGENT_AUTO_UPDATE"] = *c.value;
    EXPECT_EQ(AutoForcedOff(base::MapEnv(env)), c.off) << c.value.value_or("(unset)");
  }
}

TEST(UpdateClean, PreparedBundlesBesideAnApp) {
  char tmpl[] = "/tmp/update-prep-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  fs::create_directories(dir + "/Orim AI.app/Contents/MacOS");
  fs::create_directories(dir + "/.orim-agent-update-1");
  fs::create_directories(dir + "/.orim-agent-update-2");
  fs::create_directories(dir + "/other");
  // The folder to clean is found from the program's path alone: MacOS, Contents and a name ending
  // in .app are peeled off, and the prepared bundles lie beside the app. The program file itself
  // is not created here. The matching row has to come last, because it deletes what the earlier
  // rows expect to find.
  struct Case {
    std::string exe;
    bool cleans;
  } cases[] = {
      {dir + "/Orim AI/Contents/MacOS/orim", false},     // not an .app
      {dir + "/Orim AI.app/Contents/bin/orim", false},   // not MacOS
      {dir + "/Orim AI.app/Other/MacOS/orim", false},    // not Contents
      {"C:\\Program Files\\Orim AI\\orim.exe", false},  // a Windows path
      {dir + "/Orim AI.app/Contents/MacOS/orim", true},
  };
  for (const auto& c : cases) {
    CleanPrepared(c.exe);
    EXPECT_EQ(!fs::exists(dir + "/.orim-agent-update-1"), c.cleans) << c.exe;
  }
  EXPECT_FALSE(fs::exists(dir + "/.orim-agent-update-2"));
  EXPECT_TRUE(fs::exists(dir + "/other"));
  fs::remove_all(dir);
}

TEST(UpdateVersion, ParseAndRunning) {
  // A leading v is accepted and dropped. All three numbers are required, so "1.2" is refused.
  EXPECT_EQ(ParseVersion("v1.2.3").value().String(), "1.2.3");
  auto bad = ParseVersion("1.2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "update: not a version: \"1.2\"");
  // A git description is a proper running version here.
  auto described = ParseRunning("1.2.3-4-gabc");
  ASSERT_TRUE(described) << described.error().What();
  EXPECT_FALSE(ParseRunning("1.2.3-dirty"));
}

// The scheduler on a scripted clock: each wait is recorded and answered.
struct Sched {
  // The callbacks set in the constructor hold this object's address, so a Sched must not be copied
  // or moved once made.
  Scheduler s;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> notified, logs;
  int checks = 0;
  std::vector<Result<std::optional<Offer>>> script;

  // After answers false on wait number max_waits, which is what ends Run: with 5, four waits lead
  // to a check and the fifth stops the loop. Without that limit a test whose script ran out would
  // loop on.
  explicit Sched(size_t max_waits = 10) {
    s.Check = [this](const base::Context&) -> Result<std::optional<Offer>> {
      ++checks;
      // An empty script stands for a check that found nothing new. Otherwise the answers are used
      // up from the front, one a check.
      if (script.empty()) return std::optional<Offer>();
      auto r = script.front();
      script.erase(script.begin());
      return r;
    };
    s.Notify = [this](const Offer& o) { notified.push_back(o.Version.String()); };
    s.Logf = [this](std::string_view l) { logs.emplace_back(l); };
    s.After = [this, max_waits](const base::Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return waits.size() < max_waits;
    };
  }
  static Offer Of(const std::string& v) {
    Offer o;
    o.Version = ParseVersion(v).value();
    return o;
  }
};

TEST(UpdateScheduler, StopsForGoodOnDevAndUnconfigured) {
  for (const ErrorKind* kind : {&kErrDevBuild, &kErrNotConfigured}) {
    Sched t;
    // The kind sits inside a generic error, as a cause, so the scheduler has to look through the
    // chain and not just at the outermost error.
    t.script.push_back(Error(kErrGeneric, "x", Error(*kind, kind->name)));
    t.s.Run(ctx);
    EXPECT_EQ(t.checks, 1);
    // The first wait comes before the first check. No second one was asked for, although the limit
    // of ten was far off, so the loop ended by itself.
    EXPECT_EQ(t.waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(120)});
  }
}

TEST(UpdateScheduler, AnnouncesEachVersionOnce) {
  Sched t(5);
  // The second 1.2.0 is silent because that version was announced already. The error neither
  // announces nor clears it, and 1.3.0 is new again.
  t.script = {std::optional<Offer>(Sched::Of("1.2.0")), std::optional<Offer>(Sched::Of("1.2.0")),
              Error("update: network down"), std::optional<Offer>(Sched::Of("1.3.0"))};
  t.s.Run(ctx);
  EXPECT_EQ(t.notified, (std::vector<std::string>{"1.2.0", "1.3.0"}));
  EXPECT_EQ(t.logs, std::vector<std::string>{"desktop: update check: update: network down (retrying later)"});
  using std::chrono::hours;
  // 120 seconds before the first check, a day after each of the two good ones, an hour after the
  // error, and a day after 1.3.0, where the fifth wait ends the run.
  EXPECT_EQ(t.waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(120), hours(24), hours(24), hours(1),
                                                             hours(24)}));
  EXPECT_EQ(t.s.Notified(), "1.3.0");

  // A seeded version is not announced again; automatic installs that are
  // off fall through to the announcement, other failures retry.
  Sched seeded;
  seeded.s.SetNotified("1.2.0");
  // Reports automatic installs as switched off, again wrapped in a generic error. The version is
  // then treated as if there were no automatic install.
  seeded.s.Auto = [](const base::Context&, const Offer&) -> Result<void> {
    return Error(kErrGeneric, "off", Error(kErrAutoOff, kErrAutoOff.name));
  };
  seeded.script = {std::optional<Offer>(Sched::Of("1.2.0"))};
  // Tick does one check and returns the delay to the next one and whether to go on. The version
  // found equals the seeded one, so nothing is announced.
  EXPECT_EQ(seeded.s.Tick(ctx).first, std::chrono::hours(24));
  EXPECT_TRUE(seeded.notified.empty());
  seeded.script = {std::optional<Offer>(Sched::Of("1.2.1"))};
  seeded.s.Tick(ctx);
  EXPECT_EQ(seeded.notified, std::vector<std::string>{"1.2.1"});

  Sched failing;
  int autos = 0;
  // Another kind of failure from the automatic install is not announced to the user: it is logged
  // and tried again after an hour instead of a day.
  failing.s.Auto = [&](const base::Context&, const Offer&) -> Result<void> {
    ++autos;
    return Error("disk full");
  };
  failing.script = {std::optional<Offer>(Sched::Of("2.0.0"))};
  auto [delay, go] = failing.s.Tick(ctx);
  EXPECT_TRUE(go);
  EXPECT_EQ(delay, std::chrono::hours(1));
  EXPECT_EQ(autos, 1);
  EXPECT_TRUE(failing.notified.empty());
  EXPECT_EQ(failing.logs, std::vector<std::string>{"desktop: automatic update to 2.0.0: disk full (retrying later)"});

  Sched installed;
  // After a successful install there is nothing left to announce, and the normal daily delay
  // applies.
  installed.s.Auto = [](const base::Context&, const Offer&) -> Result<void> { return Ok(); };
  installed.script = {std::optional<Offer>(Sched::Of("2.0.0"))};
  EXPECT_EQ(installed.s.Tick(ctx).first, std::chrono::hours(24));
  EXPECT_TRUE(installed.notified.empty());
}

}  // namespace
}  // namespace orim::update
