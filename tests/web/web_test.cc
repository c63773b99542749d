// The UI file system: names stay inside the folder, the embedded tree and
// the choice between them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "store/store_fixture.h"
#include "web/web.h"

namespace orim::web {
// The declaration stands outside the unnamed namespace because the table is defined in another
// source file; inside it the name would have internal linkage and the link would fail.
extern const EmbeddedTable kFixtureTable;
namespace {

void Write(const std::string& path, const std::string& text) {
  // Binary mode keeps the text byte for byte, and the temporary stream closes at the end of the
  // statement, so the file is complete when Write returns.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WebFS, NamesNeverLeaveTheFolder) {
  store::testing::TempDir tmp;
  const std::string ui = tmp.File("ui");
  ASSERT_EQ(mkdir(ui.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((ui + "/sub").c_str(), 0755), 0);
  Write(ui + "/index.html", "<p>hi</p>");
  Write(ui + "/sub/inner.txt", "inner");
  Write(tmp.File("secret"), "secret");
  // A link's text is read from the folder that holds the link: out leads from ui to the secret
  // beside it, abs names the same file by its full path, and in stays within ui.
  ASSERT_EQ(symlink("../secret", (ui + "/out").c_str()), 0);
  ASSERT_EQ(symlink(tmp.File("secret").c_str(), (ui + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("sub/inner.txt", (ui + "/in").c_str()), 0);
  // This link leads from ui/sub back to ui itself, one level below the folder that holds secret.
  ASSERT_EQ(symlink("..", (ui + "/sub/up").c_str()), 0);

  auto fs = Open(ui, kFixtureTable);
  ASSERT_TRUE(fs);
  EXPECT_TRUE(HasIndex(*fs));
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"index.html", true}, {"sub/inner.txt", true}, {"in", true},  {".", true},
      {"out", false},       {"abs", false},          {"../secret", false},
      {"sub/../../secret", false}, {"sub/up/secret", false}, {"/etc/passwd", false},
      {"sub/", false},      {"", false},
  };
  for (const auto& c : cases) {
    auto fi = fs->Stat(c.name);
    EXPECT_EQ(fi.has_value(), c.found) << c.name;
    // The folder itself, named by a single dot, has a Stat entry but no bytes to read, so it is
    // the one found name that ReadFile must refuse.
    EXPECT_EQ(fs->ReadFile(c.name).has_value(), c.found && std::string(c.name) != ".") << c.name;
  }
  EXPECT_EQ(*fs->ReadFile("in"), "inner");
  auto fi = fs->Stat("index.html");
  EXPECT_TRUE(fi->regular);
  // The opening tag is 3 bytes, hi is 2 and the closing tag is 4, which makes 9.
  EXPECT_EQ(fi->size, 9u);
  EXPECT_TRUE(fi->mod_ns.has_value());
  EXPECT_TRUE(fs->Stat("sub")->dir);
}

TEST(WebFS, OpenChoosesFolderOrEmbeddedTree) {
  store::testing::TempDir tmp;
  Write(tmp.File("file"), "x");
  // A folder setting that names nothing or a file gives no UI, even with an
  // embedded copy at hand.
  EXPECT_EQ(Open(tmp.File("missing"), kFixtureTable), nullptr);
  EXPECT_EQ(Open(tmp.File("file"), kFixtureTable), nullptr);
  // An empty folder is a UI without index.
  auto empty = Open(tmp.path(), kFixtureTable);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(HasIndex(*empty));

  // An empty folder setting selects the table passed in.
  auto embedded = Open("", kFixtureTable);
  ASSERT_TRUE(embedded);
  EXPECT_TRUE(HasIndex(kFixtureTable));
  EXPECT_TRUE(embedded->Stat("assets")->dir);
  EXPECT_TRUE(embedded->Stat("assets/index-9d8c7b6a.js")->regular);
  // Embedded files carry no modification time, so callers must handle an empty mod_ns.
  EXPECT_FALSE(embedded->Stat("assets/index-9d8c7b6a.js")->mod_ns);
  EXPECT_FALSE(embedded->Stat("missing").has_value());
  EXPECT_FALSE(embedded->Stat("index.html/x").has_value());
  auto index = embedded->ReadFile("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("dir=\"rtl\""), std::string::npos);

  // The program's own table: a default build embeds nothing.
  if (EmbeddedDist().count == 0) {
    EXPECT_FALSE(HasIndex(EmbeddedDist()));
    EXPECT_EQ(Open(""), nullptr);
  }
}

TEST(WebFS, MediaTypesFromOurTable) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.js", "text/javascript; charset=utf-8"}, {"w.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},       {"index.html", "text/html; charset=utf-8"},
      {"m.json", "application/json"},             {"i.svg", "image/svg+xml"},
      {"x.wasm", "application/wasm"},             {"manifest.webmanifest", "application/manifest+json"},
      {"f.woff2", "font/woff2"},                  {"dir.js/readme", ""},
      {"noext", ""},                              {"a.JS", ""},
  };
  // Only the extension of the last path part counts, and case matters: dir.js/readme and a.JS both
  // give an empty type.
  for (const auto& c : cases) EXPECT_EQ(MediaType(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace orim::web
