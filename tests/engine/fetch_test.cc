/*
 * Checks how an engine release is chosen, verified and put on disk. The first tests cover version
 * parsing, platform names and manifest entries without a network; the rest run a Fetcher against a
 * local TLS bucket whose manifests are signed with a key made for the test. An install goes from
 * channel or version to signed manifest, then to the platform's entry, the download and the
 * destination path. Tests replace single bucket answers to make one step fail, then look at the
 * error and at what is left in the destination folder.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/pgp.h"
#include "fakes/bucket/bucket.h"

namespace orim::engine {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Directory iteration has no fixed order, so the names are sorted before they are compared. A
// missing folder throws.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Numbers are parsed, not copied: "02.1.3" comes back as "2.1.3", and a 20-digit part that
// overflows 64 bits is refused. A suffix can't be empty or hold a slash, backslash or space; the
// version later forms a folder in the download path.
TEST(Version, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* form;
  } cases[] = {
      {"2.1.90", true, "2.1.90"},         {"02.1.3", true, "2.1.3"},
      {"2.1.89-beta.1", true, "2.1.89-beta.1"}, {"1.2", false, ""},
      {"1.2.3-", false, ""},              {"1.2.3-a/b", false, ""},
      {"1.2.3-a\\b", false, ""},          {"1.2.3-a b", false, ""},
      {" 1.2.3", false, ""},              {"99999999999999999999.1.1", false, ""},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v->String(), c.form);
    } else {
      EXPECT_TRUE(Is(v.error(), kErrNotVersion));
      EXPECT_EQ(v.error().What(), "not an engine version: " + base::Quote(c.text));
    }
  }
  // Less looks at the three numbers only, so neither a release candidate nor its release is less
  // than the other. That is why "2.1.89-beta.1" passes the minimum version in ResolveChannels.
  auto a = *ParseVersion("2.1.89-rc1"), b = *ParseVersion("2.1.89");
  EXPECT_FALSE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_TRUE(ParseVersion("2.1.88")->Less(kMinSigned));
}

// The translated flag matters only for darwin on amd64, where it selects the arm64 build, and musl
// matters only on linux. The architecture is checked before the system: plan9 on 386 is reported
// as a bad architecture.
TEST(Host, PlatformTable) {
  struct Case {
    const char *os, *arch;
    bool translated, musl;
    const char* want;
  } cases[] = {
      {"windows", "amd64", true, true, "win32-x64"},
      {"windows", "arm64", false, false, "win32-arm64"},
      {"darwin", "amd64", false, true, "darwin-x64"},
      {"darwin", "amd64", true, false, "darwin-arm64"},
      {"darwin", "arm64", false, false, "darwin-arm64"},
      {"linux", "amd64", true, false, "linux-x64"},
      {"linux", "amd64", false, true, "linux-x64-musl"},
      {"linux", "arm64", false, false, "linux-arm64"},
      {"linux", "arm64", false, true, "linux-arm64-musl"},
      {"freebsd", "amd64", false, false, "unsupported operating system \"freebsd\" for the engine"},
      {"linux", "386", false, false, "unsupported architecture \"386\" for the engine"},
      {"plan9", "386", false, false, "unsupported architecture \"386\" for the engine"},
  };
  for (const auto& c : cases) {
    Host h{c.os, c.arch, c.translated, c.musl};
    auto p = h.Platform();
    // One column holds either the platform or the error text, so a row can't pass with the wrong
    // kind of result.
    EXPECT_EQ(p ? *p : p.error().What(), c.want) << c.os << "/" << c.arch;
  }
  // The machine running the tests must itself be a supported host.
  EXPECT_TRUE(DetectHost().Platform());
  EXPECT_EQ(BinaryName("win32-arm64"), "claude.exe");
  EXPECT_EQ(BinaryName("linux-arm64"), "claude");
}

// Entry validates only the platform asked for, so one manifest can hold good and bad entries side
// by side.
TEST(Manifest, EntryChecks) {
  const std::string sum(64, 'a');
  Manifest m;
  m.Platforms["linux-x64"] = {"claude", sum, 10};
  // An empty binary name is allowed and filled in with the platform's own, here "claude.exe"; a
  // name that is given must match it. Size zero is allowed too.
  m.Platforms["win32-x64"] = {"", sum, 0};
  m.Platforms["linux-arm64"] = {"claude.exe", sum, 1};
  // The checksum must be in lower case, though upper-case hex would spell the same value.
  m.Platforms["darwin-x64"] = {"claude", std::string(64, 'A'), 1};
  m.Platforms["darwin-arm64"] = {"claude", sum, -1};
  // The largest size accepted is 1073741824 bytes, which is 2^30; one more is refused.
  m.Platforms["linux-x64-musl"] = {"claude", sum, 1073741825};
  m.Platforms["linux-arm64-musl"] = {"claude", sum, 1073741824};
  struct Case {
    const char *platform, *want;
  } cases[] = {
      {"linux-x64", ""},
      {"win32-x64", ""},
      {"linux-arm64-musl", ""},
      {"win32-arm64", "platform not in the engine manifest: win32-arm64"},
      {"linux-arm64", "engine manifest: unexpected binary \"claude.exe\" for linux-arm64"},
      {"darwin-x64", "engine manifest: bad checksum for darwin-x64"},
      {"darwin-arm64", "engine manifest: bad size -1 for darwin-arm64"},
      {"linux-x64-musl", "engine manifest: bad size 1073741825 for linux-x64-musl"},
  };
  for (const auto& c : cases) {
    auto e = m.Entry(c.platform);
    EXPECT_EQ(e ? "" : e.error().What(), c.want) << c.platform;
  }
  EXPECT_EQ(m.Entry("win32-x64")->Binary, "claude.exe");
  EXPECT_TRUE(Is(m.Entry("win32-arm64").error(), kErrNoPlatform));
}

// A release bucket with a signed 2.1.90 for linux-x64.
class FetchTest : public ::testing::Test {
 protected:
  // The key has to exist before Release, which signs with it. The executable is 300006 bytes, long
  // enough for CancelDuringTheDownload to stall after 100000. "latest" names 2.1.91, which is not
  // released here, so it can be resolved but not installed unless a test adds it. The bin folder
  // is not created: Install has to do that.
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("orim-engine-" + RandomSuffix());
    fs::create_directories(tmp_);
    bucket_ = std::make_unique<fakes::Bucket>((tmp_ / "bucket").string());
    key_ = keys_.Make("release <r@invalid>");
    verifier_ = *NewVerifier(key_.armored, key_.fingerprint);
    exe_ = std::string(300000, 'e') + "claude";
    Release("2.1.90", exe_);
    bucket_->Put("stable", "2.1.90\n");
    bucket_->Put("latest", "2.1.91\n");
    dest_ = (tmp_ / "bin" / "claude").string();
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // The checksum is taken from exe, so the manifest matches the file unless a test replaces one of
  // them. A different manifest_version puts a correctly signed manifest in another version's
  // folder. A negative size means the real length, while zero is written as it is.
  void Release(const std::string& version, const std::string& exe, std::string manifest_version = "",
               int64_t size = -1) {
    if (manifest_version.empty()) manifest_version = version;
    const std::string manifest = fmt::format(
        R"({{"version":"{}","commit":"c","buildDate":"d","platforms":{{"linux-x64":{{"binary":"claude","checksum":"{}","size":{}}}}}}})",
        manifest_version, SHA256Hex(exe), size < 0 ? exe.size() : size);
    bucket_->Put(version + "/manifest.json", manifest);
    bucket_->Put(version + "/manifest.json.sig", keys_.Sign(key_, manifest, true));
    bucket_->Put(version + "/linux-x64/claude", exe);
  }

  Fetcher MakeFetcher() {
    Fetcher f;
    f.BaseURL = bucket_->URL("/claude-code-releases/");
    // The bucket serves its folder at the root: the base path is a prefix folder.
    f.BaseURL = bucket_->URL("");
    outbound::Options o;
    // The bucket's certificate comes from its own authority, which the transport must be told to
    // trust.
    o.TLS = outbound::TLSConfig{bucket_->CAFile(), ""};
    f.Transport = outbound::New(o).Transport();
    f.Verifier = verifier_;
    // A fixed host makes the tests ask for linux-x64 on whatever machine they run.
    f.Host = std::make_shared<Host>(Host{"linux", "amd64", false, false});
    return f;
  }

  fs::path tmp_;
  std::unique_ptr<fakes::Bucket> bucket_;
  testpgp::Keys keys_;
  testpgp::Key key_;
  std::shared_ptr<Verifier> verifier_;
  std::string exe_;
  std::string dest_;
  base::Context ctx_;
};

// An empty or blank channel means stable, and a channel name costs one request. A version given
// directly, even with spaces around it, is settled without any, and so is the refusal of 2.1.88;
// the log column proves it.
TEST_F(FetchTest, ResolveChannels) {
  auto f = MakeFetcher();
  struct Case {
    const char* channel;
    const char* want;
    std::vector<std::string> log;
  } cases[] = {
      {"", "2.1.90", {"/stable"}},
      {"  ", "2.1.90", {"/stable"}},
      {"latest", "2.1.91", {"/latest"}},
      {" 2.1.92 ", "2.1.92", {}},
      {"2.1.89", "2.1.89", {}},
      {"2.1.89-beta.1", "2.1.89-beta.1", {}},
      {"2.1.88", "engine version is older than 2.1.89 (no manifest signature): 2.1.88", {}},
  };
  for (const auto& c : cases) {
    // The log must hold only this row's requests.
    bucket_->ClearLog();
    auto v = f.Resolve(ctx_, c.channel);
    EXPECT_EQ(v ? v->String() : v.error().What(), c.want) << c.channel;
    EXPECT_EQ(bucket_->Log(), c.log) << c.channel;
  }
  EXPECT_TRUE(Is(f.Resolve(ctx_, "2.1.88").error(), kErrTooOld));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bucket_->LastUserAgent().rfind("orim-agent/", 0), 0u);

  bucket_->Put("stable", "hello\n");
  auto word = f.Resolve(ctx_, "stable");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().What(), "engine channel stable returned unexpected content: not an engine version: \"hello\"");
  EXPECT_TRUE(Is(word.error(), kErrNotVersion));

  // Trimmed, these 257 spaces would be no version at all. The error is about size instead, so the
  // limit applies before the content is parsed.
  bucket_->Put("stable", std::string(257, ' '));
  auto big = f.Resolve(ctx_, "stable");
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), outbound::kErrTooLarge)) << big.error().What();
  EXPECT_TRUE(big.error().What().starts_with("engine download stable: ")) << big.error().What();
}

// The second install finds a file with the right checksum and keeps it.
TEST_F(FetchTest, InstallThenUnchanged) {
  auto f = MakeFetcher();
  auto r = f.Install(ctx_, "stable", dest_);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Version, "2.1.90");
  EXPECT_EQ(r->Platform, "linux-x64");
  EXPECT_EQ(r->Path, dest_);
  EXPECT_EQ(r->SHA256, SHA256Hex(exe_));
  EXPECT_EQ(r->Size, static_cast<int64_t>(exe_.size()));
  EXPECT_FALSE(r->Unchanged);
  EXPECT_EQ(ReadFile(dest_), exe_);
  struct stat st{};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A lone "claude" shows that no temporary file stays beside it.
  EXPECT_EQ(Names((tmp_ / "bin").string()), std::vector<std::string>{"claude"});

  ::chmod(dest_.c_str(), 0600);
  bucket_->ClearLog();
  auto again = f.Install(ctx_, "2.1.90", dest_);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_TRUE(again->Unchanged);
  EXPECT_EQ(again->Size, static_cast<int64_t>(exe_.size()));
  // The manifest and its signature are fetched again, but not the executable. The version is given
  // directly, so no channel is read either.
  EXPECT_EQ(bucket_->Log(), (std::vector<std::string>{"/2.1.90/manifest.json", "/2.1.90/manifest.json.sig"}));
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  // The mode was set to 0600 above, so an unchanged file still gets its permissions restored.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Each row spoils one answer. The checksum row keeps the right length so that only the hash can
// fail. The chunked rows declare no length, so a wrong size shows only while bytes arrive: the
// short one ends at 300005 of 300006, the long one is cut off past 300006. The row with a declared
// length is refused with both numbers in the message.
TEST_F(FetchTest, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  auto f = MakeFetcher();
  fs::create_directories(tmp_ / "bin");
  const std::string old = "old engine";
  std::ofstream(dest_) << old;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"checksum",
       [&] { bucket_->Set("/2.1.90/linux-x64/claude", {.body = std::string(exe_.size(), 'x')}); },
       "engine checksum mismatch: 2.1.90/linux-x64/claude is " + SHA256Hex(std::string(exe_.size(), 'x')) +
           ", manifest says " + SHA256Hex(exe_)},
      {"short", [&] { bucket_->Set("/2.1.90/linux-x64/claude", {.body = exe_.substr(1), .chunked = true}); },
       fmt::format("engine download 2.1.90/linux-x64/claude: got {} bytes, manifest says {}", exe_.size() - 1,
                   exe_.size())},
      {"long", [&] { bucket_->Set("/2.1.90/linux-x64/claude", {.body = exe_ + "x", .chunked = true}); },
       fmt::format("engine download 2.1.90/linux-x64/claude: larger than {} bytes", exe_.size())},
      {"declared one over", [&] { bucket_->Set("/2.1.90/linux-x64/claude", {.body = exe_ + "x"}); },
       fmt::format("engine download 2.1.90/linux-x64/claude: {} bytes, manifest says {}", exe_.size() + 1,
                   exe_.size())},
      {"status", [&] { bucket_->Set("/2.1.90/linux-x64/claude", {.status = 500}); },
       "engine download 2.1.90/linux-x64/claude: HTTP 500"},
      {"missing manifest", [&] { bucket_->Set("/2.1.90/manifest.json", {.status = 404}); },
       "engine download 2.1.90/manifest.json: HTTP 404"},
  };
  for (const auto& c : cases) {
    // Clear drops the answer set by the previous row but keeps the released files, which the next
    // install needs.
    bucket_->Clear();
    c.setup();
    auto r = f.Install(ctx_, "2.1.90", dest_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What(), c.want) << c.name;
    // The old engine must survive every failure, so a download can't be written straight over it.
    EXPECT_EQ(ReadFile(dest_), old) << c.name;
    EXPECT_EQ(Names((tmp_ / "bin").string()), std::vector<std::string>{"claude"}) << c.name;
  }
  bucket_->Clear();
  bucket_->Set("/2.1.90/linux-x64/claude", {.body = std::string(exe_.size(), 'x')});
  // The loop compares texts; this checks that callers can also recognise the error by its kind.
  EXPECT_TRUE(Is(f.Install(ctx_, "2.1.90", dest_).error(), kErrChecksum));
}

// The cancel has to land in the middle of the body, so the thread waits until the bucket has
// stalled before it cancels.
TEST_F(FetchTest, CancelDuringTheDownload) {
  auto f = MakeFetcher();
  fs::create_directories(tmp_ / "bin");
  std::ofstream(dest_) << "old";
  bucket_->Set("/2.1.90/linux-x64/claude", {.stall_after = 100000});
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread canceller([&, cancel = cancel] {
    bucket_->WaitStalled();
    cancel();
  });
  auto r = f.Install(ctx, "2.1.90", dest_);
  // The join comes before any ASSERT: a fatal one returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  // The bucket is released only after Install has returned, so the cancel ended the download and
  // not the arrival of the remaining bytes.
  bucket_->Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().What();
  EXPECT_EQ(ReadFile(dest_), "old");
  EXPECT_EQ(Names((tmp_ / "bin").string()), std::vector<std::string>{"claude"});
}

TEST_F(FetchTest, RedirectsAndSchemes) {
  auto f = MakeFetcher();
  const std::string exe_path = "/2.1.90/linux-x64/claude";
  // A chain of n redirects ending at the executable.
  auto chain = [&](int n) {
    bucket_->Clear();
    // With n = 4 the path is claude, hop1, hop2, hop3, then real/claude. The first redirect sits
    // on the executable's own path and the last points at the real file.
    for (int i = 0; i < n; ++i) {
      const std::string to = i + 1 == n ? "/real/claude" : "/hop" + std::to_string(i + 1);
      bucket_->Set(i == 0 ? exe_path : "/hop" + std::to_string(i), {.status = 302, .location = to});
    }
    bucket_->Put("real/claude", exe_);
  };
  // Four redirects are followed; the fifth is refused, even though it would lead to the right
  // file.
  chain(4);
  auto four = f.Install(ctx_, "2.1.90", dest_);
  ASSERT_TRUE(four) << four.error().What();
  // With the file still there, the next install would find a matching checksum and never request
  // the executable.
  fs::remove(dest_);

  chain(5);
  auto five = f.Install(ctx_, "2.1.90", dest_);
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().What().ends_with("engine download: stopped after 5 redirects")) << five.error().What();
  EXPECT_TRUE(five.error().What().starts_with("engine download 2.1.90/linux-x64/claude: ")) << five.error().What();
  EXPECT_FALSE(fs::exists(dest_));

  bucket_->Clear();
  // A redirect from https to plain http is refused, and the message names only scheme, host and
  // port of the target, not its path.
  bucket_->Set(exe_path, {.status = 301, .location = "http://127.0.0.1:1/claude"});
  auto plain = f.Install(ctx_, "2.1.90", dest_);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), kErrHTTPS));
  EXPECT_TRUE(plain.error().What().ends_with("engine downloads must use https: redirect to http://127.0.0.1:1"))
      << plain.error().What();
  EXPECT_FALSE(fs::exists(dest_));

  bucket_->ClearLog();
  // The base address is held to the same rule as redirects.
  f.BaseURL = "http://127.0.0.1:1/releases";
  auto base = f.Install(ctx_, "2.1.90", dest_);
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().What(), "engine downloads must use https: http://127.0.0.1:1/releases");
  EXPECT_TRUE(bucket_->Log().empty());
}

TEST_F(FetchTest, ManifestChecks) {
  auto f = MakeFetcher();
  // The signature is good but belongs to a manifest for 2.1.90. Without the version comparison, an
  // older signed release could be served under a newer number.
  Release("2.1.91", exe_, "2.1.90");
  auto other = f.Manifest(ctx_, *ParseVersion("2.1.91"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(), "engine manifest is for version \"2.1.90\", want 2.1.91");

  // A manifest changed after signing.
  bucket_->Put("2.1.90/manifest.json", ReadFile(bucket_->Root() + "/2.1.90/manifest.json") + " ");
  // The added space leaves the JSON value the same, so this fails only because the signature
  // covers the exact bytes.
  auto tampered = f.Manifest(ctx_, *ParseVersion("2.1.90"));
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(Is(tampered.error(), kErrSignature));
  EXPECT_TRUE(tampered.error().What().starts_with("engine 2.1.90: engine manifest signature does not verify"));

  Fetcher none = MakeFetcher();
  // A missing verifier is an error, not a way to skip the signature check.
  none.Verifier = nullptr;
  EXPECT_EQ(none.Manifest(ctx_, *ParseVersion("2.1.90")).error().What(), "engine: no signing key configured");

  bucket_->ClearLog();
  // The minimum version is enforced here as well as in Resolve, before any request goes out.
  EXPECT_TRUE(Is(f.Manifest(ctx_, *ParseVersion("2.1.88")).error(), kErrTooOld));
  EXPECT_TRUE(bucket_->Log().empty());

  // Trailing data after the manifest's first value is ignored; a manifest
  // that is not JSON is refused after its signature is checked.
  const std::string trailing = R"({"version":"2.1.90","platforms":{}} trailing)";
  // ParseManifest is called directly with a fresh signature for each text, so the bucket's files
  // play no part.
  auto t = ParseManifest(*verifier_, *ParseVersion("2.1.90"), trailing, keys_.Sign(key_, trailing, false));
  EXPECT_TRUE(t) << t.error().What();
  const std::string junk = "[1,";
  auto j = ParseManifest(*verifier_, *ParseVersion("2.1.90"), junk, keys_.Sign(key_, junk, false));
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().What().starts_with("engine 2.1.90 manifest: ")) << j.error().What();
}

// A manifest size of zero means the length is unknown. The result then reports the bytes actually
// received, 300006, not the zero from the manifest.
TEST_F(FetchTest, SizeZeroHasNoLengthCheck) {
  auto f = MakeFetcher();
  Release("2.1.93", exe_, "", 0);
  auto r = f.Install(ctx_, "2.1.93", dest_);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Size, static_cast<int64_t>(exe_.size()));
}

}  // namespace
}  // namespace orim::engine
