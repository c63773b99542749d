/*
 * Tests manifest parsing from both ends: the built-in ManifestJSON is compared with a table of
 * expected tools, and small documents probe the validation rules. OneTool builds a document with
 * one tool and one asset, and Parse returns either the manifest or an error whose text is
 * compared. Messages start with the manifest prefix, then name the tool and, for faults inside an
 * asset, its platform. The last test bypasses Parse and fills an Asset by hand to check how {dir}
 * is replaced.
 */
#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "json/json.h"

namespace orim::bundle {
namespace {

TEST(BuiltInManifest, ParsesWithTheFourTools) {
  auto m = Parse(ManifestJSON);
  ASSERT_TRUE(m) << m.error().What();
  // This must be an ASSERT: the loop below indexes four tools and would read past the end of a
  // shorter list.
  ASSERT_EQ((*m)->Tools.size(), 4u);
  struct Want {
    const char *id, *name, *version, *license;
    // Vectors compare by position, so these pairs must stand in the order in which iterating over
    // Assets yields them.
    std::vector<std::pair<std::string, std::string>> platforms;  // platform, format
  } want[] = {
      {"rtk", "RTK (Rust Token Killer), Apache-2.0 edition", "1.1.0", "Apache-2.0",
       {{"darwin-arm64", "tar.gz"}, {"darwin-x64", "tar.gz"}, {"linux-arm64", "tar.gz"}, {"linux-x64", "tar.gz"},
        {"linux-x64-musl", "tar.gz"}, {"win32-x64", "zip"}}},
      {"codegraph", "CodeGraph", "1.6.2", "MIT",
       {{"darwin-arm64", "tar.gz"}, {"darwin-x64", "tar.gz"}, {"linux-arm64", "tar.gz"}, {"linux-x64", "tar.gz"},
        {"win32-arm64", "zip"}, {"win32-x64", "zip"}}},
      {"uv", "uv (Python package and project manager)", "0.13.4", "MIT OR Apache-2.0",
       {{"darwin-arm64", "tar.gz"}, {"darwin-x64", "tar.gz"}, {"linux-arm64", "tar.gz"},
        {"linux-arm64-musl", "tar.gz"}, {"linux-x64", "tar.gz"}, {"linux-x64-musl", "tar.gz"},
        {"win32-arm64", "zip"}, {"win32-x64", "zip"}}},
      {"chromium", "Ungoogled Chromium", "158.0.8127.36", "BSD-3-Clause and third-party licenses",
       {{"darwin-arm64", "dmg"}, {"darwin-x64", "dmg"}, {"win32-arm64", "zip"}, {"win32-x64", "zip"}}},
  };
  for (size_t i = 0; i < 4; ++i) {
    const Tool& t = (*m)->Tools[i];
    EXPECT_EQ(t.ID, want[i].id);
    EXPECT_EQ(t.Name, want[i].name);
    EXPECT_EQ(t.Version, want[i].version);
    EXPECT_EQ(t.License, want[i].license);
    EXPECT_EQ(t.Command, want[i].id);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [p, a] : t.Assets) got.emplace_back(p, a.Format);
    EXPECT_EQ(got, want[i].platforms) << t.ID;
  }
  const Tool rtk = *(*m)->Tool("rtk");
  // Both names point at one download. The musl entry has to be spelled out because a lookup does
  // not fall back to the plain name.
  EXPECT_EQ(rtk.Asset("linux-x64")->URL, rtk.Asset("linux-x64-musl")->URL);
  EXPECT_EQ(rtk.Asset("win32-x64")->Exec, std::vector<std::string>{"{dir}/rtk.exe"});
  // This command runs a bundled node.exe on a script, so two of its four elements carry {dir} and
  // the flags between them must keep their place.
  EXPECT_EQ((*m)->Tool("codegraph")->Asset("win32-x64")->Exec,
            (std::vector<std::string>{"{dir}/codegraph-win32-x64/node.exe", "--liftoff-only",
                                      "--disable-warning=ExperimentalWarning",
                                      "{dir}/codegraph-win32-x64/lib/dist/bin/codegraph.js"}));
  EXPECT_EQ((*m)->Tool("codegraph")->Asset("linux-arm64")->Exec,
            std::vector<std::string>{"{dir}/codegraph-linux-arm64/bin/codegraph"});
  EXPECT_EQ((*m)->Tool("uv")->Asset("linux-x64")->Exec,
            std::vector<std::string>{"{dir}/uv-x86_64-unknown-linux-gnu/uv"});
  EXPECT_EQ((*m)->Tool("uv")->Asset("darwin-arm64")->Exec, std::vector<std::string>{"{dir}/uv-aarch64-apple-darwin/uv"});
  EXPECT_EQ((*m)->Tool("chromium")->Asset("darwin-x64")->Exec,
            std::vector<std::string>{"{dir}/Chromium.app/Contents/MacOS/Chromium"});
  // Only the start and end of this path are pinned; the folder name between them is left open.
  EXPECT_EQ((*m)->Tool("chromium")->Asset("win32-arm64")->Exec[0].substr(0, 6), "{dir}/");
  EXPECT_TRUE((*m)->Tool("chromium")->Asset("win32-arm64")->Exec[0].ends_with("_windows_arm64/chrome.exe"));
  EXPECT_FALSE((*m)->Tool("chromium")->Asset("linux-x64"));
  EXPECT_FALSE((*m)->Tool("nope"));
  EXPECT_FALSE(rtk.Asset("linux-arm64-musl"));  // no fallback between musl and plain names
}

std::string OneTool(const std::string& id, const std::string& version, const std::string& command,
                    const std::string& platform, const std::string& url, const std::string& sha, int64_t size,
                    const std::string& format, const std::vector<std::string>& exec) {
  // Building the text through json::Obj leaves the escaping to the encoder, so a case may hold any
  // characters it needs. The result is dereferenced unchecked, so the values must be encodable.
  json::Obj asset{{"url", url}, {"sha256", sha}, {"size", size}, {"format", format}, {"exec", exec}};
  json::Obj tool{{"id", id}, {"version", version}, {"command", command}, {"assets", json::Obj{{platform, asset}}}};
  return *json::Obj{{"tools", json::List{tool}}}.MarshalJSON();
}

TEST(Manifest, Validation) {
  const std::string sha(64, 'a');
  const std::string url = "https://example.invalid/x.tar.gz";
  // The defaults describe a valid rtk tool for linux-x64, and a row overrides just the fields it
  // is about. An empty url or sha means "use the valid one" and is filled in by the loop, so this
  // table cannot express a test of an empty url or hash.
  struct Case {
    std::string id = "rtk", version = "1.1.0", command = "rtk", platform = "linux-x64", url, sha;
    // The accepted range is 1 to 536870912, which is 512 * 1024 * 1024. The rows try the upper
    // limit, one above it, and 0.
    int64_t size = 10;
    // Whether dmg is accepted depends on both tool and platform: chromium on darwin-arm64 passes,
    // while chromium on win32-x64 and rtk on darwin-x64 are refused.
    std::string format = "tar.gz";
    // The first element must start with {dir}/, and the path is judged after resolving its dots.
    // {dir}/a/../b ends at {dir}/b and passes; {dir}/a/../../x steps above {dir} and fails. The
    // row with a bare {dir}/ in second place shows that later elements are checked too, and that
    // the folder itself does not count as a path inside it.
    std::vector<std::string> exec = {"{dir}/rtk"};
    std::string want;  // "" for valid
  };
  std::vector<Case> cases = {
      {.id = "a"},
      {.id = std::string(33, 'a'), .want = "bundle manifest: " + std::string(33, 'a') + ": bad id"},
      {.id = std::string(32, 'a')},
      {.id = "Rtk", .want = "bundle manifest: Rtk: bad id"},
      {.id = "1rtk", .want = "bundle manifest: 1rtk: bad id"},
      {.version = "1.2", .want = "bundle manifest: rtk: bad version \"1.2\""},
      {.version = "1.2.3-rc1", .want = "bundle manifest: rtk: bad version \"1.2.3-rc1\""},
      {.version = "1.2.3.4"},
      {.command = "R", .want = "bundle manifest: rtk: bad command \"R\""},
      {.platform = "linux-x86", .want = "bundle manifest: rtk: bad platform \"linux-x86\""},
      {.url = "http://example.invalid/x", .want = "bundle manifest: rtk: linux-x64: url must be https"},
      {.sha = std::string(64, 'A'), .want = "bundle manifest: rtk: linux-x64: bad sha256"},
      {.size = 536870912},
      {.size = 536870913, .want = "bundle manifest: rtk: linux-x64: bad size 536870913"},
      {.size = 0, .want = "bundle manifest: rtk: linux-x64: bad size 0"},
      {.id = "chromium", .command = "chromium", .platform = "darwin-arm64", .format = "dmg"},
      {.id = "chromium", .command = "chromium", .platform = "win32-x64", .format = "dmg",
       .want = "bundle manifest: chromium: win32-x64: bad format \"dmg\""},
      {.platform = "darwin-x64", .format = "dmg", .want = "bundle manifest: rtk: darwin-x64: bad format \"dmg\""},
      {.format = "7z", .want = "bundle manifest: rtk: linux-x64: bad format \"7z\""},
      {.exec = {}, .want = "bundle manifest: rtk: linux-x64: exec must start with a {dir}/ path"},
      {.exec = {"/usr/bin/rtk"}, .want = "bundle manifest: rtk: linux-x64: exec must start with a {dir}/ path"},
      {.exec = {"{dir}/../x"}, .want = "bundle manifest: rtk: linux-x64: exec path \"{dir}/../x\" leaves the install folder"},
      {.exec = {"{dir}/a/../../x"},
       .want = "bundle manifest: rtk: linux-x64: exec path \"{dir}/a/../../x\" leaves the install folder"},
      {.exec = {"{dir}/x", "{dir}/"}, .want = "bundle manifest: rtk: linux-x64: exec path \"{dir}/\" leaves the install folder"},
      {.exec = {"{dir}/a/../b", "--flag"}},
  };
  for (auto& c : cases) {
    if (c.url.empty()) c.url = url;
    if (c.sha.empty()) c.sha = sha;
    auto m = Parse(OneTool(c.id, c.version, c.command, c.platform, c.url, c.sha, c.size, c.format, c.exec));
    // A valid document is compared as an empty message, so one comparison covers both outcomes,
    // and a row that should fail but parses is caught as well.
    EXPECT_EQ(m ? "" : m.error().What(), c.want) << c.id << " " << c.version << " " << c.platform;
    if (!m) {
      EXPECT_TRUE(Is(m.error(), kErrManifest));
    }
  }
}

TEST(Manifest, DocumentLevel) {
  // The versions differ, so the id alone makes a duplicate.
  auto dup = Parse(R"({"tools":[{"id":"uv","version":"1.0.0","command":"uv"},{"id":"uv","version":"1.0.1","command":"uv"}]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "bundle manifest: duplicate tool uv");
  // The first faulty tool decides.
  auto first = Parse(R"({"tools":[{"id":"uv","version":"x","command":"uv"},{"id":"B","version":"1.0.0","command":"b"}]})");
  EXPECT_EQ(first.error().What(), "bundle manifest: uv: bad version \"x\"");
  // An empty tool list is valid, and an unknown top-level key is ignored.
  auto empty = Parse(R"({"tools":[], "other": 1})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->Tools.empty());
  auto junk = Parse("{");
  ASSERT_FALSE(junk);
  // A syntax error from the JSON reader carries the same kind and prefix as a validation error, so
  // callers need to test for one kind only.
  EXPECT_TRUE(Is(junk.error(), kErrManifest));
  EXPECT_TRUE(junk.error().What().starts_with("bundle manifest: ")) << junk.error().What();
  auto wrong = Parse(R"({"tools":[{"id":5}]})");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().What().starts_with("bundle manifest: json: cannot unmarshal number")) << wrong.error().What();
}

TEST(Manifest, ExecIn) {
  Asset a;
  a.Exec = {"{dir}/bin/x", "--flag"};
  EXPECT_EQ(a.ExecIn("/d"), (std::vector<std::string>{"/d/bin/x", "--flag"}));
  // The joined path is cleaned: /d/a/../b becomes /d/b, and the trailing slash of "/d/" does not
  // end up doubled.
  a.Exec = {"{dir}/a/../b"};
  EXPECT_EQ(a.ExecIn("/d/"), std::vector<std::string>{"/d/b"});
}

}  // namespace
}  // namespace orim::bundle
