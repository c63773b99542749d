/*
 * Runs Ensure against a local HTTPS bucket and checks the statuses it returns, the folders it
 * leaves, the links to the tools and the log. The fixture builds small archives, derives their
 * checksums and sizes for a manifest, and hands both to Ensure through Opts(). Tests then change
 * the bucket's replies, the manifest or an option to force a failure, a replacement or a
 * cancellation. Because Opts() copies the current manifest pointer, manifest_ has to be replaced
 * before Opts() is called.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "bundle/archives.h"
#include "bundle/bundle.h"
#include "bundle/testutil.h"
#include "fakes/bucket/bucket.h"

namespace orim::bundle {
namespace {

using namespace testutil;

class EnsureTest : public ::testing::Test {
 protected:
  // The order matters: AssetOf() needs the bucket's URL and reads the archive files, so the
  // manifest is made last.
  void SetUp() override {
    bucket_ = std::make_unique<fakes::Bucket>(d_ / "bucket");
    data_ = d_ / "data";
    Archive("rtk.tar.gz", "rtk v1");
    testarchive::TarGz(d_ / "bucket/uv.tar.gz", {{"uv-x/uv", "uv", 'f', 0755}});
    manifest_ = MakeManifest();
  }

  // An rtk archive whose executable holds `content`.
  void Archive(const std::string& name, const std::string& content) {
    // The executable is stored as 0644, so the 0755 that a test finds later must come from the
    // install.
    testarchive::TarGz(d_ / ("bucket/" + name), {{"./", "", 'd', 0755}, {"./rtk", content, 'f', 0644},
                                                {"./lib/x", "lib", 'f', 0644}});
  }

  Asset AssetOf(const std::string& file, std::vector<std::string> exec) {
    // Checksum and size are computed from the very file the bucket serves, so the manifest agrees
    // with it until a test changes one side.
    const std::string body = Read(d_ / ("bucket/" + file));
    return Asset{bucket_->URL("/" + file), engine::SHA256Hex(body), static_cast<int64_t>(body.size()), "tar.gz",
                 std::move(exec)};
  }

  // rtk_asset replaces only the rtk download; the other tools stay the same. Chromium has a
  // release for darwin-arm64 alone, which makes it unsupported on the linux host used here.
  std::shared_ptr<const Manifest> MakeManifest(std::optional<Asset> rtk_asset = std::nullopt) {
    Manifest m;
    Tool rtk{"rtk", "RTK", "1.1.0", "", "", "rtk", {}};
    rtk.Assets["linux-x64"] = rtk_asset ? *rtk_asset : AssetOf("rtk.tar.gz", {"{dir}/rtk"});
    Tool uv{"uv", "uv", "0.13.4", "", "", "uv", {}};
    // The extra argument can't be kept in a symbolic link, so this tool gets a shell script in the
    // bin folder.
    uv.Assets["linux-x64"] = AssetOf("uv.tar.gz", {"{dir}/uv-x/uv", "--flag"});
    Tool chromium{"chromium", "Chromium", "158.0.8127.36", "", "", "chromium", {}};
    chromium.Assets["darwin-arm64"] = Asset{"https://x.invalid/c.dmg", std::string(64, 'a'), 1, "dmg", {"{dir}/C"}};
    m.Tools = {rtk, uv, chromium};
    return std::make_shared<const Manifest>(m);
  }

  // No list means all tools in the manifest, while an empty list means none. The default installs
  // just rtk.
  Options Opts(std::optional<std::vector<std::string>> only = std::vector<std::string>{"rtk"}) {
    Options o;
    o.DataDir = data_;
    o.Manifest = manifest_;
    // Host is fixed, so the platform is linux-x64 on whatever machine the test runs.
    o.Host = std::make_shared<engine::Host>(engine::Host{"linux", "amd64", false, false});
    o.Only = std::move(only);
    outbound::Options oo;
    // The bucket's certificate comes from its own authority, so the client has to be told to
    // accept that one.
    oo.TLS = outbound::TLSConfig{bucket_->CAFile(), ""};
    o.Transport = outbound::New(oo).Transport();
    o.GOOS = "linux";
    // The callback keeps a pointer to the fixture, so the options must not outlive it. log_ is
    // guarded by mu_ here and in Logged().
    o.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    return o;
  }

  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Nothing of an unfinished install is left.
  void ExpectNoLeftovers() {
    // Checks both places where work in progress can remain: downloads in the bundle root and
    // partial folders beside the version folder.
    for (const auto& n : Names(Root(data_))) EXPECT_FALSE(n.starts_with(".download-")) << n;
    for (const auto& n : Names(Root(data_) + "/rtk")) EXPECT_EQ(n, "1.1.0");
  }

  TempDir d_;
  std::unique_ptr<fakes::Bucket> bucket_;
  std::string data_;
  std::shared_ptr<const Manifest> manifest_;
  std::mutex mu_;
  std::vector<std::string> log_;
  base::Context ctx_;
};

TEST_F(EnsureTest, InstallsThenFindsItPresent) {
  auto st = Ensure(ctx_, Opts());
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].State, "installed") << st[0].Detail;
  const std::string dir = data_ + "/bundle/rtk/1.1.0";
  EXPECT_EQ(st[0].Dir, dir);
  EXPECT_EQ(st[0].Exec, std::vector<std::string>{dir + "/rtk"});
  EXPECT_EQ(Read(dir + "/rtk"), "rtk v1");
  EXPECT_EQ(Mode(dir + "/rtk"), 0755u);
  EXPECT_EQ(fs::read_symlink(BinDir(data_) + "/rtk").string(), dir + "/rtk");
  auto rec = readRecord(dir);
  ASSERT_TRUE(rec);
  // The archive holds rtk and lib/x; folders aren't counted.
  EXPECT_EQ(rec->Files, 2);
  EXPECT_EQ(rec->Tree, TreeHash(dir)->Hash);
  EXPECT_EQ(rec->SHA256, manifest_->Tool("rtk")->Asset("linux-x64")->SHA256);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"bundle: downloading rtk 1.1.0 (linux-x64, 0.0 MB)",
                                                "bundle: installed rtk 1.1.0 at " + dir}));
  EXPECT_TRUE(bucket_->LastUserAgent().starts_with("orim-agent/"));
  ExpectNoLeftovers();
  EXPECT_TRUE(Verify(data_, manifest_, "rtk").second);

  // Emptying the request log first lets the later check prove that nothing was downloaded. The
  // link is removed as well, to show that a tool found present is still linked again.
  bucket_->ClearLog();
  fs::remove(BinDir(data_) + "/rtk");
  auto again = Ensure(ctx_, Opts());
  EXPECT_EQ(again[0].State, "present");
  EXPECT_TRUE(bucket_->Log().empty());
  EXPECT_TRUE(fs::is_symlink(BinDir(data_) + "/rtk"));
}

TEST_F(EnsureTest, OnlyAndUnsupported) {
  auto all = Ensure(ctx_, Opts(std::nullopt));
  // Each tool gets a status, in manifest order, including the one that has no release for this
  // host.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].State, "installed");
  EXPECT_EQ(all[1].State, "installed") << all[1].Detail;
  EXPECT_EQ(Read(BinDir(data_) + "/uv"),
            shShim({data_ + "/bundle/uv/0.13.4/uv-x/uv", "--flag"}));
  EXPECT_EQ(all[2].State, "unsupported");
  EXPECT_EQ(all[2].Detail, "chromium 158.0.8127.36 has no release for linux-x64");
  EXPECT_EQ(all[2].Platform, "linux-x64");
  EXPECT_TRUE(all[2].Dir.empty());

  auto one = Ensure(ctx_, Opts(std::vector<std::string>{"chromium"}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ID, "chromium");
  EXPECT_TRUE(Ensure(ctx_, Opts(std::vector<std::string>{})).empty());

  auto o = Opts(std::nullopt);
  // When the host has no platform name at all, the tools share the same error and Platform stays
  // empty.
  o.Host = std::make_shared<engine::Host>(engine::Host{"freebsd", "amd64", false, false});
  for (const auto& s : Ensure(ctx_, o)) {
    EXPECT_EQ(s.State, "unsupported");
    EXPECT_EQ(s.Detail, "unsupported operating system \"freebsd\" for the engine");
    EXPECT_EQ(s.Platform, "");
  }
}

TEST_F(EnsureTest, Offline) {
  auto o = Opts();
  o.Offline = true;
  auto missing = Ensure(ctx_, o);
  EXPECT_EQ(missing[0].State, "missing");
  EXPECT_EQ(missing[0].Detail, "not installed; downloads are off (safe mode)");
  EXPECT_TRUE(bucket_->Log().empty());
  ASSERT_EQ(Ensure(ctx_, Opts())[0].State, "installed");
  fs::remove(BinDir(data_) + "/rtk");
  // Offline only forbids downloads: an installed tool is still found and its missing link
  // restored.
  EXPECT_EQ(Ensure(ctx_, o)[0].State, "present");
  EXPECT_TRUE(fs::is_symlink(BinDir(data_) + "/rtk"));
}

TEST_F(EnsureTest, LinkingFailureKeepsTheFolder) {
  ASSERT_EQ(Ensure(ctx_, Opts())[0].State, "installed");
  fs::remove_all(BinDir(data_));
  // A plain file where the folder belongs makes the linking fail while the installed tool stays
  // intact.
  Write(BinDir(data_), "a file where the shim folder goes");
  auto st = Ensure(ctx_, Opts());
  EXPECT_EQ(st[0].State, "failed");
  EXPECT_TRUE(st[0].Detail.starts_with("linking rtk: ")) << st[0].Detail;
  EXPECT_EQ(st[0].Dir, data_ + "/bundle/rtk/1.1.0");
  // The status still carries the folder and the command, so a caller can run the tool without its
  // link.
  EXPECT_FALSE(st[0].Exec.empty());
}

TEST_F(EnsureTest, DownloadFailures) {
  // A copy, because manifest_ is replaced in each round of the loop below.
  const Asset good = *manifest_->Tool("rtk")->Asset("linux-x64");
  const std::string body = Read(d_ / "bucket/rtk.tar.gz");
  const int64_t size = good.Size;
  // setup prepares the bucket and returns the asset to put in the manifest. "long" is sent
  // chunked, without a declared length, so the excess shows only while reading, hence "got" in its
  // message; "declared one over" is refused from the length the server announces.
  struct Case {
    const char* name;
    std::function<Asset()> setup;
    std::string want;  // prefix of the detail, or the whole detail when `exact`
    bool exact = true;
  } cases[] = {
      {"404", [&] { bucket_->Set("/rtk.tar.gz", {.status = 404}); return good; },
       "download " + good.URL + ": HTTP 404"},
      {"short", [&] { bucket_->Set("/rtk.tar.gz", {.body = body.substr(1)}); return good; },
       fmt::format("download {}: got {} bytes, manifest says {}", good.URL, size - 1, size)},
      {"long", [&] { bucket_->Set("/rtk.tar.gz", {.body = body + "x", .chunked = true}); return good; },
       fmt::format("download {}: got {} bytes, manifest says {}", good.URL, size + 1, size)},
      {"declared one over", [&] { bucket_->Set("/rtk.tar.gz", {.body = body + "x"}); return good; },
       fmt::format("download {}: {} bytes, manifest says {}", good.URL, size + 1, size)},
      {"checksum",
       [&] {
         Asset a = good;
         a.SHA256 = std::string(64, 'b');
         return a;
       },
       fmt::format("bundle checksum mismatch: {} is {}, manifest says {}", good.URL, good.SHA256, std::string(64, 'b'))},
      {"http", [&] {
         Asset a = good;
         a.URL = "http://127.0.0.1:1/rtk.tar.gz";
         return a;
       },
       "bundle downloads must use https: http://127.0.0.1:1/rtk.tar.gz"},
      {"redirect to http",
       [&] {
         bucket_->Set("/rtk.tar.gz", {.status = 302, .location = "http://127.0.0.1:1/rtk.tar.gz"});
         return good;
       },
       "bundle downloads must use https: redirect to http://127.0.0.1:1", false},
      {"five redirects",
       [&] {
         bucket_->Set("/rtk.tar.gz", {.status = 302, .location = "/r1"});
         // The chain runs from the archive to r1 and on to r5, five redirects in all. r5 does hold
         // the right file, so only the limit can make this case fail.
         for (int i = 1; i < 5; ++i) {
           bucket_->Set("/r" + std::to_string(i), {.status = 302, .location = "/r" + std::to_string(i + 1)});
         }
         bucket_->Put("r5", body);
         return good;
       },
       "bundle download: stopped after 5 redirects", false},
      {"not in the archive",
       [&] {
         Asset a = good;
         a.Exec = {"{dir}/rtk.exe"};
         return a;
       },
       "bundle archive refused: rtk.exe is not in the archive"},
  };
  for (const auto& c : cases) {
    // Replies set by the previous case would otherwise still be served. setup runs after this, so
    // its own replies stay.
    bucket_->Clear();
    bucket_->ClearLog();
    manifest_ = MakeManifest(c.setup());
    auto st = Ensure(ctx_, Opts());
    EXPECT_EQ(st[0].State, "failed") << c.name;
    if (c.exact) {
      EXPECT_EQ(st[0].Detail, c.want) << c.name;
    } else {
      EXPECT_NE(st[0].Detail.find(c.want), std::string::npos) << c.name << ": " << st[0].Detail;
      // The inexact cases still have to name the manifest's URL, not the one redirected to.
      EXPECT_TRUE(st[0].Detail.starts_with("download " + good.URL + ": ")) << c.name << ": " << st[0].Detail;
    }
    if (std::string(c.name) == "http") {
      // A plain http address must be refused before any request is sent.
      EXPECT_TRUE(bucket_->Log().empty());
    }
    ExpectNoLeftovers();
    EXPECT_FALSE(fs::exists(data_ + "/bundle/rtk/1.1.0")) << c.name;
  }
  // Four redirects are followed.
  bucket_->Clear();
  bucket_->Set("/rtk.tar.gz", {.status = 302, .location = "/r2"});
  // The hops are r2, r3, r4 and r5, so with the first reply there are four. r5 is the file put
  // there by the "five redirects" case, which this part relies on.
  for (int i = 2; i < 5; ++i) bucket_->Set("/r" + std::to_string(i), {.status = 307, .location = "/r" + std::to_string(i + 1)});
  manifest_ = MakeManifest(good);
  EXPECT_EQ(Ensure(ctx_, Opts())[0].State, "installed");
}

TEST_F(EnsureTest, ChangedChecksumReplacesTheFolderAndPrunes) {
  ASSERT_EQ(Ensure(ctx_, Opts())[0].State, "installed");
  const std::string id_dir = data_ + "/bundle/rtk";
  // Plants what earlier runs can leave: an older version, a partial folder and an unfinished
  // download. All three must be gone after the next install.
  fs::create_directories(id_dir + "/1.0.0/old");
  fs::create_directories(id_dir + "/.1.1.0.partial-left");
  Write(Root(data_) + "/.download-left", "x");
  Archive("rtk2.tar.gz", "rtk v2");
  // The version stays 1.1.0 and only the checksum differs, so the version folder's existence alone
  // must not count as present.
  manifest_ = MakeManifest(AssetOf("rtk2.tar.gz", {"{dir}/rtk"}));
  log_.clear();
  auto st = Ensure(ctx_, Opts());
  EXPECT_EQ(st[0].State, "installed") << st[0].Detail;
  EXPECT_EQ(Read(id_dir + "/1.1.0/rtk"), "rtk v2");
  EXPECT_EQ(Names(id_dir), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(Names(Root(data_)), (std::vector<std::string>{".lock", "bin", "rtk"}));
  EXPECT_EQ(Logged().size(), 2u);
}

TEST_F(EnsureTest, MoveIntoPlaceFailureRestoresTheOldInstall) {
  ASSERT_EQ(Ensure(ctx_, Opts())[0].State, "installed");
  Archive("rtk2.tar.gz", "rtk v2");
  manifest_ = MakeManifest(AssetOf("rtk2.tar.gz", {"{dir}/rtk"}));
  auto o = Opts();
  // Fails only the move out of a partial folder, with errno set as the real call would. Other
  // renames work, so the old folder can be moved aside and put back.
  o.Rename = [](const std::string& from, const std::string& to) {
    if (from.find(".partial-") != std::string::npos) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from.c_str(), to.c_str());
  };
  auto st = Ensure(ctx_, o);
  EXPECT_EQ(st[0].State, "failed");
  EXPECT_NE(st[0].Detail.find("invalid cross-device link"), std::string::npos) << st[0].Detail;
  EXPECT_EQ(Read(data_ + "/bundle/rtk/1.1.0/rtk"), "rtk v1");
  EXPECT_EQ(Names(data_ + "/bundle/rtk"), std::vector<std::string>{"1.1.0"});
  // The old install is still the one recorded: the old manifest finds it present.
  manifest_ = MakeManifest();
  // This needs the old install's record as well as its files, since the checksum is what decides
  // whether it is present.
  EXPECT_EQ(Ensure(ctx_, Opts())[0].State, "present");
}

TEST_F(EnsureTest, CancelDuringTheDownload) {
  // The reply stops after 10 bytes and stays open, so the cancellation is certain to arrive in the
  // middle of the download.
  bucket_->Set("/rtk.tar.gz", {.stall_after = 10});
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread watcher([&, cancel = cancel] {
    bucket_->WaitStalled();
    // While Ensure runs, the bundle root is locked against other processes.
    int fd = ::open((Root(data_) + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // flock treats separately opened descriptors as rivals even within one process, so this
    // attempt fails just as another process's would.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    cancel();
  });
  auto st = Ensure(ctx, Opts(std::nullopt));
  // The bucket is released only after Ensure has returned, so it is the cancellation, not the end
  // of the stall, that stops the download.
  watcher.join();
  bucket_->Release();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].State, "failed");
  EXPECT_EQ(st[0].Detail, "stopped: context canceled");
  EXPECT_EQ(st[1].State, "failed");
  // The second tool reports the same cancellation instead of starting its own download.
  EXPECT_EQ(st[1].Detail, "stopped: context canceled");
  ExpectNoLeftovers();
  EXPECT_FALSE(fs::exists(data_ + "/bundle/rtk/1.1.0"));
  // The lock is free again.
  int fd = ::open((Root(data_) + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
  // A non-blocking attempt succeeds only if Ensure gave the lock up on its failure path too.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace orim::bundle
