/*
 * Checks how the secret key file is decoded, generated, read and created, using real files in a
 * fresh temporary folder for each test. ReadKeyFile returns a key or an error together with a
 * separate warning, so a key with loose permissions still works. WriteNewKey creates a file and
 * refuses to replace one. Error texts are compared word for word, since they name the path and the
 * cause.
 */
#include "secrets/keyfile.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/syserr.h"

namespace orim::secrets {
namespace {

namespace fs = std::filesystem;

// The text holds both '-' and '_', so swapping them for '+' and '/' below really tests the
// standard alphabet.
constexpr char kKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr char kBadKey[] = "Fernet key must be 32 url-safe base64-encoded bytes";

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orim-keyfile-XXXXXX").string();
    // mkdtemp puts the chosen name into the buffer it is given, so tmpl holds the real path only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The mode given at creation is cut by the umask, so chmod sets the exact one afterwards, when
  // the temporary stream is already closed.
  void Write(const std::string& path, const std::string& data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The name of the group of files made here, as the warning names it.
  std::string Group() const {
    // Taken from the folder and not from the process, because on some systems a new file gets the
    // group of its folder. A group id without a name is given as its number.
    struct stat st {};
    EXPECT_EQ(::stat(dir_.c_str(), &st), 0);
    struct group* gr = ::getgrgid(st.st_gid);
    return gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
  }
  static mode_t Mode(const std::string& path) {
    // lstat describes a link itself and not its target, so a link in place of the file would not
    // pass for it.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // Keeps the set-id and sticky bits along with the permissions, so that an unexpected one also
    // fails the comparison.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST(DecodeKey, AcceptedAndRefusedForms) {
  auto reference = DecodeKey(kKey);
  ASSERT_TRUE(reference.has_value());
  std::string std_alphabet = kKey;
  for (char& c : std_alphabet) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Space around the key is dropped, and both base64 alphabets give the same bytes.
  for (std::string ok : {std::string(kKey) + "\n", std::string(kKey) + "\r\n",
                         "  " + std::string(kKey) + "\t", std_alphabet}) {
    auto key = DecodeKey(ok);
    ASSERT_TRUE(key.has_value()) << ok;
    EXPECT_EQ(*key, *reference);
  }
  // 32 bytes encode to 44 characters ending in one '='; taking 43 drops that padding. The 31-byte
  // key is 44 characters long as well, with two '=', so a check of the text's length alone would
  // let it through.
  std::string no_pad(kKey, 43);
  std::string short_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";  // 31 bytes
  for (std::string bad : {no_pad, short_key, std::string(), std::string("not a key"),
                          std::string(kKey) + std::string(kKey)}) {
    auto key = DecodeKey(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    EXPECT_EQ(key.error().What(), kBadKey);
  }
}

TEST(GenerateKey, GivesFortyFourCharacterKeyText) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 44u);
  EXPECT_EQ(a->back(), '=');
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(DecodeKey(*a).has_value());
}

TEST_F(KeyFileTest, ReadsKeyAndIgnoresWhatFollowsFourKiB) {
  std::string path = Path("secret.key");
  // The key's 44 characters and 5000 newlines put "garbage" at offset 5044, past the 4096 bytes
  // that are read. The newlines before that limit are trimmed as trailing space.
  Write(path, std::string(kKey) + std::string(5000, '\n') + "garbage");
  auto r = ReadKeyFile(path);
  ASSERT_TRUE(r.key.has_value()) << r.key.error().What();
  EXPECT_EQ(*r.key, *DecodeKey(kKey));
  EXPECT_EQ(r.warning, "");
}

TEST_F(KeyFileTest, RefusesWhatIsNotAKeyFile) {
  std::string missing = Path("missing.key");
  auto r = ReadKeyFile(missing);
  ASSERT_FALSE(r.key.has_value());
  EXPECT_TRUE(base::IsNotExist(r.key.error()));
  EXPECT_EQ(r.key.error().What(), "open " + missing + ": no such file or directory");

  std::string real = Path("real.key");
  // The link's target is a good key, so the refusal below can come only from its being a link.
  Write(real, kKey);
  std::string link = Path("link.key");
  fs::create_symlink(real, link);
  r = ReadKeyFile(link);
  ASSERT_FALSE(r.key.has_value());
  EXPECT_EQ(r.key.error().What(), "open " + link + ": is a symbolic link");
  // IsNotExist sets a missing file apart from other failures, and a link must not be taken for a
  // missing key.
  EXPECT_FALSE(base::IsNotExist(r.key.error()));

  std::string folder = Path("folder.key");
  fs::create_directory(folder);
  r = ReadKeyFile(folder);
  ASSERT_FALSE(r.key.has_value());
  EXPECT_EQ(r.key.error().What(), folder + " is not a regular file");

  std::string fifo = Path("fifo.key");
  // A plain open for reading on a FIFO blocks until a writer comes, so a mistake here shows as a
  // hanging test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = ReadKeyFile(fifo);  // must not wait for a writer
  ASSERT_FALSE(r.key.has_value());
  EXPECT_EQ(r.key.error().What(), fifo + " is not a regular file");

  std::string junk = Path("junk.key");
  Write(junk, "hello\n");
  r = ReadKeyFile(junk);
  ASSERT_FALSE(r.key.has_value());
  EXPECT_EQ(r.key.error().What(), kBadKey);
}

TEST_F(KeyFileTest, WarnsWhenOthersCanReadTheKey) {
  std::string path = Path("secret.key");
  // 0644 lets the group and everyone else read, so the warning names both, yet the key is still
  // returned.
  Write(path, kKey, 0644);
  auto r = ReadKeyFile(path);
  ASSERT_TRUE(r.key.has_value());
  EXPECT_EQ(r.warning, "secret key " + path +
                           ": it also grants access to group " + Group() +
                           ", everyone; only you should have access");
}

TEST_F(KeyFileTest, WriteNewKeyCreatesOnceOwnerOnly) {
  std::string path = (dir_ / "a" / "b" / "secret.key").string();
  auto key = WriteNewKey(path);
  ASSERT_TRUE(key.has_value()) << key.error().What();
  std::string text = Read(path);
  // 44 characters of key and one newline; the find below shows that it is the only newline.
  ASSERT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), 44u);
  EXPECT_EQ(*DecodeKey(text), *key);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode((dir_ / "a").string()), 0700u);
  EXPECT_EQ(Mode((dir_ / "a" / "b").string()), 0700u);

  // A second call must fail and leave the text as it was, because replacing the key would make
  // values encrypted with it unreadable.
  auto again = WriteNewKey(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().What(), "open " + path + ": file exists");
  EXPECT_EQ(Read(path), text);

  auto read = ReadKeyFile(path);
  ASSERT_TRUE(read.key.has_value());
  EXPECT_EQ(*read.key, *key);
}

TEST_F(KeyFileTest, WriteNewKeyNeverWritesThroughALink) {
  std::string target = Path("target");
  std::string link = Path("secret.key");
  fs::create_symlink(target, link);  // dangling: the create must not make target
  auto key = WriteNewKey(link);
  ASSERT_FALSE(key.has_value());
  EXPECT_FALSE(fs::exists(target));

  std::string file_parent = Path("plain");
  Write(file_parent, "x");
  // The parent is a plain file, so creating the folders fails before there is any key file to
  // open.
  key = WriteNewKey(file_parent + "/secret.key");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().What(), "mkdir " + file_parent + ": not a directory");
}

}  // namespace
}  // namespace orim::secrets
