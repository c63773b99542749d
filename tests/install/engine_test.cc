/*
 * Runs the fetcher-backed engine against a local fake release bucket: one test checks and installs
 * a release, the other does a whole sandbox run that must leave the bucket alone. The fixture
 * publishes a signed manifest for a single platform, and its fetchers trust the bucket's CA and
 * the key made for that test. The bucket's request log is the evidence of what was fetched.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "engine/pgp.h"
#include "fakes/bucket/bucket.h"
#include "install/install.h"
#include "install/testutil.h"

namespace orim::install {
namespace {

namespace fs = std::filesystem;

// A release bucket with a signed 2.1.90 for linux-x64 only.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<fakes::Bucket>(t_.path + "/bucket");
    key_ = keys_.Make("release <r@invalid>");
    verifier_ = *engine::NewVerifier(key_.armored, key_.fingerprint);
    // The manifest records the digest and size of exactly these 1006 bytes, so the same string
    // must be uploaded below.
    const std::string exe = std::string(1000, 'e') + "claude";
    const std::string manifest = fmt::format(
        R"({{"version":"2.1.90","commit":"c","buildDate":"d","platforms":{{"linux-x64":{{"binary":"claude","checksum":"{}","size":{}}}}}}})",
        engine::SHA256Hex(exe), exe.size());
    bucket_->Put("2.1.90/manifest.json", manifest);
    // Signed over the very string that was uploaded; any change to the manifest text has to happen
    // before this line.
    bucket_->Put("2.1.90/manifest.json.sig", keys_.Sign(key_, manifest, true));
    bucket_->Put("2.1.90/linux-x64/claude", exe);
    // A channel is a small file naming a version. Check has to drop the line end, as the test
    // expects plain "2.1.90".
    bucket_->Put("stable", "2.1.90\n");
  }
  engine::Fetcher Fetcher(const std::string& arch = "amd64") {
    engine::Fetcher f;
    f.BaseURL = bucket_->URL("");
    outbound::Options o;
    o.TLS = outbound::TLSConfig{bucket_->CAFile(), ""};
    f.Transport = outbound::New(o).Transport();
    f.Verifier = verifier_;
    // The arch is not spelled as in the manifest: amd64 is looked up as linux-x64.
    f.Host = std::make_shared<engine::Host>(engine::Host{"linux", arch, false, false});
    return f;
  }

  testing::TempDir t_;
  std::unique_ptr<fakes::Bucket> bucket_;
  testpgp::Keys keys_;
  testpgp::Key key_;
  std::shared_ptr<engine::Verifier> verifier_;
  base::Context ctx_;
};

TEST_F(EngineTest, CheckResolvesAndRequiresThePlatformsEntry) {
  FetcherEngine ok(Fetcher());
  auto got = ok.Check(ctx_, "stable");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, (std::pair<std::string, std::string>{"2.1.90", "linux-x64"}));
  const auto log = bucket_->Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "/2.1.90/manifest.json"), log.end());

  // The channel still resolves for arm64, but the manifest lists linux-x64 only, so the check
  // fails before any install is tried.
  FetcherEngine arm(Fetcher("arm64"));
  auto refused = arm.Check(ctx_, "stable");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "platform not in the engine manifest: linux-arm64");

  auto placed = ok.Install(ctx_, "2.1.90", t_.path + "/bin/claude");
  ASSERT_TRUE(placed) << placed.error().What();
  EXPECT_FALSE(placed->Unchanged);
  EXPECT_EQ(testing::ModeOf(t_.path + "/bin/claude"), 0755u);
}

TEST_F(EngineTest, ASandboxInstallNeitherChecksNorDownloads) {
  // A real-mode run over a sandbox root with the engine from the bucket.
  std::ostringstream out;
  Options o;
  o.OS = "linux";
  o.Root = t_.path + "/s";
  o.AllowNonRoot = true;
  o.EUID = 1000;
  o.Home = "/root";
  o.SkipBundle = true;
  o.Exe = t_.path + "/bucket/stable";
  o.Out = &out;
  o.Free = [](int) { return true; };
  o.Engine = std::make_shared<FetcherEngine>(Fetcher());
  // Ops writes to the same stream as the run itself, so steps and printed commands share one
  // transcript.
  o.Ops = service::NewOps(service::ModeSandbox, &out);
  ASSERT_TRUE(install::Run(ctx_, o)) << out.str();
  // A sandbox checks no release and downloads nothing.
  EXPECT_NE(out.str().find("agent engine stable\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("    would download, verify (signed manifest, sha256) and place it at " + o.Root +
                           "/usr/local/bin/claude\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(o.Root + "/usr/local/bin/claude"));
  // SetUp only puts files and makes no request, so an empty log means that not even the channel
  // was looked up.
  EXPECT_TRUE(bucket_->Log().empty());
}

}  // namespace
}  // namespace orim::install
