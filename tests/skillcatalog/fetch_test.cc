/*
 * Checks how a skill's files are obtained and proved: unpacking a gzipped tar within limits,
 * comparing the result with the pinned list, choosing between an embedded copy and a download, and
 * fetching over HTTPS. The first tests call Unpack(), CheckFiles() and Resolve() on data built in
 * memory. DownloadTest adds a local HTTPS server that answers from routes_ and records request
 * targets in log_, both guarded by mu_. Its tests set up routes, call Fetch() with an entry pinned
 * by Archived(), and may read the log to see which requests went out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/strings.h"
#include "fakes/httpserver/server.h"
#include "support.h"

namespace orim::skillcatalog {
namespace {

using testing::Gzip;
using testing::MakeEntry;
using testing::Tar;
using testing::Targz;
using testing::TarMember;

// Flattens a result to text, with "ok" for success, so that an unexpected success shows up as a
// plain string mismatch.
std::string Err(const Result<Files>& r) { return r ? std::string("ok") : r.error().What(); }

TEST(UnpackTest, NamesTypesAndDirectories) {
  // One leading "./" is dropped from names, and folder members leave no trace in the result: four
  // members go in, two files come out.
  auto ok = Unpack(Targz({{"./", "", TarMember::kDir},
                          {"./kit/", "", TarMember::kDir},
                          {"./SKILL.md", "# s\n"},
                          {"kit/run.py", "print(1)\n"}}));
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(*ok, (Files{{"SKILL.md", "# s\n"}, {"kit/run.py", "print(1)\n"}}));

  auto one = Unpack(Targz({{"a/", "", TarMember::kDir}, {"a/b/", "", TarMember::kDir}, {"SKILL.md", "x"}}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // Both names become SKILL.md once the prefix is gone. The later member replaces the earlier one,
  // as it would when extracting a tar.
  auto repeated = Unpack(Targz({{"SKILL.md", "first"}, {"./SKILL.md", "second"}}));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->at("SKILL.md"), "second");

  // The messages quote the name as it stands in the archive, before "./" is dropped. Links are
  // refused by type, even when their own name is fine and a hard link points at a member of the
  // same archive.
  const std::vector<std::pair<std::vector<TarMember>, std::string>> refused = {
      {{{".//SKILL.md", "x"}}, "archive is not safe: \".//SKILL.md\""},
      {{{"./.env", "x"}}, "archive is not safe: \"./.env\""},
      {{{"SKILL.md", "", TarMember::kSymlink, "/etc/passwd"}}, "archive is not safe: \"SKILL.md\""},
      {{{"a.md", "x"}, {"SKILL.md", "", TarMember::kHardlink, "a.md"}}, "archive is not safe: \"SKILL.md\""},
      {{{"../x", "x"}}, "archive is not safe: \"../x\""},
      {{{"/abs", "x"}}, "archive is not safe: \"/abs\""},
      {{{"a:b", "x"}}, "archive is not safe: \"a:b\""},
  };
  for (const auto& [members, want] : refused) {
    auto r = Unpack(Targz(members));
    EXPECT_EQ(Err(r), want);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kErrUnsafeArchive));
    }
  }
}

TEST(UnpackTest, CountAndSizeCaps) {
  std::vector<TarMember> files;
  // Names run from f000 to f299, so the f300 added below is the 301st file and the one the error
  // must name.
  for (int i = 0; i < 300; ++i) files.push_back({fmt::format("f{:03}", i), "x"});
  auto r300 = Unpack(Targz(files));
  ASSERT_TRUE(r300) << r300.error().What();
  EXPECT_EQ(r300->size(), 300u);
  files.push_back({"f300", "x"});
  EXPECT_EQ(Err(Unpack(Targz(files))), "archive is not safe: \"f300\"");

  const std::string mib(1 << 20, 'm');
  auto big = Unpack(Targz({{"big", mib}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->at("big").size(), size_t{1} << 20);
  // 1048577 bytes, one over the limit for a single file. The error names the file, unlike the one
  // for the total size.
  EXPECT_EQ(Err(Unpack(Targz({{"big", mib + "m"}}))), "archive is not safe: \"big\"");

  std::vector<TarMember> eight;
  for (int i = 0; i < 8; ++i) eight.push_back({fmt::format("m{}", i), mib});
  ASSERT_TRUE(Unpack(Targz(eight)));  // exactly 8 MiB
  // Brings the total to 8 * 1048576 + 1. This member is tiny and within its own limit, so the
  // running total has to be what refuses it.
  eight.push_back({"one", "1"});      // 8,388,609 bytes
  auto over = Unpack(Targz(eight));
  EXPECT_EQ(Err(over), "archive is not safe: too large");
  if (!over) {
    EXPECT_TRUE(Is(over.error(), kErrUnsafeArchive));
  }
}

TEST(UnpackTest, BrokenStreams) {
  // Broken input of any sort must come back as an unsafe archive, whether the gzip header, the tar
  // inside or the end of the stream is at fault.
  EXPECT_EQ(Err(Unpack("plain text, not gzip")), "archive is not safe: gzip: invalid header");
  EXPECT_EQ(Err(Unpack("")), "archive is not safe: EOF");
  // Valid gzip around 4096 bytes that are no tar header, so the failure has to come from the tar
  // reader.
  auto junk = Unpack(Gzip(std::string(4096, '\x7f')));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(Is(junk.error(), kErrUnsafeArchive));
  std::string cut = Targz({{"SKILL.md", std::string(100000, 'q')}});
  // Half of the compressed bytes are gone, so the stream ends early. What was unpacked up to that
  // point must not be returned as a success.
  cut.resize(cut.size() / 2);
  auto truncated = Unpack(cut);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(Is(truncated.error(), kErrUnsafeArchive));
}

TEST(UnpackTest, StreamIsCutAt16MiB) {
  // Folder entries cost nothing in the file caps; 64,000 of them make a
  // tar stream of about 31 MiB.
  std::vector<TarMember> dirs{{"SKILL.md", "x"}};
  // A folder takes one 512-byte tar header and no data, so 64000 of them come to 32,768,000 bytes
  // while adding nothing to the file count or total size.
  for (int i = 0; i < 64000; ++i) dirs.push_back({fmt::format("d{:05}/", i), "", TarMember::kDir});
  const std::string tar = Tar(dirs);
  // Guards the test itself: if the tar were smaller than the stream limit, the cut would not be
  // reached.
  ASSERT_GT(tar.size(), size_t{30} << 20);
  UnpackStats stats;
  auto r = Unpack(Gzip(tar), &stats);
  // The exact count shows that inflating stops at the limit, and that the remaining stream is not
  // decompressed first and rejected later.
  EXPECT_EQ(stats.Inflated, kMaxStream);
  // Both outcomes are accepted, because the result depends on whether the cut falls between two
  // entries or inside one.
  if (r) {
    EXPECT_EQ(r->size(), 1u);  // ended at an entry boundary: what is missing fails CheckFiles
  } else {
    EXPECT_TRUE(Is(r.error(), kErrUnsafeArchive));
  }
}

TEST(CheckFilesTest, ExactSet) {
  Entry e = MakeEntry("s", {{"SKILL.md", "a"}, {"b", "bb"}, {"c", "ccc"}});
  Files good{{"SKILL.md", "a"}, {"b", "bb"}, {"c", "ccc"}};
  EXPECT_TRUE(CheckFiles(good, e));
  struct Case {
    Files files;
    std::string want;
  };
  Files extra = good;
  extra["d"] = "d";
  Files changed = good;
  // Like "cxc" below, this has the same length as the pinned content, so comparing sizes would
  // miss it and the hash has to be checked.
  changed["b"] = "bx";
  Files same_size = good;
  same_size["c"] = "cxc";
  // Still three files, so the count rule passes. The pinned name c is then not found, and the
  // error names it rather than the unexpected x.
  Files renamed{{"SKILL.md", "a"}, {"b", "bb"}, {"x", "ccc"}};
  for (const auto& c : std::vector<Case>{{extra, "a file does not match its pinned sha256: 4 files, expected 3"},
                                         {changed, "a file does not match its pinned sha256: b"},
                                         {same_size, "a file does not match its pinned sha256: c"},
                                         {renamed, "a file does not match its pinned sha256: c"}}) {
    auto r = CheckFiles(c.files, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
    EXPECT_TRUE(Is(r.error(), kErrHashMismatch));
  }
  // One file too many passes Unpack and fails the set rule.
  auto unpacked = Unpack(Targz({{"SKILL.md", "a"}, {"b", "bb"}, {"c", "ccc"}, {"d", "d"}}));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(CheckFiles(*unpacked, e).error().What(), "a file does not match its pinned sha256: 4 files, expected 3");
}

// A fetcher that counts its calls and answers with a fixed result.
struct CountingFetcher : Fetcher {
  // Fetch() is const, so the counter has to be mutable.
  mutable std::atomic<int> calls{0};
  Result<Files> answer;
  explicit CountingFetcher(Result<Files> a) : answer(std::move(a)) {}
  Result<Files> Fetch(const base::Context&, const Entry&) const override {
    ++calls;
    return answer;
  }
};

TEST(ResolveTest, ThreeCases) {
  base::Context ctx;
  Entry e = MakeEntry("both", {{"SKILL.md", "s"}});
  MapFS tree;
  tree.Files()["data/skills/both/SKILL.md"] = "s";
  EmbeddedFetcher local;
  // The fetcher holds a pointer, so the tree has to outlive it.
  local.FS = &tree;
  CountingFetcher remote(Files{{"SKILL.md", "remote"}});

  // Now both sources are available. The embedded files must win, which the differing content "s"
  // and the untouched call counter confirm.
  e.Archive = Archive{"https://h/x.tar.gz", std::string(64, 'a'), 1};
  auto both = Resolve(ctx, &local, &remote, e);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->at("SKILL.md"), "s");
  EXPECT_EQ(remote.calls.load(), 0);

  // This slug has no files in the tree but does have an archive, so Resolve() has to turn to the
  // remote fetcher.
  Entry archived = MakeEntry("remote-only", {{"SKILL.md", "remote"}});
  archived.Archive = e.Archive;
  auto dl = Resolve(ctx, &local, &remote, archived);
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->at("SKILL.md"), "remote");
  EXPECT_EQ(remote.calls.load(), 1);

  // Neither embedded files nor an archive: the remote fetcher must not be asked, and its counter
  // stays at 1. Null fetchers lead to the same error.
  Entry gone = MakeEntry("gone", {{"SKILL.md", "s"}});
  EXPECT_EQ(Err(Resolve(ctx, &local, &remote, gone)), "gone: no verified source");
  EXPECT_EQ(Err(Resolve(ctx, nullptr, nullptr, gone)), "gone: no verified source");
  EXPECT_EQ(remote.calls.load(), 1);

  // Called directly, the embedded fetcher names the missing file, a detail that Resolve() replaces
  // with its own message.
  auto missing = local.Fetch(ctx, gone);
  EXPECT_EQ(Err(missing), "a file does not match its pinned sha256: SKILL.md missing");
}

// ---- downloads through the local HTTPS fake

class DownloadTest : public ::testing::Test {
 protected:
  // One certificate serves the whole suite, while SetUp() starts a new server for each test.
  static void SetUpTestSuite() { cert_ = new fakes::TestCert(fakes::TestCert::Make()); }
  static void TearDownTestSuite() {
    cert_->Remove();
    delete cert_;
  }

  void SetUp() override {
    server_ = std::make_unique<fakes::HttpServer>(
        [this](const fakes::HttpRequest& req) {
          // The handler shares routes_ and log_ with the test body, so both sides take the lock.
          std::lock_guard lock(mu_);
          // Logged before the route lookup, so requests that end in 404 are counted too.
          log_.push_back(req.target);
          auto it = routes_.find(req.target);
          if (it == routes_.end()) return fakes::HttpReply{404, {}, "not found"};
          return it->second;
        },
        cert_);
    outbound::Options o;
    o.TLS = outbound::TLSConfig{cert_->cert, ""};
    // Far above the 8 MiB archive limit, so that in ArchiveSizeCap the fetcher's own limit is
    // reached and not the client's.
    o.MaxResponse = 64 << 20;
    f_.Client = outbound::New(o);
    // The port is part of the entry, since a host listed without one is allowed at 443 alone.
    f_.Hosts = std::vector<std::string>{"127.0.0.1:" + std::to_string(server_->Port())};
  }

  std::string URL(const std::string& path) const { return server_->URL(path); }
  void Route(const std::string& path, fakes::HttpReply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  void Redirect(const std::string& from, const std::string& to) { Route(from, {302, {{"Location", to}}, ""}); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Pins the hash and size of the given bytes, which need not be the bytes a route serves. Tests
  // pass different ones to provoke a mismatch.
  Entry Archived(const std::string& url, const std::string& archive, std::map<std::string, std::string> files) {
    Entry e = MakeEntry("s", files);
    e.Archive = Archive{url, SHA(archive), static_cast<int64_t>(archive.size())};
    return e;
  }

  static inline fakes::TestCert* cert_ = nullptr;
  std::unique_ptr<fakes::HttpServer> server_;
  std::mutex mu_;
  std::map<std::string, fakes::HttpReply> routes_;
  std::vector<std::string> log_;
  HTTPFetcher f_;
  base::Context ctx_;
  const std::string path_ = "/kelmo-public/skills/s/1.0.0/s-1.0.0.tar.gz";
};

TEST_F(DownloadTest, RefusedURLsSendNothing) {
  const std::string good = URL(path_);
  EXPECT_TRUE(f_.checkArchiveURL(good));  // carries a port
  const std::string port = good.substr(0, good.find("/kelmo-public"));
  const std::string hostport = port.substr(std::string("https://").size());
  // Variations on the accepted URL: scheme, user info, query, path segments, prefix, file ending
  // and host name. localhost is refused although it reaches the same machine, because hosts are
  // compared by name.
  const std::vector<std::string> refused = {
      "http://" + hostport + path_,
      "https://user:pw@" + hostport + path_,
      "https://user@" + hostport + path_,
      good + "?x=1",
      port + "/kelmo-public/skills//s/s-1.0.0.tar.gz",
      port + "/kelmo-public/skills/s/../s/s-1.0.0.tar.gz",
      port + "/kelmo-public/skills/s/./s-1.0.0.tar.gz",
      port + "/other/s/s-1.0.0.tar.gz",
      port + "/kelmo-public/skills/s/s-1.0.0.zip",
      "https://localhost:" + std::to_string(server_->Port()) + path_,
      "https://127.0.0.1.evil.example" + path_,
      "not a url",
      "",
  };
  for (const auto& url : refused) {
    Entry e = Archived(url, "x", {{"SKILL.md", "x"}});
    auto r = f_.Fetch(ctx_, e);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(Is(r.error(), kErrHostNotAllowed)) << url << ": " << r.error().What();
    EXPECT_EQ(r.error().What(), "archive host is not allowed") << url;
  }
  // The URL is checked before connecting, so none of the refused ones may have reached the server.
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(Err(f_.Fetch(ctx_, MakeEntry("plain", {{"SKILL.md", "x"}}))), "plain: no archive");

  HTTPFetcher none = f_;
  // An empty list allows no host at all. That differs from Hosts left unset, which falls back to
  // DefaultHosts().
  none.Hosts = std::vector<std::string>{};
  EXPECT_FALSE(none.CheckURL(good));
  HTTPFetcher unset;
  EXPECT_EQ(unset.hosts(), DefaultHosts());
  // A host is allowed at the port its entry names, 443 when it names none.
  EXPECT_FALSE(unset.CheckURL("https://" + DefaultHosts()[0] + ":8443" + std::string(kDefaultPrefix) + "a.tar.gz"));
  EXPECT_TRUE(unset.CheckURL("https://" + DefaultHosts()[0] + ":443" + std::string(kDefaultPrefix) + "a.tar.gz"));
  HTTPFetcher bare = f_;
  bare.Hosts = std::vector<std::string>{"127.0.0.1"};
  // The URL names the fake's own port, which an entry without a port does not cover.
  EXPECT_FALSE(bare.CheckURL(good));
  // The scheme is compared without regard to case.
  EXPECT_TRUE(unset.checkArchiveURL("HTTPS://" + DefaultHosts()[0] + std::string(kDefaultPrefix) + "a/1/a-1.tar.gz"));
}

TEST_F(DownloadTest, DownloadsUnpacksAndProves) {
  std::map<std::string, std::string> files{{"SKILL.md", "# s\n"}, {"kit/run.sh", "#!/bin/sh\necho hi\n"}};
  // The archive uses names with "./" while the pinned list has none; they agree only because
  // Unpack() drops the prefix.
  const std::string archive = Targz({{"./SKILL.md", files["SKILL.md"]}, {"./kit/run.sh", files["kit/run.sh"]}});
  Route(path_, {200, {}, archive});
  auto r = f_.Fetch(ctx_, Archived(URL(path_), archive, files));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Files(files.begin(), files.end()));

  // A changed archive fails on its hash; a changed file on the set rule.
  Entry wrong_hash = Archived(URL(path_), archive + "x", files);
  EXPECT_EQ(Err(f_.Fetch(ctx_, wrong_hash)), "a file does not match its pinned sha256: archive");
  // The archive hash is right this time and "# t" is as long as "# s", so the content hash of the
  // unpacked file has to catch the difference.
  Entry other_files = Archived(URL(path_), archive, {{"SKILL.md", "# t\n"}, {"kit/run.sh", files["kit/run.sh"]}});
  EXPECT_EQ(Err(f_.Fetch(ctx_, other_files)), "a file does not match its pinned sha256: SKILL.md");
}

TEST_F(DownloadTest, Redirects) {
  std::map<std::string, std::string> files{{"SKILL.md", "r"}};
  const std::string archive = Targz({{"SKILL.md", "r"}});
  Route("/elsewhere/final.bin", {200, {}, archive});
  // Three redirects, the last to a path outside the prefix: followed.
  Redirect(path_, "/r1");
  // An absolute target here and relative ones around it: both forms of Location have to be
  // resolved.
  Redirect("/r1", URL("/r2"));
  Redirect("/r2", "/elsewhere/final.bin");
  auto r = f_.Fetch(ctx_, Archived(URL(path_), archive, files));
  ASSERT_TRUE(r) << r.error().What();
  // The first request plus three redirects.
  EXPECT_EQ(Log().size(), 4u);

  // A fourth is refused.
  Redirect("/r2", "/r3");
  // The chain is now path_, /r1, /r2, /r3 and the final file, which makes four redirects.
  Redirect("/r3", "/elsewhere/final.bin");
  auto four = f_.Fetch(ctx_, Archived(URL(path_), archive, files));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().What(), "archive host is not allowed");
  EXPECT_TRUE(Is(four.error(), kErrHostNotAllowed));

  // Another host, or plain http, is refused before it is asked.
  for (const std::string& to : {"https://localhost:" + std::to_string(server_->Port()) + "/elsewhere/final.bin",
                                "http://127.0.0.1:" + std::to_string(server_->Port()) + "/elsewhere/final.bin"}) {
    Redirect(path_, to);
    const size_t before = Log().size();
    auto other = f_.Fetch(ctx_, Archived(URL(path_), archive, files));
    ASSERT_FALSE(other) << to;
    EXPECT_TRUE(Is(other.error(), kErrHostNotAllowed)) << to;
    // The refusal happens inside the download, yet it must keep its own kind and not be reported
    // as a failed transfer.
    EXPECT_FALSE(Is(other.error(), kErrDownloadFailed)) << to;
    // One more entry, for the request that returned the redirect. The target itself must not have
    // been asked.
    EXPECT_EQ(Log().size(), before + 1) << to;
  }
}

TEST_F(DownloadTest, StatusAndTransportFailures) {
  std::map<std::string, std::string> files{{"SKILL.md", "r"}};
  // No route is set yet, so the server answers 404. The pinned hash does not matter, because the
  // status is judged before the body.
  auto r404 = f_.Fetch(ctx_, Archived(URL(path_), "x", files));
  EXPECT_EQ(Err(r404), "the archive could not be downloaded: HTTP 404");
  if (!r404) {
    EXPECT_TRUE(Is(r404.error(), kErrDownloadFailed));
  }
  Route(path_, {500, {}, "oops"});
  EXPECT_EQ(Err(f_.Fetch(ctx_, Archived(URL(path_), "x", files))), "the archive could not be downloaded: HTTP 500");

  fakes::DeadPort dead;
  HTTPFetcher f = f_;
  // The unused port has to be on the list, or the URL check would refuse it before a connection is
  // tried.
  f.Hosts = std::vector<std::string>{"127.0.0.1:" + std::to_string(dead.Port())};
  Entry e = Archived("https://127.0.0.1:" + std::to_string(dead.Port()) + path_, "x", files);
  auto refused = f.Fetch(ctx_, e);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrDownloadFailed));
  // Compares the prefix alone, since the rest of the text comes from the transport error.
  EXPECT_TRUE(base::HasPrefix(refused.error().What(), "the archive could not be downloaded: ")) << Err(refused);

  auto [cancelled, cancel] = ctx_.WithTimeout(std::chrono::seconds(60));
  // Cancelled before the fetch starts. The 60-second timeout is too long to be the cause, and the
  // route set below answers 200, so the failure must come from the cancelled context.
  cancel();
  Route(path_, {200, {}, "x"});
  auto c = f_.Fetch(cancelled, Archived(URL(path_), "x", files));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kErrDownloadFailed)) << c.error().What();
}

TEST_F(DownloadTest, ArchiveSizeCap) {
  // A real archive stretched to exactly 8 MiB through its gzip comment.
  std::map<std::string, std::string> files{{"SKILL.md", "big"}};
  const std::string tar = Tar({{"SKILL.md", "big"}});
  const size_t plain = Gzip(tar).size();
  // A gzip comment ends in a zero byte, so a comment of n bytes adds n + 1 to the file. The extra
  // 1 is subtracted to land exactly on kMaxArchive.
  const std::string exact = Gzip(tar, static_cast<size_t>(kMaxArchive) - plain - 1);
  ASSERT_EQ(exact.size(), static_cast<size_t>(kMaxArchive));
  Route(path_, {200, {}, exact});
  auto ok = f_.Fetch(ctx_, Archived(URL(path_), exact, files));
  ASSERT_TRUE(ok) << ok.error().What();

  // The entry below pins these very bytes, so their hash would match if they were read in full.
  // The error therefore has to come from the size limit.
  const std::string more = exact + "x";
  // A chunked reply announces no length up front, so the limit must also hold while the body is
  // being read.
  for (bool chunked : {false, true}) {
    Route(path_, {200, {}, more, chunked});
    auto r = f_.Fetch(ctx_, Archived(URL(path_), more, files));
    EXPECT_EQ(Err(r), "a file does not match its pinned sha256: archive") << chunked;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kErrHashMismatch));
    }
  }
}

}  // namespace
}  // namespace orim::skillcatalog
