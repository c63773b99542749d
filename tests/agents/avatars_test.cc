// Avatar values, upload checks on fixtures built here (and one real image
// per type made by ffmpeg), and the upload files.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/fixture.h"

namespace orim::agents::testing {
namespace {

namespace fs = std::filesystem;

// Gives the four bytes most significant first, the order PNG uses for lengths and sizes: 13
// becomes 00 00 00 0D. Each cast keeps just the low 8 bits of its shift.
std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string BE16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Gives the low n bytes of v, least significant first, as RIFF and WebP fields are laid out.
// LE(99, 3) is 63 00 00.
std::string LE(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

const std::string kPNGSig("\x89PNG\r\n\x1a\n", 8);

// Signature, length 13, chunk type, two sizes and five zero bytes for the rest of IHDR: 29 bytes
// in all, with no checksum and no pixel data. The accepted cases below therefore pass on the
// header alone.
std::string PNG(uint32_t w, uint32_t h) { return kPNGSig + BE32(13) + "IHDR" + BE32(w) + BE32(h) + std::string(5, '\0'); }

// A JPEG with an APP0 segment, then the frame marker with the size.
std::string JPEG(unsigned char frame, uint32_t w, uint32_t h) {
  std::string s = "\xFF\xD8";
  // The length 16 counts its own two bytes plus the 14 of filler. A reader that skips by it must
  // land on the fill byte, not inside the filler.
  s += std::string("\xFF\xE0") + BE16(16) + std::string(14, 'j');
  s += std::string("\xFF\xFF");  // a fill byte
  // JPEG stores the height before the width, so h comes first here. The length 17 covers itself,
  // the precision byte, both sizes and ten more bytes; the 12 zeros are enough to fill it.
  s += std::string("\xFF") + static_cast<char>(frame) + BE16(17) + "\x08" + BE16(h) + BE16(w) + std::string(12, '\0');
  return s;
}

// The body starts right after the chunk name, so callers put the chunk's own length field first.
std::string WebP(const std::string& chunk, const std::string& body) {
  std::string s = "RIFF" + LE(100, 4) + "WEBP" + chunk + body;
  // Pads short bodies to 40 bytes and never cuts longer ones. The "webp short" case is built by
  // hand because this padding would hide its missing chunk.
  s.resize(std::max<size_t>(s.size(), 40), '\0');
  return s;
}

// Makes one red frame through the shell and returns the bytes of the file; the format follows from
// the extension in name. Input from /dev/null keeps ffmpeg from reading the test's own stdin.
std::string Ffmpeg(const std::string& dir, const std::string& name, const std::string& size) {
  std::string out = dir + "/" + name;
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=" + size + " -frames:v 1 " + out +
                    " </dev/null >/dev/null 2>&1";
  // A missing ffmpeg also ends in a non-zero status, so the caller sees an empty string.
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Avatar, SniffTable) {
  struct Case {
    std::string name, data;
    int status;  // 0: accepted
    std::string text;
  };
  // A good header padded to exactly the limit, so that the size check alone decides between this
  // case and the next, which is one byte longer.
  std::string big = PNG(10, 10);
  big.resize(kMaxAvatarBytes, '\0');
  std::string over = big + "x";
  // A scan marker (DA) before any frame marker: the sizes stand in the frame header, so none are
  // known when the image data begins.
  std::string scan_first = std::string("\xFF\xD8") + "\xFF\xDA" + BE16(8) + std::string(20, '\0');
  // The WebP rows pin the bit layouts. VP8 keeps the width in the low 14 bits: 0xC000 | 30 must
  // read as 30, since the unmasked 49182 would be refused. VP8L packs width - 1 and height - 1
  // into 14 bits each, so 2047 and 2999 read as 2048x3000. VP8X stores each size less one in three
  // bytes, so 99 and 49 mean 100x50. For JPEG, C4 lies among the frame markers' numbers but holds
  // Huffman tables.
  std::vector<Case> cases = {
      {"2 MiB exactly", big, 0, ""},
      {"one byte more", over, 413, "image too large (max 2 MB)"},
      {"gif", "GIF89a" + std::string(30, '\0'), 415, "only PNG, JPEG or WebP images"},
      {"empty", "", 415, "only PNG, JPEG or WebP images"},
      {"cut png", PNG(10, 10).substr(0, 20), 422, "not a valid PNG image"},
      {"png zero", PNG(0, 5), 422, "the image has no pixels"},
      {"png 2048", PNG(2048, 2048), 0, ""},
      {"png 2049", PNG(2049, 1), 422, "image too big (2049x1; max 2048x2048)"},
      {"jpeg c2 2048", JPEG(0xC2, 2048, 2048), 0, ""},
      {"jpeg c2 2049x10", JPEG(0xC2, 2049, 10), 422, "image too big (2049x10; max 2048x2048)"},
      {"jpeg c4 is no frame", JPEG(0xC4, 10, 10), 422, "not a valid JPEG image"},
      {"jpeg cf", JPEG(0xCF, 10, 10), 0, ""},
      {"jpeg scan first", scan_first, 422, "not a valid JPEG image"},
      {"jpeg cut", std::string("\xFF\xD8\xFF\xE0", 4) + BE16(200) + std::string(10, 'j'), 422, "not a valid JPEG image"},
      {"webp vp8", WebP("VP8 ", LE(0, 4) + std::string("\0\0\0\x9D\x01\x2A", 6) + LE(0xC000 | 30, 2) + LE(20, 2)), 0, ""},
      {"webp vp8l", WebP("VP8L", LE(0, 4) + "\x2F" + LE((2048u - 1) | ((3000u - 1) << 14), 4)), 422,
       "image too big (2048x3000; max 2048x2048)"},
      {"webp vp8x", WebP("VP8X", LE(0, 4) + LE(0, 4) + LE(99, 3) + LE(49, 3)), 0, ""},
      {"webp other", WebP("ABCD", ""), 422, "not a valid WebP image"},
      {"webp short", std::string("RIFF") + LE(4, 4) + "WEBP", 422, "not a valid WebP image"},
  };
  for (const auto& c : cases) {
    auto r = SniffAvatar(c.data);
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().What());
    } else {
      ASSERT_FALSE(r) << c.name;
      // The HTTP status is read through AsAvatar, so the error must be of that kind before the
      // next line follows the pointer.
      ASSERT_NE(AsAvatar(r.error()), nullptr);
      EXPECT_EQ(AsAvatar(r.error())->Status, c.status) << c.name;
      EXPECT_EQ(r.error().What(), c.text) << c.name;
    }
  }
  // The leading bytes are enough here: 8 for PNG, 3 for JPEG, 12 for WebP. The four RIFF size
  // bytes may hold anything ("1234"), but with eleven bytes the WEBP tag is incomplete and the
  // answer is empty.
  EXPECT_EQ(AvatarHeadMime(kPNGSig), "image/png");
  EXPECT_EQ(AvatarHeadMime("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(AvatarHeadMime("RIFF1234WEBP"), "image/webp");
  EXPECT_EQ(AvatarHeadMime("RIFF1234WEB"), "");
}

TEST(Avatar, RealImages) {
  store::testing::TempDir dir;
  struct Case {
    std::string file, mime, ext;
  };
  for (const auto& c : std::vector<Case>{{"a.png", "image/png", "png"},
                                         {"a.jpg", "image/jpeg", "jpg"},
                                         {"a.webp", "image/webp", "webp"}}) {
    std::string data = Ffmpeg(dir.path(), c.file, "64x48");
    // Tells a failed ffmpeg run from a refused image; without it, empty data would show up as a
    // wrong type error.
    ASSERT_FALSE(data.empty()) << c.file;
    auto r = SniffAvatar(data);
    ASSERT_TRUE(r) << c.file << ": " << r.error().What();
    EXPECT_EQ(r->Mime, c.mime);
    EXPECT_EQ(r->Ext, c.ext);
  }
  // (ffmpeg's JPEG encoder evens out an odd width, so the real one is 2050 wide)
  auto wide = SniffAvatar(Ffmpeg(dir.path(), "w.jpg", "2050x10"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().What(), "image too big (2050x10; max 2048x2048)");
  EXPECT_TRUE(SniffAvatar(Ffmpeg(dir.path(), "s.jpg", "2048x2048")));
}

TEST(Avatar, Values) {
  store::Agent a;
  a.ID = 36;
  // The default picture cycles through 36 by ID. The expected values fit (ID + 35) mod 36 + 1: 36
  // gives 36, 37 gives 1, and 0 gives 36.
  EXPECT_EQ(EffectiveAvatar(a), "builtin:36");
  a.ID = 37;
  EXPECT_EQ(EffectiveAvatar(a), "builtin:1");
  a.ID = 1;
  EXPECT_EQ(EffectiveAvatar(a), "builtin:1");
  a.ID = 0;
  EXPECT_EQ(EffectiveAvatar(a), "builtin:36");
  // A stored choice wins over the one derived from the ID.
  a.Avatar = "builtin:3";
  EXPECT_EQ(EffectiveAvatar(a), "builtin:3");
  for (const char* ok : {"", "builtin:1", "builtin:9", "builtin:10", "builtin:29", "builtin:36"})
    EXPECT_TRUE(ValidAvatarChoice(ok)) << ok;
  // Numbers run from 1 to 36 without leading zeros or trailing characters, and an upload value is
  // no valid choice even though an agent's row can hold one.
  for (const char* bad : {"builtin:0", "builtin:01", "builtin:37", "builtin:", "builtin:x", "upload:1-a.png",
                          "builtin:1 "})
    EXPECT_FALSE(ValidAvatarChoice(bad)) << bad;
  const std::string hex(32, 'a');
  a.ID = 13;
  // The number in an upload name must be the agent's own ID. Agent 13 with a name that starts with
  // 12 gets neither a file nor a URL.
  a.Avatar = "upload:12-" + hex + ".png";
  EXPECT_EQ(avatarFile(a), "");
  EXPECT_FALSE(AvatarURL(a));
  a.Avatar = "upload:13-" + hex + ".png";
  EXPECT_EQ(AvatarURL(a).value_or(""), "/api/agents/13/avatar?v=13-" + hex + ".png");
  a.Avatar = "upload:13-" + hex + ".gif";
  EXPECT_FALSE(AvatarURL(a));
  a.Avatar = "upload:13-" + std::string(32, 'A') + ".png";
  EXPECT_FALSE(AvatarURL(a));
}

class AvatarFiles : public AgentsTest {};

TEST_F(AvatarFiles, UploadReplaceAndChoose) {
  auto a = Make("Pic");
  auto other = Make("Other");
  auto first = svc_->SetAvatarImage(ctx_, a.ID, PNG(10, 10));
  ASSERT_TRUE(first) << first.error().What();
  auto keep = svc_->SetAvatarImage(ctx_, other.ID, JPEG(0xC0, 5, 5));
  ASSERT_TRUE(keep);
  // The same agent is named by its slug this time, so both forms of reference are covered.
  auto second = svc_->SetAvatarImage(ctx_, a.Slug, PNG(20, 20));
  ASSERT_TRUE(second);
  std::string dir = cfg_.FilesDir + "/avatars";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Three uploads leave two files: the second picture of the first agent replaced its earlier one,
  // and the other agent's is untouched.
  ASSERT_EQ(names.size(), 2u);
  std::string mine = svc_->AvatarPath(*second);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(second->Avatar, "upload:" + fs::path(mine).filename().string());
  EXPECT_TRUE(fs::exists(svc_->AvatarPath(*keep)));
  EXPECT_EQ(store::testing::ModeOf(mine), 0640u);
  EXPECT_EQ(store::testing::ModeOf(dir), 0750u);
  EXPECT_THAT(AvatarURL(*second).value_or(""), ::testing::StartsWith(fmt::format("/api/agents/{}/avatar?v=", a.ID)));

  auto bad = svc_->SetAvatarImage(ctx_, a.ID, "GIF89a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsAvatar(bad.error())->Status, 415);
  // A refused upload must leave the stored avatar as it was.
  EXPECT_EQ(Reload(a.ID).Avatar, second->Avatar);

  auto chosen = svc_->Edit(ctx_, a.ID, {{"avatar", "builtin:7"}});
  ASSERT_TRUE(chosen) << chosen.error().What();
  EXPECT_EQ(chosen->Avatar, "builtin:7");
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(svc_->AvatarPath(*chosen), "");
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++left;
  EXPECT_EQ(left, 1u);  // the other agent's file stays

  // a link planted under an upload name is not served
  const std::string name = fmt::format("{}-{}.png", a.ID, std::string(32, 'b'));
  // The link points at a real image of the other agent, so the refusal cannot come from a missing
  // target.
  fs::create_symlink(svc_->AvatarPath(*keep), dir + "/" + name);
  ASSERT_TRUE(st_->UpdateAgent(ctx_, a.ID, store::Changes{{"avatar", "upload:" + name}}));
  auto linked = Reload(a.ID);
  // The URL is built from the name alone and so still exists; AvatarPath also looks at what lies
  // on disk.
  EXPECT_TRUE(AvatarURL(linked));
  EXPECT_EQ(svc_->AvatarPath(linked), "");
}

// Without a files folder of its own the avatars go where the attachments do
// (the data folder's default); with neither folder none is written at all.
TEST_F(AvatarFiles, TheFolderFollowsTheFilesFolder) {
  auto a = Make("Pic");
  svc_->Cfg.FilesDir.clear();
  svc_->Cfg.DataDir = dir_.File("data");
  auto up = svc_->SetAvatarImage(ctx_, a.ID, PNG(4, 4));
  ASSERT_TRUE(up) << up.error().What();
  EXPECT_EQ(fs::path(svc_->AvatarPath(*up)).parent_path(), fs::path(dir_.File("data/files/avatars")));

  svc_->Cfg.DataDir.clear();
  EXPECT_EQ(svc_->AvatarDir(), "");
  // The file from the first upload is still on disk, but without a folder no path can be formed
  // for it.
  EXPECT_EQ(svc_->AvatarPath(*up), "");
  auto none = svc_->SetAvatarImage(ctx_, a.ID, PNG(4, 4));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "avatar: no folder for files is configured");
  EXPECT_EQ(Reload(a.ID).Avatar, up->Avatar);
}

TEST_F(AvatarFiles, DeletingADraftRemovesItsFiles) {
  auto d = Make("Sketch", true);
  auto up = svc_->SetAvatarImage(ctx_, d.ID, PNG(4, 4));
  ASSERT_TRUE(up);
  // The path is taken and checked before the delete, so that the last line proves this very file
  // went away.
  std::string path = svc_->AvatarPath(*up);
  ASSERT_TRUE(fs::exists(path));
  ASSERT_TRUE(svc_->DeleteDraft(ctx_, d.ID));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace orim::agents::testing
