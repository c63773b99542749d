/*
 * Checks how an updater finds, verifies and stages a release, against a fake release service. A
 * test publishes a release or a raw answer on the fake, builds an updater from Env's options and
 * calls Check, which yields an error, no offer, or an offer to pass on to Stage. Results are
 * compared with LastStatus, the updater's log lines and the fake's request log. Error texts are
 * mostly matched word for word, so rewording one means changing these tables too.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "buildinfo/origins.h"
#include "fakes/release/release.h"
#include "selfupdate/fixture.h"
#include "selfupdate/selfupdate.h"

namespace orim::selfupdate {
namespace {

// Local conditions are tested before the network is touched. A release that would be an update is
// published first, so a missing request can't be put down to having nothing to offer.
TEST(SelfupdateCheck, RefusedBeforeAnyRequest) {
  Env env;
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  struct Case {
    std::string name;
    // Applied to fresh options for each case, so one case's change can't leak into the next.
    std::function<void(Options&)> change;
    std::string err;
    bool configured;
  } cases[] = {
      {"no key", [](Options& o) { o.PublicKey = "not a key"; }, "update: updates aren't configured in this build",
       false},
      {"windows", [](Options& o) { o.OS = "windows"; },
       "update: automatic updates are not supported on this platform", true},
      {"dev", [](Options& o) { o.Current = "dev"; }, "release: this is a development build (dev)", true},
      {"empty", [](Options& o) { o.Current = ""; }, "release: this is a development build (dev)", true},
      {"describe", [](Options& o) { o.Current = "0.0.44-3-gabcdef01"; },
       "release: this is a development build (0.0.44-3-gabcdef01)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = env.Opts();
    c.change(o);
    auto u = New(o);
    auto r = u->Check(base::Context());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.err);
    // The refusal is also kept in the status, with the same text. Configured tells a build that
    // can't verify releases from one that can but has another reason to refuse, such as its
    // platform or its version.
    Status s = u->LastStatus();
    EXPECT_EQ(s.Configured, c.configured);
    EXPECT_EQ(s.Error, c.err);
    EXPECT_TRUE(s.Latest.empty());
  }
  EXPECT_TRUE(Is(New([&] { auto o = env.Opts(); o.PublicKey = ""; return o; }())->Check(base::Context()).error(),
                 kErrNotConfigured));
  // The fake's log covers the whole test, so this one line holds for all the updaters built above.
  EXPECT_TRUE(env.fake.Log().empty());
}

// Current is 0.0.44 here. The same version, the lower 0.0.43 and the pre-release 0.0.50-rc.1,
// although its numbers are higher, all count as a successful check without an offer.
TEST(SelfupdateCheck, NoOfferForEqualOlderOrPreRelease) {
  Env env;
  for (std::string v : {"0.0.44", "0.0.43", "0.0.50-rc.1"}) {
    SCOPED_TRACE(v);
    env.fake.SetRelease(v, {{kLinux, Program(v)}});
    auto u = New(env.Opts());
    auto r = u->Check(base::Context());
    ASSERT_TRUE(r.has_value()) << r.error().What();
    // Two layers: the outer value says the check worked, the inner one whether there is an offer.
    // Testing the outer one alone would take "nothing new" for an update.
    EXPECT_FALSE(r->has_value());
    Status s = u->LastStatus();
    // Latest records what the service announced even when it is not offered; Newer is what says
    // whether it is an update.
    EXPECT_EQ(s.Latest, v);
    EXPECT_FALSE(s.Newer);
    EXPECT_TRUE(s.Error.empty());
    EXPECT_EQ(s.Current, "0.0.44");
    EXPECT_NE(s.Checked, Clock::time_point{});
  }
  const auto log = env.fake.Log();
  ASSERT_FALSE(log.empty());
  // The full request line is pinned, including the order of the parameters. Env's BackendURL ends
  // in a slash, so this also shows that joining it with the path doesn't double the slash.
  EXPECT_EQ(log[0], "/agent/releases/latest?arch=amd64&channel=stable&os=linux");
}

TEST(SelfupdateCheck, OfferAndMissingServerBinary) {
  Env env;
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  auto u = New(env.Opts());
  auto r = u->Check(base::Context());
  // The message is chosen by r because error() only makes sense when the check failed; a success
  // without an offer has no error to print.
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "no offer" : r.error().What());
  EXPECT_EQ((*r)->Version.String(), "0.0.45");
  EXPECT_EQ((*r)->Current.String(), "0.0.44");
  ASSERT_EQ((*r)->URLs.size(), 1u);
  EXPECT_EQ((*r)->URLs[0], env.fake.BaseURL() + "/agent/releases/download/0.0.45/kelmo-agent_linux_amd64");
  EXPECT_TRUE(u->LastStatus().Newer);

  // Same version, but now with a darwin/arm64 artifact alone. The updater is kept on purpose: its
  // status still says Newer from the first check, and the failing one has to take that back.
  env.fake.SetRelease("0.0.45", {{"orim-agent_darwin_arm64", Program("0.0.45")}});
  r = u->Check(base::Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrNoServerBinary));
  EXPECT_EQ(r.error().What(),
            "update: no server binary for this platform in the release (linux/amd64, version 0.0.45)");
  // The version is known although the check failed, because the manifest itself was good and just
  // lacked this platform.
  EXPECT_EQ(u->LastStatus().Latest, "0.0.45");
  EXPECT_FALSE(u->LastStatus().Newer);
}

// Answers that are too large, malformed or wrongly signed must fail without leaving anything they
// claimed in the status.
TEST(SelfupdateCheck, AnswerRefusedUnverified) {
  Env env;
  // SetRelease returns the manifest text, so the cases can alter it while keeping a signature made
  // for the unaltered text.
  const std::string manifest = env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  const std::string sig = env.fake.Key().Sign(manifest);
  std::string flipped = manifest;
  // Offset 5 is the last digit of "0.0.45", which turns it into "0.0.46". The length and the JSON
  // stay valid, so the signature is the one thing that gives the change away.
  flipped[flipped.find("0.0.45") + 5] = '6';
  // The manifest case appends 1 MiB of spaces, so the manifest is over its limit by its own
  // length. In base64 that is about 1.4 million characters, still under the 2 MiB limit on the
  // whole answer, so the manifest's own limit is what is tested. Its signature doesn't match
  // either, yet the error is "bad manifest": the size is judged before the signature.
  struct Case {
    std::string name, answer, err;
  } cases[] = {
      {"flipped byte", fakes::ReleaseFake::Answer("0.0.46", flipped, sig),
       "update: release manifest: release: signature does not verify"},
      {"answer over 2 MiB", std::string(2 * 1024 * 1024 + 1, ' '), ""},
      {"manifest over 1 MiB", fakes::ReleaseFake::Answer("0.0.45", manifest + std::string(1024 * 1024, ' '), sig),
       "update: backend answer: bad manifest"},
      {"empty signature", fakes::ReleaseFake::Answer("0.0.45", manifest, ""), "update: backend answer: bad signature"},
      {"not base64", R"({"manifest":"@@@@","manifest_sig":"AAAA"})", "update: backend answer: bad manifest"},
      {"not json", "<html>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.fake.SetAnswer(c.answer);
    // Env is shared by the cases, so the log is emptied to let the count of one line below hold
    // for each of them.
    env.logs.clear();
    auto u = New(env.Opts());
    auto r = u->Check(base::Context());
    ASSERT_FALSE(r.has_value());
    // Cases without a full text end in wording from the transport or the JSON parser; the blocks
    // below match the start of the message instead.
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().What(), c.err);
    }
    if (c.name == "flipped byte") {
      EXPECT_TRUE(Is(r.error(), release::kErrBadSignature));
    }
    if (c.name == "answer over 2 MiB") {
      EXPECT_TRUE(r.error().What().starts_with("update: latest?")) << r.error().What();
    }
    if (c.name == "not json") {
      EXPECT_TRUE(r.error().What().starts_with("update: backend answer: ")) << r.error().What();
    }
    ASSERT_EQ(env.logs.size(), 1u);
    EXPECT_EQ(env.logs[0], "update: backend: " + r.error().What());
    // A refused answer names no version in the status. The flipped case claims 0.0.46, which must
    // not show up as Latest.
    EXPECT_TRUE(u->LastStatus().Latest.empty());
  }
}

// Redirects are followed under the same rules as the first request: https, a listed host and a
// limited number of hops.
TEST(SelfupdateCheck, RedirectPolicy) {
  Env env;
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  const std::string latest = "/agent/releases/latest?arch=amd64&channel=stable&os=linux";
  const std::string base = env.fake.BaseURL();
  struct Case {
    std::string name;
    // Pairs of path and target, played in order. The case with four goes latest, /r1, /r2, /r3,
    // /ok and succeeds; with one hop more, the fifth redirect is refused instead of followed.
    std::vector<std::pair<std::string, std::string>> hops;
    std::string want;  // empty: success
  } cases[] = {
      {"to http", {{latest, "http://" + env.fake.Host() + "/x"}}, "update: update downloads must use https"},
      {"to another host", {{latest, "https://example.invalid/x"}},
       "redirect refused: update: host is not on the update allow-list: example.invalid"},
      {"four redirects", {{latest, "/r1"}, {"/r1", "/r2"}, {"/r2", "/r3"}, {"/r3", "/ok"}}, ""},
      {"fifth redirect", {{latest, "/r1"}, {"/r1", "/r2"}, {"/r2", "/r3"}, {"/r3", "/r4"}, {"/r4", "/ok"}},
       "update: stopped after 5 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake, because redirects set for one case would still be there in the
    // next. The allow-list in e.Opts() names this fake's host, which relative targets such as /r1
    // stay on.
    Env e;
    e.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
    for (auto [from, to] : c.hops) e.fake.Redirect(from, to);
    // The end of the chain must be a valid answer, signed with the key of this same fake. The
    // digest of "x" is enough, since Check reads the manifest and doesn't download the artifact.
    e.fake.Reply("/ok", fakes::HttpReply{.body = [&] {
                   std::string m = R"({"version":"0.0.45","artifacts":[{"name":"orim-agent_linux_amd64","sha256":")" +
                                   fakes::SHA256Hex("x") + R"(","os":"linux","arch":"amd64","kind":"server"}]})";
                   return fakes::ReleaseFake::Answer("0.0.45", m, e.fake.Key().Sign(m));
                 }()});
    auto u = New(e.Opts());
    auto r = u->Check(base::Context());
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().What();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Searched for, not compared, because the message comes wrapped in the failed request's own
    // text.
    EXPECT_NE(r.error().What().find(c.want), std::string::npos) << r.error().What();
  }
}

// Without a BackendURL in the options, New fills in the API origin of the build.
TEST(SelfupdateCheck, TheReleaseServiceIsTheBuiltInAPIOrigin) {
  EXPECT_EQ(New(Options{})->Opts().BackendURL, buildinfo::Origins().API);
}

TEST(SelfupdateCheck, HostAllowList) {
  Env env;
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  // The host without a port stands for port 443; another port must be listed.
  Options o = env.Opts();
  o.AllowHosts = {"127.0.0.1"};
  // The fake listens on a port other than 443, so the bare address doesn't cover it.
  auto r = New(o)->Check(base::Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "update: host is not on the update allow-list: " + env.fake.Host());
  EXPECT_TRUE(Is(r.error(), kErrHostNotAllowed));
  o.BackendURL = "https://127.0.0.1:443";
  r = New(o)->Check(base::Context());
  ASSERT_FALSE(r.has_value());
  // The request still fails, as the fake isn't on port 443, but for another reason: the host has
  // passed the list.
  EXPECT_FALSE(Is(r.error(), kErrHostNotAllowed)) << r.error().What();
  o.AllowHosts = {"LOCALHOST:" + std::to_string(std::stoi(env.fake.Host().substr(10)))};
  o.BackendURL = "https://localhost:" + env.fake.Host().substr(10);
  r = New(o)->Check(base::Context());
  EXPECT_TRUE(r.has_value()) << r.error().What();
  // One request in total: the two attempts before this success did not reach the fake.
  EXPECT_TRUE(env.fake.Log().size() == 1u);
  // A URL that names a user is refused on a listed host, before it is asked.
  o.BackendURL = "https://user@localhost:" + env.fake.Host().substr(10);
  r = New(o)->Check(base::Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrHostNotAllowed)) << r.error().What();
  EXPECT_TRUE(env.fake.Log().size() == 1u);
}

// The good path, from offer to a file ready to be swapped in.
TEST(SelfupdateStage, StagesVerifiedBinary) {
  Env env;
  // Must exist before staging, so that the count of one further down proves it was removed and not
  // just never there.
  std::ofstream(env.dir + "/bin/.orim-agent-update-old") << "leftover";
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  auto u = New(env.Opts());
  auto offer = u->Check(base::Context());
  ASSERT_TRUE(offer && *offer);
  auto staged = u->Stage(base::Context(), **offer);
  ASSERT_TRUE(staged.has_value()) << staged.error().What();
  // The file is placed beside the executable, which is also the one folder that Leftovers() looks
  // in.
  EXPECT_EQ(fs::path(staged->Path).parent_path(), fs::path(env.dir + "/bin"));
  EXPECT_TRUE(fs::path(staged->Path).filename().string().starts_with(kTempPrefix));
  struct stat st;
  ASSERT_EQ(stat(staged->Path.c_str(), &st), 0);
  // The mask drops the file type bits. The execute bits matter because the new program has to be
  // run.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(env.Leftovers().size(), 1u);  // the old leftover was swept
  // The status learns of a staged update through SetStaged, which the caller has to call with what
  // Stage returned.
  u->SetStaged(*staged);
  EXPECT_EQ(u->LastStatus().Staged, "0.0.45");
  staged->Remove();
  EXPECT_TRUE(env.Leftovers().empty());
}

// Whatever goes wrong while staging, no temporary file may stay in bin. The table also fixes which
// failures move on to the next URL.
TEST(SelfupdateStage, FailuresLeaveNothing) {
  const std::string dl = "/agent/releases/download/0.0.45/kelmo-agent_linux_amd64";
  struct Case {
    std::string name;
    std::string served;  // the bytes behind the download address
    // Sets up a special reply for the cases that leave served blank; the others pass nullptr and
    // give the bytes in served.
    std::function<void(fakes::ReleaseFake&, Options&)> setup;
    std::string want;
    ErrorKind const* kind;
  } cases[] = {
      {"bad sha", "tampered", nullptr, "update: download checksum mismatch: release: orim-agent_linux_amd64: sha256 mismatch",
       nullptr},
      {"declared too long", "",
       [&](fakes::ReleaseFake& f, Options&) {
         f.Reply(dl, fakes::HttpReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nabc"});
       },
       "update: orim-agent_linux_amd64 is 5000 bytes, over the 1000 byte limit", nullptr},
      {"read too long", "",
       [&](fakes::ReleaseFake& f, Options&) { f.Reply(dl, fakes::HttpReply{.stream_bytes = 5000}); },
       "update: orim-agent_linux_amd64 is larger than 1000 bytes", nullptr},
      {"reports another version", Program("0.0.46"), nullptr,
       "update: the downloaded binary does not run: it reports \"orim-agent 0.0.46 (linux/amd64)\", not 0.0.45",
       &kErrBinaryDoesNotRun},
      {"does not run", "#!/bin/sh\nexit 3\n", nullptr, "update: the downloaded binary does not run: ",
       &kErrBinaryDoesNotRun},
      {"http status", "", [&](fakes::ReleaseFake& f, Options&) { f.Reply(dl, fakes::HttpReply{.status = 403}); },
       "update: could not download orim-agent_linux_amd64: update: kelmo-agent_linux_amd64: HTTP 403", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const std::string good = Program("0.0.45");
    env.fake.SetRelease("0.0.45", {{kLinux, good}});
    Options o = env.Opts();
    // Far above the length of the test programs, and below the 5000 bytes of the two size cases.
    // One of those is refused on its Content-Length, the other, which declares none, once reading
    // passes 1000.
    o.MaxDownload = 1000;
    if (c.setup) c.setup(env.fake, o);
    auto u = New(o);
    auto offer = u->Check(base::Context());
    ASSERT_TRUE(offer && *offer);
    // A copy, since the digest and the URL list are changed below.
    Offer of = **offer;
    if (!c.served.empty()) {
      // The signed digest stays that of the good program; the server hands out other bytes.
      env.fake.Reply(dl, fakes::HttpReply{.body = c.served});
      // For a program that runs wrongly, the digest is made to fit the served bytes. Otherwise the
      // checksum would fail first and the program would not be started.
      if (c.name != "bad sha") of.Artifact.SHA256 = fakes::SHA256Hex(c.served);
    }
    of.URLs.push_back(env.fake.BaseURL() + "/second");
    auto staged = u->Stage(base::Context(), of);
    ASSERT_FALSE(staged.has_value());
    EXPECT_NE(staged.error().What().find(c.want), std::string::npos) << staged.error().What();
    if (c.kind) {
      EXPECT_TRUE(Is(staged.error(), *c.kind));
    }
    EXPECT_TRUE(env.Leftovers().empty());
    const auto log = env.fake.Log();
    const bool second_tried = std::find(log.begin(), log.end(), "/second") != log.end();
    // A failed download is tried again from the next URL. A program that fails to run is not: its
    // digest matched, so another address could only deliver the same bytes.
    EXPECT_EQ(second_tried, c.kind != &kErrBinaryDoesNotRun);
  }
}

// A version that was rolled back is written to skip-version, and automatic checks then pass it
// over.
TEST(SelfupdateCheck, SkipFile) {
  Env env;
  env.fake.SetRelease("1.5.0", {{kLinux, Program("1.5.0")}});
  ASSERT_TRUE(WriteSkip(env.dir + "/state", "1.5.0").has_value());
  struct stat st;
  ASSERT_EQ(stat((env.dir + "/state/skip-version").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadSkip(env.dir + "/state"), "1.5.0");
  // A missing folder reads as "nothing skipped", not as an error.
  EXPECT_EQ(ReadSkip(env.dir + "/missing"), "");

  auto u = New(env.Opts("1.4.0"));
  auto automatic = u->Check(base::Context());
  ASSERT_TRUE(automatic.has_value());
  EXPECT_FALSE(automatic->has_value());
  // Same split as for an old release: the version is reported as Latest but isn't Newer, so
  // nothing acts on it.
  EXPECT_FALSE(u->LastStatus().Newer);
  EXPECT_EQ(u->LastStatus().Latest, "1.5.0");
  ASSERT_FALSE(env.logs.empty());
  EXPECT_EQ(env.logs.back(),
            "update: 1.5.0 was rolled back earlier; not trying it again until a newer release (or `orim-agent update`)");

  // With true, the check offers the skipped version all the same; this is the way for a user to
  // ask for it.
  auto manual = u->CheckWith(base::Context(), true);
  ASSERT_TRUE(manual.has_value() && manual->has_value());
  EXPECT_TRUE(u->LastStatus().Newer);

  // The skip holds for the one version named in the file, so 1.5.1 is offered to the automatic
  // check.
  env.fake.SetRelease("1.5.1", {{kLinux, Program("1.5.1")}});
  auto newer = u->Check(base::Context());
  ASSERT_TRUE(newer.has_value() && newer->has_value());
  EXPECT_EQ((*newer)->Version.String(), "1.5.1");
}

}  // namespace
}  // namespace orim::selfupdate

namespace orim::selfupdate {
namespace {

TEST(SelfupdateKey, BuiltInKeyIsP256) {
  // The exact length catches a lost character or line break in the embedded text; the lines below
  // show that it parses and that default options use it.
  EXPECT_EQ(kBuiltInKey.size(), 178u);
  EXPECT_TRUE(release::ParsePublicKey(kBuiltInKey).has_value());
  EXPECT_TRUE(New(Options{})->Configured());
}

}  // namespace
}  // namespace orim::selfupdate
