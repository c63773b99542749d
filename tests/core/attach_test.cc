// Attachments and path checks: extensions, media types by first bytes,
// safe names, quoting, the roots and secret checks, the attachment store
// and the task notice that carries files.
#include <sys/stat.h>

#include "base/py.h"
#include "base/syserr.h"
#include "core/files_fixture.h"
#include "fakes/small_stack.h"

namespace orim::core {
namespace {

using testing::ErrText;
using testing::FilesTest;
using testing::repeat;
using namespace std::string_literals;

// The separator depends on whether anything has been gathered yet, so {"a", "b"} gives "a, b" and
// an empty list gives "". The tests build the folder lists of the expected error texts with it, in
// the order the core returns them.
std::string Joined(const std::vector<std::string>& l) {
  std::string out;
  for (const auto& s : l) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The length is given because the bytes hold NULs: built from the bare literal, the string would
// end after the 8 signature bytes. 8 signature bytes, 4 length bytes and the 4 of "IHDR" make 16,
// the size AttachStoresFiles expects back.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJPEG("\xff\xd8\xff\xe0\0\x10JFIF", 10);

TEST(Ext, Table) {
  // The last dot of the last path part decides, and the result is lower case: "a/b.tar.GZ" gives
  // ".gz". A dot that starts the name, ends it or sits in a folder name gives no extension, but
  // ".hidden.md" has a second dot and so gives ".md".
  const std::pair<std::string, std::string> cases[] = {
      {"notes.TXT", ".txt"}, {".env", ""},          {"README", ""},      {"name.", ""},
      {"/a.b/c", ""},        {"a/b.tar.GZ", ".gz"}, {"x/.hidden.md", ".md"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ext(in), want) << in;
}

TEST(Sniff, Table) {
  const std::string ogg = "OggS"s + std::string(12, '\0');
  // The s suffix keeps the NUL bytes. Without it the text would end after \x10 and the "WEBP" mark
  // at offset 8 would be lost.
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  // The literal is split after \x18 because the "f" of "ftyp" is a hex digit and would be read as
  // part of the escape. The explicit 8 keeps the three leading NULs, and the brand then starts at
  // offset 8.
  auto ftyp = [](std::string brand) { return std::string("\0\0\0\x18" "ftyp", 8) + brand; };
  struct Case {
    std::string name, head, sniff, media;
  };
  // Known bytes win over the extension, as a JPEG named a.png shows. The extension decides where
  // one container serves several types: Ogg is video as .ogv and audio as .ogg, and an "isom" file
  // follows .m4a or .mp4. The brand "M4A " still makes a.mp4 audio. Sniff and MediaMime differ in
  // the "voice" row alone, where Ogg data without an extension is audio to MediaMime and unknown
  // to Sniff. In the bad bitrate row the top four bits of 0xf0 are 1111, an index MPEG audio does
  // not allow.
  const Case cases[] = {
      {"a.png", kJPEG, "image/jpeg", "image/jpeg"},
      {"a.png", webp, "image/webp", "image/webp"},
      {"a.png", "hello world", "application/octet-stream", "application/octet-stream"},
      {"a.gif", "GIF89a....", "image/gif", "image/gif"},
      {"a.ogv", ogg, "video/ogg", "video/ogg"},
      {"a.ogg", ogg, "audio/ogg", "audio/ogg"},
      {"voice", ogg, "application/octet-stream", "audio/ogg"},
      {"picture", kPNG, "application/octet-stream", "application/octet-stream"},
      {"a.m4a", ftyp("isom"), "audio/mp4", "audio/mp4"},
      {"a.mp4", ftyp("isom"), "video/mp4", "video/mp4"},
      {"a.mov", ftyp("qt  "), "video/quicktime", "video/quicktime"},
      {"a.mp4", ftyp("M4A "), "audio/mp4", "audio/mp4"},
      {"a.wav", "RIFF\0\0\0\0WAVEfmt "s, "audio/wav", "audio/wav"},
      {"a.weba", "\x1a\x45\xdf\xa3xxxx", "audio/webm", "audio/webm"},
      {"a.mkv", "\x1a\x45\xdf\xa3xxxx", "video/x-matroska", "video/x-matroska"},
      {"a.webm", "\x1a\x45\xdf\xa3xxxx", "video/webm", "video/webm"},
      {"a.mp3", "ID3\x04", "audio/mpeg", "audio/mpeg"},
      {"a.mp3", "\xff\xfb\x90\x00", "audio/mpeg", "audio/mpeg"},
      {"a.mp3", "\xff\xfb\xf0\x00", "application/octet-stream", "application/octet-stream"},  // bad bitrate
      {"a.mp3", "\xff\xe9\x90\x00", "application/octet-stream", "application/octet-stream"},  // reserved version
      {"a.mp3", "\xff\xf9\x90\x00", "application/octet-stream", "application/octet-stream"},  // layer bits 00
      {"a.txt", ogg, "application/octet-stream", "application/octet-stream"},
      {"a.ogg", "", "application/octet-stream", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sniff(c.name, c.head), c.sniff) << c.name;
    EXPECT_EQ(MediaMime(c.name, c.head), c.media) << c.name;
  }
}

TEST(SafeName, Table) {
  // Both kinds of slash end a folder part, and leading dots, dashes and blanks go. If nothing is
  // left the name is "file". A character outside the allowed set, or a byte that is not valid
  // UTF-8, becomes "_", while letters and digits of other scripts stay. The cap of 120 counts
  // characters and not bytes: 130 "é" are cut to 120, which is 240 bytes. The literal "a\xff" "b"
  // is split so that "b" is not read as a hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/pass wd?.txt", "pass wd_.txt"},
      {"   ", "file"},
      {"", "file"},
      {"...hidden", "hidden"},
      {"--x", "x"},
      {"C:\\docs\\r\u00e9sum\u00e9 (1).pdf", "r\u00e9sum\u00e9 (1).pdf"},
      {"\u06af\u0632\u0627\u0631\u0634\u06f1.md", "\u06af\u0632\u0627\u0631\u0634\u06f1.md"},  // Persian digit
      {"a\xff" "b", "a_b"},
      {"a\u2603b+c@d,e", "a_b+c@d,e"},
      {"  tab\tname ", "tab_name"},
      {repeat("a", 200), repeat("a", 120)},
      {repeat("\u00e9", 130), repeat("\u00e9", 120)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeName(in), want) << in;
}

TEST(PyRepr, Table) {
  // The quoting follows Python: single quotes by default, double quotes if the text holds a single
  // quote and no double one. With both inside, the single quotes stay outside and the inner one is
  // escaped, so it's "x" becomes 'it\'s "x"'.
  const std::pair<std::string, std::string> cases[] = {
      {"it's", "\"it's\""}, {"a\\b", "'a\\\\b'"}, {"", "''"}, {"it's \"x\"", "'it\\'s \"x\"'"}, {"/x", "'/x'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::PyReprRawDouble(in), want) << in;
}

TEST(OSErrorText, Forms) {
  // An OS error is written as Python would write it, with the number, the system's text and the
  // quoted path. EISDIR has a form of its own without a number, and an error that does not come
  // from the OS keeps its text, with no path added.
  EXPECT_EQ(OSErrorText("/x", base::PathErrno("open", "/x", ENOENT)), "[Errno 2] No such file or directory: '/x'");
  EXPECT_EQ(OSErrorText("/x", base::PathErrno("open", "/x", EACCES)), "[Errno 13] Permission denied: '/x'");
  EXPECT_EQ(OSErrorText("/x", base::PathErrno("open", "/x", EISDIR)), "is a directory: '/x'");
  EXPECT_EQ(OSErrorText("/x", Error("plain")), "plain");
}

TEST(Holds, Table) {
  EXPECT_TRUE(holds("/tmp/x/y", "/tmp/x"));
  EXPECT_TRUE(holds("/tmp/x", "/tmp/x"));
  // A bare prefix test would accept this one, since "/tmp/xy/file" starts with "/tmp/x"; the match
  // has to end at a slash or at the end of the path. The root "/" already ends in a slash, so the
  // next case needs care in the other direction.
  EXPECT_FALSE(holds("/tmp/xy/file", "/tmp/x"));
  EXPECT_TRUE(holds("/anything", "/"));
}

TEST_F(FilesTest, CheckPathTable) {
  const int64_t t = NewTask();
  // The second task supplies a file that really exists in a task folder, so its refusal for task t
  // comes from whose folder it is and not from a missing file.
  const int64_t other = NewTask();
  const std::string own = Write(TaskFile(t, "report.txt"), "r");
  const std::string theirs = Write(TaskFile(other, "x.txt"), "x");
  Write(TaskFile(t, "id_rsa"), "k");
  const std::string roots = Joined(core_->Files().SendRoots(ctx_, t));
  // The order matters because the refusal text prints the list as it comes: the task's own folder,
  // the tmp folder of the home, then the shared temp folder. Only the start is compared, which
  // leaves room for further roots.
  EXPECT_TRUE(roots.starts_with(tasks_ + "/" + std::to_string(t) + ", " + cfg_.HomeDir + "/tmp, " + tmp_)) << roots;
  struct Case {
    std::string path, err;
  };
  // An empty path counts as not absolute. The task folder itself passes, and so does a file that
  // does not exist yet: CheckPath judges place and name, and a missing file shows up later, when
  // Attach opens it. The path .ssh/config is refused for its folder, though its own name is
  // ordinary.
  const Case cases[] = {
      {"rel/x.txt", "not an absolute path: 'rel/x.txt'"},
      {"", "not an absolute path: ''"},
      {theirs, theirs + ": only files under " + roots + " can be sent"},
      {TaskFile(t, "id_rsa"), TaskFile(t, "id_rsa") + ": looks like a secret or credential; not sent"},
      {TaskFile(t, ".ssh/config"), TaskFile(t, ".ssh/config") + ": looks like a secret or credential; not sent"},
      {own, ""},
      {tasks_ + "/" + std::to_string(t), ""},
      {TaskFile(t, "not-yet.txt"), ""},
      {cfg_.HomeDir + "/tmp/a.txt", ""},
      {tmp_ + "/b.txt", ""},
  };
  for (const Case& c : cases) {
    auto r = core_->Files().CheckPath(ctx_, t, c.path);
    EXPECT_EQ(ErrText(r), c.err) << c.path;
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      // The text alone is not enough: callers can tell a refused path from a failed disk operation
      // by the kind of error.
      EXPECT_TRUE(Is(r.error(), kErrCoreValue)) << c.path;
    }
  }
  // A link in the task folder to the key folder is judged by its target.
  std::filesystem::create_directories(cfg_.HomeDir + "/.ssh");
  Write(cfg_.HomeDir + "/.ssh/id_ed25519", "k");
  std::filesystem::create_directory_symlink(cfg_.HomeDir + "/.ssh", TaskFile(t, "keys"));
  EXPECT_NE(ErrText(core_->Files().CheckPath(ctx_, t, TaskFile(t, "keys/id_ed25519"))), "");
  // No known_hosts file was written, so this refusal comes from where the link leads and does not
  // need the file to exist.
  EXPECT_NE(ErrText(core_->Files().CheckPath(ctx_, t, TaskFile(t, "keys/known_hosts"))), "");
  // The program's own data is refused as a secret even under a root.
  reg_->Update(ctx_, json::Obj{{"notify.roots", json::List{cfg_.DataDir, "relative", ""}}}).value();
  // The relative and the empty entry of notify.roots are dropped. Left in, they would be roots
  // without a fixed place on the disk.
  EXPECT_EQ(core_->Files().NotifyRoots(ctx_), std::vector<std::string>{cfg_.DataDir});
  // The data folder is now a root, so being outside the roots cannot be what refuses the files in
  // it. The whole text is compared to show that the secret check answers.
  for (std::string p : {cfg_.DataDir + "/orim-agent.db-wal", cfg_.DataDir + "/backups/x.db",
                        cfg_.DataDir + "/run/x", cfg_.DataDir + "/verification/s.json", cfg_.KeyFile}) {
    EXPECT_EQ(ErrText(core_->Files().CheckPath(ctx_, t, p)), p + ": looks like a secret or credential; not sent") << p;
  }
  // An ordinary file in the same folder passes, so the check picks out certain names and folders
  // and does not close the data folder as a whole.
  EXPECT_EQ(ErrText(core_->Files().CheckPath(ctx_, t, cfg_.DataDir + "/notes.txt")), "");
}

// realpath resolves as far as the path exists and keeps the rest as
// written, in a few lookups and little stack whatever the number of parts.
TEST_F(FilesTest, RealpathOfMissingParts) {
  // The base is resolved first. If the temp folder were itself reached through a link, the
  // expected paths below would otherwise differ from the results.
  const std::string home = realpath(cfg_.HomeDir);
  std::filesystem::create_directories(home + "/dir/sub");
  Write(home + "/f.txt", "f");
  std::filesystem::create_directory_symlink(home + "/dir", home + "/link");
  std::filesystem::create_symlink(home + "/nowhere", home + "/dangling");
  std::string many = home + "/dir";
  for (int i = 0; i < 2000; ++i) many += "/a";
  std::string huge = home + "/dir/sub";
  // Each round adds two bytes, so this path grows by 200,000 bytes, far past the 4096 that Linux
  // takes in one call. It cannot be handed to the system whole.
  for (int i = 0; i < 100000; ++i) huge += "/b";
  // In link/../dir//x/./y the link goes to home/dir, ".." leads back to home, and x is missing, so
  // the rest is kept with the empty part and the "." removed. A regular file used as a folder is
  // no error, and a dangling link stays under its own name and is not replaced by its missing
  // target.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {home + "/dir/sub", home + "/dir/sub"},
      {home + "/link/sub/x/y", home + "/dir/sub/x/y"},
      {home + "/link/../dir//x/./y", home + "/dir/x/y"},
      {home + "/f.txt/x", home + "/f.txt/x"},
      {home + "/dangling/x", home + "/dangling/x"},
      {home + "/none", home + "/none"},
      {many, many},
      {huge, huge},
  };
  for (const auto& [path, want] : cases) {
    std::string got;
    // Only the call under test runs on the small stack. The result comes out through the captured
    // string and is compared after the call.
    fakes::OnSmallStack([&] { got = realpath(path); });
    // The message is cut to 200 bytes because the longest path would flood the output.
    EXPECT_EQ(got, want) << path.substr(0, 200);
  }
}

TEST_F(FilesTest, SharedTempHoldsOnlyOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  const int64_t t = NewTask();
  const std::string mine = Write(tmp_ + "/mine.txt", "m");
  const std::string theirs = Write(tmp_ + "/theirs.txt", "t");
  // The file goes to an account other than the root user who runs the test. Both files lie in the
  // same folder, so the owner is what sets them apart.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ErrText(core_->Files().CheckPath(ctx_, t, mine)), "");
  // A file of another account is refused as if its folder were not allowed, with no word about the
  // owner.
  EXPECT_NE(ErrText(core_->Files().CheckPath(ctx_, t, theirs)).find(": only files under "), std::string::npos);
  EXPECT_EQ(ErrText(core_->Files().ViewPath(ctx_, theirs)), theirs + ": outside the folders Orim AI can show");
  auto v = core_->Files().ViewFile(ctx_, mine);
  ASSERT_TRUE(v) << v.error().What();
}

TEST_F(FilesTest, MediaPath) {
  const int64_t t = NewTask();
  const std::string f = Write(TaskFile(t, "a.ogg"), "OggS");
  std::filesystem::create_directories(TaskFile(t, "sub"));
  std::filesystem::create_symlink(f, TaskFile(t, "link.ogg"));
  // Blanks and the line end around the path are trimmed before it is checked.
  auto ok = core_->Files().MediaPath(ctx_, "  " + f + "\n");
  EXPECT_EQ(ErrText(ok), "");
  // A folder gets the same answer as a missing file, since media must be a regular file.
  EXPECT_EQ(ErrText(core_->Files().MediaPath(ctx_, TaskFile(t, "sub"))), TaskFile(t, "sub") + ": no such file");
  EXPECT_EQ(ErrText(core_->Files().MediaPath(ctx_, TaskFile(t, "gone.ogg"))), TaskFile(t, "gone.ogg") + ": no such file");
  // No token.ogg was written, and still the answer is about secrets and not "no such file": the
  // name is judged before the disk is asked. The next check shows the same for the folders, as
  // a.ogg does not exist in the home either.
  EXPECT_EQ(ErrText(core_->Files().MediaPath(ctx_, TaskFile(t, "token.ogg"))),
            TaskFile(t, "token.ogg") + ": looks like a secret or credential; not read");
  EXPECT_EQ(ErrText(core_->Files().MediaPath(ctx_, cfg_.HomeDir + "/a.ogg")),
            cfg_.HomeDir + "/a.ogg: only files under " + Joined(core_->Files().MediaRoots(ctx_)) + " can be transcribed");
  // A link resolves to its target, a regular file in a task folder.
  EXPECT_EQ(ErrText(core_->Files().MediaPath(ctx_, TaskFile(t, "link.ogg"))), "");
}

// The media file is opened once, beneath the folder that allowed it, and
// judged again by what was opened; later reads go through the open file
// whatever its name leads to by then.
TEST_F(FilesTest, MediaPathOpensWhatWasChecked) {
  const int64_t t = NewTask();
  const std::string outside = Write(dir_.File("outside/other.ogg"), "OggS other");
  const std::string inside = Write(TaskFile(t, "inside.ogg"), "OggS inside");
  Write(TaskFile(t, "token.ogg"), "OggS secret");
  const std::string f = TaskFile(t, "a.ogg");
  // Returns the swap as a function to run later. The target is copied in, because the parameter is
  // gone by then, while f outlives all the cases. remove_all also clears a folder left at that
  // name. A relative target is resolved from the link's own folder.
  auto linkTo = [&](std::string target) {
    return [&f, target] {
      std::filesystem::remove_all(f);
      std::filesystem::create_symlink(target, f);
    };
  };
  struct Case {
    std::string name;
    std::function<void()> swap;  // between the check and the open
    std::string err;             // "os": an OSError
    std::string real, read;
  };
  // What counts is where the name leads when the file is opened. A link out of the folder fails in
  // the open itself. A link to another file inside it is followed and reported as that file, but
  // the secret check and the regular file check apply again to what was reached.
  const std::vector<Case> cases = {
      {"untouched", nullptr, "", f, "OggS checked"},
      {"a link leading out", linkTo(outside), "os", "", ""},
      {"a link inside", linkTo("inside.ogg"), "", inside, "OggS inside"},
      {"a link to a secret-looking file", linkTo("token.ogg"), f + ": looks like a secret or credential; not read",
       "", ""},
      {"a folder",
       [&] {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       },
       f + ": no such file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before leaves a link or a folder at this name. Writing without removing it would
    // go through the link and change the file it points to.
    std::filesystem::remove_all(f);
    Write(f, "OggS checked");
    beforeOpen_ = [&](const std::string&) {
      // The first case has no swap, and calling an empty std::function throws.
      if (c.swap) c.swap();
    };
    auto r = core_->Files().MediaPath(ctx_, f);
    // The hook refers to the case of this round, so it is taken away before the round ends.
    beforeOpen_ = nullptr;
    if (c.err == "os") {
      ASSERT_FALSE(r);
      // The kind of error is compared and not its text, because the wording comes from the system.
      EXPECT_TRUE(Is(r.error(), kErrOS)) << r.error().What();
      continue;
    }
    ASSERT_EQ(ErrText(r), c.err);
    if (!r) continue;
    EXPECT_EQ((*r)->real, realpath(c.real));
    // The name is turned to the outside file while the result is still held. In the untouched case
    // the read below must still give "OggS checked"; reading by name would give "OggS other".
    linkTo(outside)();
    EXPECT_EQ(Read((*r)->Path()), c.read);
  }
}

TEST_F(FilesTest, AttachStoresFiles) {
  const int64_t t = NewTask();
  const std::string a = Write(TaskFile(t, "pic.png"), kPNG);
  // Exactly the limit is accepted; AttachRefusesBeforeStoring tries one byte more.
  const std::string b = testing::FilesTest::Sized(TaskFile(t, "big.bin"), kAttachLimit);
  auto refs = core_->Files().Attach(ctx_, t, {a, b});
  ASSERT_TRUE(refs) << refs.error().What();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].Name, "pic.png");
  EXPECT_EQ((*refs)[0].Mime, "image/png");
  EXPECT_EQ((*refs)[0].Size, 16);
  EXPECT_EQ((*refs)[1].Size, kAttachLimit);
  EXPECT_TRUE(AttachID((*refs)[0].ID));
  // The fields and their order are fixed here as text. The task id is not among them.
  EXPECT_EQ(json::Marshal(json::Value((*refs)[0].ToJSON())).value(),
            "{\"id\":\"" + (*refs)[0].ID + "\",\"name\":\"pic.png\",\"mime\":\"image/png\",\"size\":16}");
  const std::string stored = core_->Env().Cfg().FilesDir + "/" + (*refs)[0].ID;
  EXPECT_EQ(Read(stored), kPNG);
  // The mask drops the file type bits of the mode. The file is then readable by owner and group
  // and writable by the owner, and the folder below is closed to others as well.
  EXPECT_EQ(store::testing::ModeOf(stored) & 0777, 0640);
  EXPECT_EQ(store::testing::ModeOf(core_->Env().Cfg().FilesDir) & 0777, 0750);
  auto found = core_->Files().File(ctx_, (*refs)[0].ID);
  // Two questions in one: whether the lookup worked, and whether it found a file. An unknown id is
  // a successful lookup with nothing in it.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->second, stored);
  EXPECT_EQ((*found)->first.TaskID, t);
  // A bad id, an unknown id and a removed file give nothing.
  EXPECT_FALSE(core_->Files().File(ctx_, "../etc/passwd").value());
  EXPECT_FALSE(core_->Files().File(ctx_, std::string(32, 'A')).value());
  EXPECT_FALSE(core_->Files().File(ctx_, std::string(32, 'a')).value());
  // The bytes are removed and the row stays in the store, so File has to look at the disk too
  // before it gives out a path.
  ASSERT_EQ(::unlink(stored.c_str()), 0);
  EXPECT_FALSE(core_->Files().File(ctx_, (*refs)[0].ID).value());
}

TEST_F(FilesTest, AttachRefusesBeforeStoring) {
  const int64_t t = NewTask();
  const std::string good = Write(TaskFile(t, "a.txt"), "a");
  const std::string over = Sized(TaskFile(t, "over.bin"), kAttachLimit + 1);
  struct Case {
    std::vector<std::string> paths;
    std::string err;
  };
  // Eleven missing paths get the answer about the number, so the count is checked before any path
  // is. The other lists put a good file first: storing files one by one would leave that one
  // behind when the second fails. server.pem was not written, so its name alone is enough to
  // refuse it.
  const Case cases[] = {
      {std::vector<std::string>(11, TaskFile(t, "missing")), "at most 10 files"},
      {{good, over}, over + ": larger than 20 MB"},
      {{good, TaskFile(t, "missing")}, "[Errno 2] No such file or directory: '" + TaskFile(t, "missing") + "'"},
      {{good, "relative"}, "not an absolute path: 'relative'"},
      {{good, TaskFile(t, "server.pem")}, TaskFile(t, "server.pem") + ": looks like a secret or credential; not sent"},
  };
  for (const Case& c : cases) {
    auto r = core_->Files().Attach(ctx_, t, c.paths);
    EXPECT_EQ(ErrText(r), c.err);
  }
  // The folder must not even have been made. AttachStoresFiles shows that it exists after a
  // successful call.
  EXPECT_FALSE(std::filesystem::exists(core_->Env().Cfg().FilesDir));
  EXPECT_TRUE(st_->FilesOfTasks(ctx_, {t}).value().empty());
}

TEST_F(FilesTest, AttachReadsNothingThroughASwappedLink) {
  const int64_t t = NewTask();
  const std::string outside = Write(dir_.File("outside/private.txt"), "private");
  const std::string f = Write(TaskFile(t, "report.txt"), "report");
  // The hook runs after the path was allowed and before it is opened, so the link appears at a
  // moment when the first check can no longer see it.
  beforeOpen_ = [&](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink(outside, path);
  };
  auto r = core_->Files().Attach(ctx_, t, {f});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrOS)) << r.error().What();
  EXPECT_TRUE(st_->FilesOfTasks(ctx_, {t}).value().empty());
  // A relative link that stays inside the folder still works.
  Write(TaskFile(t, "inside.txt"), "inside");
  // The name is still a link to the outside file. Removing it takes away the link and not its
  // target; without this step the next write would land in the outside file.
  std::filesystem::remove(f);
  Write(f, "report");
  beforeOpen_ = [&](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink("inside.txt", path);
  };
  auto ok = core_->Files().Attach(ctx_, t, {f});
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ((*ok)[0].Size, 6);
  // One that leads to a secret-looking file of the folder is refused as
  // that file would be.
  Write(TaskFile(t, "server.pem"), "private key");
  beforeOpen_ = [&](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink("server.pem", path);
  };
  std::filesystem::remove(f);
  Write(f, "report");
  // The error names the path that was asked for and not server.pem, to which it led.
  EXPECT_EQ(ErrText(core_->Files().Attach(ctx_, t, {f})), f + ": looks like a secret or credential; not sent");
  beforeOpen_ = nullptr;
  // Of the three calls one succeeded, and it left the one row.
  EXPECT_EQ(st_->FilesOfTasks(ctx_, {t}).value().size(), 1u);
}

TEST_F(FilesTest, Notify) {
  const int64_t t = NewTask();
  // Blank text without files is refused. Below, blank text with a file is accepted, and it is
  // stored as given, not trimmed.
  EXPECT_EQ(ErrText(core_->Files().Notify(ctx_, t, "  \n", {})), "nothing to send");
  // For a task that does not exist the error text is just its id.
  EXPECT_EQ(ErrText(core_->Files().Notify(ctx_, 999999, "hi", {})), "999999");
  auto plain = core_->Files().Notify(ctx_, t, "done", {});
  ASSERT_TRUE(plain) << plain.error().What();
  // The result is a pair: the stored message, then the references of the attached files, empty
  // here.
  EXPECT_TRUE(plain->second.empty());
  EXPECT_TRUE(plain->first.Notify);
  EXPECT_EQ(plain->first.Role, "assistant");
  const std::string f = Write(TaskFile(t, "out.txt"), "out");
  auto withFile = core_->Files().Notify(ctx_, t, " ", {f});
  ASSERT_TRUE(withFile) << withFile.error().What();
  ASSERT_EQ(withFile->second.size(), 1u);
  EXPECT_EQ(withFile->first.Text, " ");
  ASSERT_TRUE(withFile->first.Files.IsList());
  EXPECT_EQ(withFile->first.Files.IfList()->at(0).Val("name").Str(), "out.txt");
  // The limit counts entries and not different files: one good file named eleven times is still
  // too many.
  EXPECT_NE(ErrText(core_->Files().Notify(ctx_, t, "x", std::vector<std::string>(11, f))), "");
}

}  // namespace
}  // namespace orim::core
