/*
 * Checks how server features are saved, loaded and compared, and how an owner's name becomes a
 * marker line. The fixture points the config at a data directory under a per-process temporary
 * path, and tests either let a save create the file there or plant raw text and load it back.
 * SetUp has to run before the path is asked for, because the path is built from the config. The
 * marker test touches no file and needs no fixture.
 */
#include "runner/features.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orim::runner {
namespace {

namespace fs = std::filesystem;

class FeaturesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orim-features-" + std::to_string(::getpid()));
    // Only the old tree is removed; the data directory is not made here, so the 0700 mode checked
    // later comes from the save itself.
    fs::remove_all(dir_);
    cfg.DataDir = (dir_ / "data").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path() const { return (fs::path(cfg.DataDir) / kServerFeaturesFile).string(); }
  void WriteRaw(const std::string& text) {
    fs::create_directories(cfg.DataDir);
    // The unnamed stream closes at the end of this statement, so the text is on disk before a
    // load, and each call replaces the previous text.
    std::ofstream(Path()) << text;
  }
  ServerFeatures Read(const std::string& text) {
    WriteRaw(text);
    return LoadServerFeatures(&cfg);
  }

  fs::path dir_;
  config::Config cfg;
};

TEST_F(FeaturesFile, SaveWritesCompactJSONOwnerOnly) {
  ServerFeatures f;
  f.Rules = std::vector<int64_t>{1};
  f.TaskTier = true;
  ASSERT_TRUE(SaveServerFeatures(cfg, f));
  std::ifstream in(Path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"rules":[1],"task_tier":true})");
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cfg.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(Path() + ".tmp"));
  auto back = LoadServerFeatures(&cfg);
  EXPECT_TRUE(back.HasRules(1));
  EXPECT_TRUE(back.TaskTier);
  // An absent list is null.
  ASSERT_TRUE(SaveServerFeatures(cfg, ServerFeatures{}));
  std::ifstream again(Path());
  std::stringstream text2;
  text2 << again.rdbuf();
  EXPECT_EQ(text2.str(), R"({"rules":null,"task_tier":false})");
}

TEST_F(FeaturesFile, FailedSaveKeepsTheOldFile) {
  WriteRaw(R"({"rules":[1],"task_tier":true})");
  fs::create_directory(Path() + ".tmp");  // the temporary file cannot be written
  EXPECT_FALSE(SaveServerFeatures(cfg, ServerFeatures{}));
  // True can only come from the planted file, since the refused save carried the default, false.
  EXPECT_TRUE(LoadServerFeatures(&cfg).TaskTier);
}

TEST_F(FeaturesFile, UnreadableFormsReadEmpty) {
  EXPECT_FALSE(LoadServerFeatures(nullptr).TaskTier);
  EXPECT_FALSE(LoadServerFeatures(&cfg).TaskTier);  // no file
  // One bad field voids the whole file: in the second text the rules are well formed, yet
  // HasRules(1) must be false.
  for (const char* text : {"{", R"({"rules":[1],"task_tier":"yes"})", R"({"rules":[1,"x"],"task_tier":true})",
                           R"({"rules":1,"task_tier":true})", "[]"}) {
    auto f = Read(text);
    EXPECT_FALSE(f.TaskTier) << text;
    EXPECT_FALSE(f.HasRules(1)) << text;
  }
}

TEST_F(FeaturesFile, EqualCountsOnlyVersionOneAndTier) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {R"({"rules":[2,3],"task_tier":false})", R"({"rules":[],"task_tier":false})", true},
      {R"({"rules":[1,2,3],"task_tier":false})", R"({"rules":[],"task_tier":false})", false},
      {R"({"rules":[2,3],"task_tier":false})", R"({"rules":[1],"task_tier":false})", false},
      {R"({"rules":[1],"task_tier":false})", R"({"rules":[3,1],"task_tier":false})", true},
      {R"({"rules":null,"task_tier":true})", R"({"rules":[],"task_tier":true})", true},
      {R"({"rules":[1],"task_tier":true})", R"({"rules":[1],"task_tier":false})", false},
  };
  for (const auto& c : cases) {
    // Both reads go through the same file; the second overwrites it after the first result is
    // already loaded.
    const ServerFeatures a = Read(c.a), b = Read(c.b);
    EXPECT_EQ(a.Equal(b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(b.Equal(a), c.equal) << c.b << " vs " << c.a;
  }
}

// Values are unpadded URL-safe base64: bytes FF 3F give "_z8", not "/z8=".
TEST(RulesMarker, OwnerNames) {
  // 100 characters are kept: 33 groups of "YWFh" and "YQ" for the last.
  std::string hundred;
  for (int i = 0; i < 33; ++i) hundred += "YWFh";
  hundred += "YQ";
  const struct {
    std::string owner, value;
  } cases[] = {
      {"Ann", "QW5u"},
      {"", ""},
      {std::string(100, 'a'), hundred},
      {std::string(101, 'a'), ""},
      {"A<b", ""},
      {"A>b", ""},
      {"{x}", ""},
      {"tab\there", ""},
      {"\xff?", "_z8"},
      {"\xd8\xb9\xd9\x84\xdb\x8c", "2LnZhNuM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RulesMarker(c.owner), "<orim-rules v=\"1\" owner=\"" + c.value + "\"/>") << c.owner;
  }
  EXPECT_EQ(RulesMarker("Ann"), "<orim-rules v=\"1\" owner=\"QW5u\"/>");
  // Characters, not bytes: 100 Persian letters are kept.
  std::string persian;
  // Each letter takes two bytes, so the name has 200 bytes but 100 characters.
  for (int i = 0; i < 100; ++i) persian += "\xd8\xb9";
  EXPECT_NE(RulesMarker(persian), "<orim-rules v=\"1\" owner=\"\"/>");
}

}  // namespace
}  // namespace orim::runner
