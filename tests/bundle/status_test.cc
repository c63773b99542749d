/*
 * Covers how an unpacked tool is fingerprinted, recorded and checked later. TreeHash reduces a
 * folder to a hash and a file count, and the record keeps both beside the files. Installed holds
 * that record against the manifest, while Verify also hashes the folder again and compares the
 * result with the record. OneTool and FakeInstall supply the two sides, and the hash and platform
 * given to them must agree for an install to count.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "bundle/testutil.h"

namespace orim::bundle {
namespace {

using namespace testutil;

TEST(TreeHash, OrderAndKinds) {
  TempDir d;
  // These names separate two sort orders. As plain strings a-b comes before a/b, since '-' is
  // below '/'; the hash expects a/b first, which is the order by path component.
  Write(d / "t/a/b", "x");
  Write(d / "t/a-b", "x");
  auto h = TreeHash(d / "t");
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_EQ(h->Hash.substr(0, 16), "22f46ba59fc197bf");
  EXPECT_EQ(h->Files, 2);
  const std::string sx = engine::SHA256Hex("x");
  // An entry is the path, a NUL, a kind character, a NUL, the content hash and a newline. The
  // explicit length 6 is needed because a string built from the bare literal would stop at the
  // first NUL.
  EXPECT_EQ(h->Hash, engine::SHA256Hex(std::string("a/b\0-\0", 6) + sx + "\n" + std::string("a-b\0-\0", 6) + sx + "\n"));

  // Empty folders add nothing; the record is left out at the top only.
  fs::create_directories(d / "t/empty/deeper");
  Write(d / "t/.kelmo-bundle.json", "{}");
  EXPECT_EQ(TreeHash(d / "t")->Hash, h->Hash);
  Write(d / "t/a/.kelmo-bundle.json", "{}");
  // The nested record counts as an ordinary file: a/b, a-b and a/.kelmo-bundle.json make 3.
  EXPECT_EQ(TreeHash(d / "t")->Files, 3);

  fs::create_directories(d / "e/x/y");
  auto empty = TreeHash(d / "e");
  EXPECT_EQ(empty->Hash, engine::SHA256Hex(""));
  EXPECT_EQ(empty->Files, 0);

  ASSERT_EQ(::symlink("target text", (d / "l/link").c_str()), -1);  // folder missing
  fs::create_directories(d / "l");
  ASSERT_EQ(::symlink("target text", (d / "l/link").c_str()), 0);
  // A link is hashed by its target text and not followed; this target does not even exist.
  EXPECT_EQ(TreeHash(d / "l")->Hash,
            engine::SHA256Hex(std::string("link\0l\0", 7) + engine::SHA256Hex("target text") + "\n"));

  // An entry that is neither file, folder nor link fails the whole hash instead of being skipped,
  // and the error gives its path relative to the root.
  ASSERT_EQ(::mkfifo((d / "l/pipe").c_str(), 0600), 0);
  auto pipe = TreeHash(d / "l");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().What(), "pipe is not a regular file");
}

TEST(Record, WrittenFormExact) {
  Record r{"rtk", "1.1.0", "linux-x64", std::string(64, 'a'), std::string(64, 'b'), 3};
  EXPECT_EQ(RecordBytes(r), "{\n  \"id\": \"rtk\",\n  \"version\": \"1.1.0\",\n  \"platform\": \"linux-x64\",\n  \"sha256\": \"" +
                                std::string(64, 'a') + "\",\n  \"tree\": \"" + std::string(64, 'b') +
                                "\",\n  \"files\": 3\n}");
  TempDir d;
  ASSERT_TRUE(writeSynced(d / ".kelmo-bundle.json", RecordBytes(r), 0644));
  EXPECT_EQ(Mode(d / ".kelmo-bundle.json"), 0644u);
  auto back = readRecord(d.path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Tree, r.Tree);
  EXPECT_EQ(back->Files, 3);
  Write(d / ".kelmo-bundle.json", "not json");
  EXPECT_FALSE(readRecord(d.path));
}

// A manifest of one tool "rtk" with assets for linux-x64 and darwin-arm64.
std::shared_ptr<const Manifest> OneTool(const std::string& sha = std::string(64, 'a')) {
  Manifest m;
  Tool t;
  t.ID = "rtk";
  t.Version = "1.1.0";
  t.Command = "rtk";
  // The program sits under bin/ here but at the top for darwin-arm64, so an install for one
  // platform lacks the file the other expects.
  t.Assets["linux-x64"] = Asset{"https://x.invalid/a", sha, 10, "tar.gz", {"{dir}/bin/rtk"}};
  t.Assets["darwin-arm64"] = Asset{"https://x.invalid/b", std::string(64, 'c'), 10, "tar.gz", {"{dir}/rtk"}};
  m.Tools.push_back(t);
  return std::make_shared<const Manifest>(m);
}

// An install of rtk as the installer leaves it.
void FakeInstall(const std::string& data, const std::string& platform, const std::string& sha,
                 const std::string& extra = "") {
  const std::string dir = data + "/bundle/rtk/1.1.0";
  Write(dir + "/bin/rtk", "#!/bin/sh\n");
  Write(dir + "/lib/x", "lib");
  auto tree = *TreeHash(dir);
  std::string rec = RecordBytes({"rtk", "1.1.0", platform, sha, tree.Hash, tree.Files});
  // Position 1 is just after the opening brace, so extra must be a complete member that ends in a
  // comma.
  if (!extra.empty()) rec.insert(1, extra);
  Write(dir + "/.kelmo-bundle.json", rec);
}

TEST(Installed, Details) {
  TempDir d;
  auto m = OneTool();
  EXPECT_EQ(Installed(d.path, m, "nope").first.Detail, "unknown tool");
  auto [none, ok0] = Installed(d.path, m, "rtk");
  EXPECT_FALSE(ok0);
  EXPECT_EQ(none.State, "missing");
  EXPECT_EQ(none.Detail, "not installed");

  // An unknown key in the record does not spoil it.
  FakeInstall(d.path, "linux-x64", std::string(64, 'a'), "\n  \"extra\": 1,");
  auto [s, ok] = Installed(d.path, m, "rtk");
  ASSERT_TRUE(ok) << s.Detail;
  EXPECT_EQ(s.State, "present");
  EXPECT_EQ(s.Platform, "linux-x64");
  EXPECT_EQ(s.Dir, d / "bundle/rtk/1.1.0");
  EXPECT_EQ(s.Exec, std::vector<std::string>{d / "bundle/rtk/1.1.0/bin/rtk"});
  EXPECT_EQ(*s.ToJSON().MarshalJSON(),
            R"({"id":"rtk","version":"1.1.0","platform":"linux-x64","state":"present","dir":")" + s.Dir +
                R"(","exec":[")" + s.Exec[0] + R"("]})");

  // A record of another platform counts when it matches that platform's asset.
  FakeInstall(d.path, "darwin-arm64", std::string(64, 'c'));
  // FakeInstall writes only bin/rtk, so the darwin program is added here. It arrives after the
  // tree was hashed and the install still counts, so Installed does not compare the tree.
  Write(d / "bundle/rtk/1.1.0/rtk", "mac");
  auto [mac, mac_ok] = Installed(d.path, m, "rtk");
  EXPECT_TRUE(mac_ok) << mac.Detail;
  EXPECT_EQ(mac.Platform, "darwin-arm64");

  // This is the pinned hash in upper case, so the comparison is by exact text.
  FakeInstall(d.path, "linux-x64", std::string(64, 'A'));
  EXPECT_EQ(Installed(d.path, m, "rtk").first.Detail, "install record does not match the pinned release");

  // A matching record is put back first; otherwise the mismatch would be reported before the
  // missing program.
  FakeInstall(d.path, "linux-x64", std::string(64, 'a'));
  fs::remove(d / "bundle/rtk/1.1.0/bin/rtk");
  EXPECT_EQ(Installed(d.path, m, "rtk").first.Detail, d / "bundle/rtk/1.1.0/bin/rtk" + " is missing");
}

TEST(Verify, ChangedFilesAndLinks) {
  TempDir d;
  auto m = OneTool();
  FakeInstall(d.path, "linux-x64", std::string(64, 'a'));
  const std::string dir = d / "bundle/rtk/1.1.0";
  auto [v, err] = Verify(d.path, m, "rtk");
  // Despite its name, err is true on success and holds an error otherwise.
  ASSERT_TRUE(err) << err.error().What();
  EXPECT_EQ(v.Files, 2);
  EXPECT_EQ(v.SHA256, std::string(64, 'a'));
  EXPECT_FALSE(v.Linked);
  // The .cmd launcher alone is enough to count as linked.
  Write(d / "bundle/bin/rtk.cmd", "@x");
  EXPECT_TRUE(Verify(d.path, m, "rtk").first.Linked);

  // Neither permissions nor empty folders count.
  ::chmod((dir + "/lib/x").c_str(), 0600);
  fs::create_directories(dir + "/new/empty");
  EXPECT_TRUE(Verify(d.path, m, "rtk").second);

  const std::string recorded = readRecord(dir)->Tree;
  struct Change {
    const char* name;
    std::function<void()> apply, undo;
  } changes[] = {
      {"byte", [&] { Write(dir + "/lib/x", "liB"); }, [&] { Write(dir + "/lib/x", "lib"); }},
      {"rename", [&] { fs::rename(dir + "/lib/x", dir + "/lib/y"); }, [&] { fs::rename(dir + "/lib/y", dir + "/lib/x"); }},
      {"link", [&] { ASSERT_EQ(::symlink("a", (dir + "/l").c_str()), 0); }, [&] { fs::remove(dir + "/l"); }},
  };
  // Each change is undone before the next, so each is measured against the same recorded tree. The
  // byte and rename cases still have 2 files and differ only by hash; the link makes it 3.
  for (const auto& c : changes) {
    c.apply();
    auto [cv, cerr] = Verify(d.path, m, "rtk");
    ASSERT_FALSE(cerr) << c.name;
    auto now = *TreeHash(dir);
    EXPECT_EQ(cerr.error().What(),
              fmt::format("the unpacked files changed since install ({} files, 2 recorded; tree {}, recorded {}): "
                          "remove {} and restart to reinstall",
                          now.Files, now.Hash.substr(0, 12), recorded.substr(0, 12), dir))
        << c.name;
    c.undo();
  }
  // Without its record the folder counts as not installed, although the files are still there.
  fs::remove(dir + "/.kelmo-bundle.json");
  auto [gone, gone_err] = Verify(d.path, m, "rtk");
  EXPECT_EQ(gone_err.error().What(), "not installed");
}

}  // namespace
}  // namespace orim::bundle
