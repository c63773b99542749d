/*
 * Checks the unpackers for gzipped tars, zips and disk images, both on good input and on archives
 * they must refuse. Each test builds its archive in a temporary folder, unpacks it into an
 * existing output folder, then looks at the files, modes and error text. Refusals must carry
 * kErrArchive, which sets a bad archive apart from an ordinary failure such as a missing file. The
 * disk image tests run shell scripts in place of the system tools and read the log those scripts
 * write.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "bundle/archivelib.h"
#include "bundle/archives.h"
#include "bundle/bundle.h"
#include "bundle/testutil.h"

namespace orim::bundle {
namespace {

using namespace testutil;
using testarchive::Entry;

TEST(EntryPath, Names) {
  // want is the resolved path, or the error text when the name is refused. A ".." is allowed while
  // the result stays inside: "a/../b" gives "/u/b", but "a/../../x" climbs out. The message quotes
  // the name, so one backslash shows as two.
  struct Case {
    const char *name, *want;
  } cases[] = {
      {"./", ""},
      {".", ""},
      {"./bin/x", "/u/bin/x"},
      {"bin/", "/u/bin"},
      {"a/./b", "/u/a/b"},
      {"a/../b", "/u/b"},
      {"../x", "bundle archive refused: entry \"../x\" leaves the folder"},
      {"/etc/x", "bundle archive refused: entry \"/etc/x\" leaves the folder"},
      {"a/../../x", "bundle archive refused: entry \"a/../../x\" leaves the folder"},
      {"a\\b", "bundle archive refused: entry \"a\\\\b\" has a backslash"},
      {"./..", "bundle archive refused: entry \"..\" leaves the folder"},
  };
  for (const auto& c : cases) {
    auto p = entryPath("/u", c.name);
    EXPECT_EQ(p ? *p : p.error().What(), c.want) << c.name;
    if (!p) {
      EXPECT_TRUE(Is(p.error(), kErrArchive));
    }
  }
}

TEST(Untar, FilesFoldersAndModes) {
  // Modes are normalized, not copied: the executable stored as 0700 must come out as 0755. No
  // entry exists for bin or doc, so untar has to create the parents of a file itself.
  TempDir d;
  testarchive::TarGz(d / "a.tar.gz", {{"./", "", 'd', 0755},
                                      {"./bin/x", "run", 'f', 0700},
                                      {"./doc/readme", "read", 'f', 0644},
                                      {"./empty/", "", 'd', 0755}});
  fs::create_directories(d / "out");
  auto r = untar(d / "a.tar.gz", d / "out");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(Read(d / "out/bin/x"), "run");
  EXPECT_EQ(Mode(d / "out/bin/x"), 0755u);
  EXPECT_EQ(Mode(d / "out/doc/readme"), 0644u);
  EXPECT_TRUE(fs::is_directory(d / "out/empty"));
}

TEST(Untar, Refusals) {
  TempDir d;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {"dotdot", {{"../x", "x"}}, "bundle archive refused: entry \"../x\" leaves the folder"},
      {"absolute", {{"/etc/x", "x"}}, "bundle archive refused: entry \"/etc/x\" leaves the folder"},
      {"backslash", {{"a\\b", "x"}}, "bundle archive refused: entry \"a\\\\b\" has a backslash"},
      {"symlink", {{"bin/x", "x"}, {"bin/l", "", 's', 0777, "x"}},
       "bundle archive refused: entry \"bin/l\" is not a file or folder"},
      {"hard link", {{"bin/x", "x"}, {"bin/h", "", 'h', 0644, "bin/x"}},
       "bundle archive refused: entry \"bin/h\" is not a file or folder"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string archive = d / ("t" + std::to_string(i) + ".tar.gz");
    // i is advanced here, after the archive name has used it, so both share one number and each
    // case unpacks into a folder of its own.
    const std::string out = d / ("o" + std::to_string(i++));
    fs::create_directories(out);
    testarchive::TarGz(archive, c.entries);
    auto r = untar(archive, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What(), c.want) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrArchive)) << c.name;
  }
  EXPECT_FALSE(fs::exists(d.path + "/../x") && Read(d.path + "/../x") == "x");

  Write(d / "junk.tar.gz", "not gzip at all, not tar either");
  auto junk = untar(d / "junk.tar.gz", d / "o0");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(Is(junk.error(), kErrArchive));
  // A plain tar is not a tool archive.
  {
    // No gzip filter is added to this writer, so the file is a valid tar that fails only for lack
    // of the gzip header.
    archive* w = archive_write_new();
    archive_write_set_format_pax_restricted(w);
    archive_write_open_filename(w, (d / "plain.tar").c_str());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "x");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, 0);
    archive_write_header(w, e);
    archive_entry_free(e);
    archive_write_close(w);
    archive_write_free(w);
  }
  EXPECT_EQ(untar(d / "plain.tar", d / "o0").error().What(), "bundle archive refused: gzip: invalid header");
  auto missing = untar(d / "none.tar.gz", d / "o0");
  ASSERT_FALSE(missing);
  // A file that can't be opened says nothing about its content, so the error must not be marked as
  // a refused archive.
  EXPECT_FALSE(Is(missing.error(), kErrArchive));
}

TEST(Untar, DeclaredBytesOverTheBudgetAreRefusedUnwritten) {
  TempDir d;
  // The size is one byte over the limit of 2147483648. The archive holds only the header, so the
  // refusal has to come from the declared size, before any data is read or a file created.
  testarchive::TarGzDeclaring(d / "big.tar.gz", "big", int64_t{2147483649});
  fs::create_directories(d / "out");
  auto r = untar(d / "big.tar.gz", d / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "bundle archive refused: unpacks to more than 2147483648 bytes or 50000 files");
  EXPECT_FALSE(fs::exists(d / "out/big"));

  budget b;
  // The limit is inclusive: taking exactly the whole budget works, and the next single byte fails.
  EXPECT_TRUE(b.take(2147483648));
  EXPECT_FALSE(b.take(1));
}

TEST(Untar, FileCountLimit) {
  TempDir d;
  std::vector<Entry> entries;
  // These entries are empty, so only the count can reach a limit. The folder "f" has no entry of
  // its own and doesn't use up one of the 50000.
  for (int i = 0; i < 50000; ++i) entries.push_back({"f/" + std::to_string(i), ""});
  testarchive::TarGz(d / "max.tar.gz", entries);
  entries.push_back({"f/last", ""});
  testarchive::TarGz(d / "over.tar.gz", entries);
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  auto ok = untar(d / "max.tar.gz", d / "a");
  ASSERT_TRUE(ok) << ok.error().What();
  auto over = untar(d / "over.tar.gz", d / "b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().What(), "bundle archive refused: unpacks to more than 2147483648 bytes or 50000 files");
  // untar doesn't remove what it wrote before the refusal, so cleaning the output folder is up to
  // its caller.
  EXPECT_TRUE(fs::exists(d / "b/f/49999"));
  EXPECT_FALSE(fs::exists(d / "b/f/last"));
}

TEST(Untar, GzipBombStaysInSmallMemory) {
  TempDir d;
  // 256 MiB of zeros in one entry compress to about 250 KiB.
  const int64_t size = int64_t{256} << 20;
  {
    // The header is borrowed from this helper because its size and checksum fields are already
    // right for the zeros that follow. It is read back uncompressed as one 512-byte block.
    testarchive::TarGzDeclaring(d / "head.tar.gz", "zeros", size);
    // Rewrite as one gzip stream: the header, the zeros and the end blocks.
    gzFile in = gzopen((d / "head.tar.gz").c_str(), "rb");
    char header[512];
    ASSERT_EQ(gzread(in, header, sizeof header), 512);
    gzclose(in);
    gzFile out = gzopen((d / "bomb.tar.gz").c_str(), "wb9");
    gzwrite(out, header, sizeof header);
    const std::string zeros(1 << 20, '\0');
    // 256 rounds of 1 MiB. The size is a multiple of 512, so the data needs no padding before the
    // end blocks.
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(zeros.size())) {
      gzwrite(out, zeros.data(), static_cast<unsigned>(zeros.size()));
    }
    // Two 512-byte blocks of zeros mark the end of a tar.
    gzwrite(out, std::string(1024, '\0').data(), 1024);
    gzclose(out);
  }
  EXPECT_LT(fs::file_size(d / "bomb.tar.gz"), 2u << 20);
  // ru_maxrss is a high-water mark, so the difference shows only growth beyond the earlier peak,
  // which already includes building the archive. The bound of 32 * 1024 kilobytes is 32 MiB, an
  // eighth of the unpacked size; holding the whole entry in memory would exceed it.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  fs::create_directories(d / "out");
  auto r = untar(d / "bomb.tar.gz", d / "out");
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(d / "out/zeros")), size);
  // Peak memory grew by far less than the unpacked size (kilobytes).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024);
}

TEST(Unzip, Entries) {
  TempDir d;
  testarchive::Zip(d / "a.zip", {{"bin/", "", 'd', 0755}, {"bin/x.exe", "exe", 'f', 0755}, {"readme", "r", 'f', 0644}});
  fs::create_directories(d / "a");
  auto ok = unzip(d / "a.zip", d / "a");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(Read(d / "a/bin/x.exe"), "exe");
  EXPECT_EQ(Mode(d / "a/bin/x.exe"), 0755u);
  EXPECT_EQ(Mode(d / "a/readme"), 0644u);

  // A repeated name must not overwrite the first file: the second entry fails and "one" stays on
  // disk.
  testarchive::Zip(d / "twice.zip", {{"x", "one"}, {"x", "two"}});
  fs::create_directories(d / "t");
  auto twice = unzip(d / "twice.zip", d / "t");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), kErrArchive));
  EXPECT_TRUE(twice.error().What().find("file exists") != std::string::npos) << twice.error().What();
  EXPECT_EQ(Read(d / "t/x"), "one");

  testarchive::Zip(d / "link.zip", {{"l", "", 's', 0777, "x"}});
  fs::create_directories(d / "l");
  EXPECT_EQ(unzip(d / "link.zip", d / "l").error().What(), "bundle archive refused: entry \"l\" is not a file or folder");

  // The data is five bytes, so the headers are wrong by one in each direction. Both a file longer
  // than declared and one shorter must be refused.
  for (uint32_t declared : {4u, 6u}) {
    testarchive::ZipLying(d / "lie.zip", "lie", "12345", declared);
    const std::string out = d / ("lie" + std::to_string(declared));
    fs::create_directories(out);
    auto lie = unzip(d / "lie.zip", out);
    ASSERT_FALSE(lie) << declared;
    EXPECT_TRUE(Is(lie.error(), kErrArchive)) << lie.error().What();
  }
}

// The zip reader turns a backslash in a name into a slash; the name the
// zip stores is what is checked, with and without zip64 records.
TEST(Unzip, NamesAreCheckedAsStored) {
  TempDir d;
  struct {
    std::vector<Entry> entries;
    const char* options;
    std::string want;  // "" unpacks
  } cases[] = {
      {{{"a\\b", "x"}}, nullptr, "bundle archive refused: entry \"a\\\\b\" has a backslash"},
      {{{"a\\b", "x"}}, "zip:zip64", "bundle archive refused: entry \"a\\\\b\" has a backslash"},
      {{{"ok", "1"}, {"bin\\x", "2"}}, nullptr, "bundle archive refused: entry \"bin\\\\x\" has a backslash"},
      {{{"bin/", "", 'd', 0755}, {"bin\\x", "", 'd', 0755}}, nullptr,
       "bundle archive refused: entry \"bin\\\\x/\" has a backslash"},  // the writer adds the "/"
      {{{"ok", "1"}, {"bin/x", "2"}}, "zip:zip64", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The archive is named before n is advanced in the second declarator, so 0.zip unpacks into
    // folder 0.
    const std::string zip = d / (std::to_string(n) + ".zip"), out = d / std::to_string(n++);
    SCOPED_TRACE(c.entries.back().name);
    testarchive::Zip(zip, c.entries, c.options);
    fs::create_directories(out);
    auto r = unzip(zip, out);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(Read(out + "/ok"), "1");
      EXPECT_EQ(Read(out + "/bin/x"), "2");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrArchive));
    EXPECT_EQ(r.error().What(), c.want);
    // These are the paths a converted backslash would have produced, so finding one would mean the
    // check ran on the changed name.
    EXPECT_FALSE(fs::exists(out + "/a/b") || fs::exists(out + "/bin/x"));
  }
  // The names follow their entries when the directory lists them in
  // another order than their data.
  testarchive::ZipStored(d / "r.zip", {{"first", "1"}, {"second", "2"}}, true);
  fs::create_directories(d / "r");
  auto r = unzip(d / "r.zip", d / "r");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(Read(d / "r/first"), "1");
  EXPECT_EQ(Read(d / "r/second"), "2");
  // The directory lists the bad name first although its data comes second. Matching names to
  // entries by position alone would pair them wrongly.
  testarchive::ZipStored(d / "rb.zip", {{"ok", "1"}, {"a\\b", "2"}}, true);
  fs::create_directories(d / "rb");
  EXPECT_EQ(unzip(d / "rb.zip", d / "rb").error().What(), "bundle archive refused: entry \"a\\\\b\" has a backslash");
}

// Fake hdiutil and ditto that log their calls; an image whose content
// names "fail-attach" or "fail-copy" makes that step fail.
struct FakeMac {
  TempDir d;
  Options o;
  // Sets up the scripts and points the options at them. TMPDIR is set for the whole process, so
  // that mount points made under it land in d, where Mounts() can find them.
  FakeMac() {
    // The path of the log is spliced in between raw strings. On attach, the loop leaves the last
    // argument, the image, in "last", and $6 is the folder after -mountpoint. The image's own text
    // becomes the app's executable, which is how a "fail-copy" marker reaches the second script.
    // The attach failure prints to standard output with blanks around it.
    Write(d / "hdiutil", R"(#!/bin/sh
echo "hdiutil $*" >> ")" + d.path + R"(/calls"
case "$1" in
attach)
  for last; do :; done
  if grep -q fail-attach "$last"; then echo "  attach failed: no such image  "; exit 1; fi
  mnt="$6"; mkdir -p "$mnt/Chromium.app/Contents/MacOS"; cp "$last" "$mnt/Chromium.app/Contents/MacOS/Chromium";;
detach) rm -rf "$2/Chromium.app";;
esac
)");
    // This failure goes to standard error with status 3, so together with the other script both
    // output streams are covered.
    Write(d / "ditto", R"(#!/bin/sh
echo "ditto $*" >> ")" + d.path + R"(/calls"
if grep -q fail-copy "$1/Contents/MacOS/Chromium"; then echo "ditto: copy failed" >&2; exit 3; fi
cp -R "$1" "$2"
)");
    fs::permissions(d / "hdiutil", fs::perms::owner_all);
    fs::permissions(d / "ditto", fs::perms::owner_all);
    o.Hdiutil = d / "hdiutil";
    o.Ditto = d / "ditto";
    ::setenv("TMPDIR", d.path.c_str(), 1);
  }
  // The folder is deleted with d right after this body, so later tests must not inherit a TMPDIR
  // that points to it.
  ~FakeMac() { ::unsetenv("TMPDIR"); }
  std::vector<std::string> Mounts() {
    std::vector<std::string> out;
    for (const auto& n : Names(d.path)) {
      if (n.starts_with("orim-chromium-")) out.push_back(n);
    }
    return out;
  }
};

TEST(DiskImage, AttachCopyDetach) {
  FakeMac mac;
  Write(mac.d / "img.dmg", "chromium binary");
  fs::create_directories(mac.d / "out");
  auto r = unpackBrowserDiskImage(base::Context(), mac.d / "img.dmg", mac.d / "out", mac.o);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(Read(mac.d / "out/Chromium.app/Contents/MacOS/Chromium"), "chromium binary");
  EXPECT_TRUE(mac.Mounts().empty());
  const std::string calls = Read(mac.d / "calls");
  EXPECT_TRUE(calls.starts_with("hdiutil attach -readonly -nobrowse -noautoopen -mountpoint ")) << calls;
  // The leading newline makes the match start a log line, so the word inside another call's
  // arguments doesn't count.
  EXPECT_NE(calls.find("\nditto "), std::string::npos);
  EXPECT_NE(calls.find("\nhdiutil detach "), std::string::npos);
}

TEST(DiskImage, FailedAttachLeavesNoMountPoint) {
  FakeMac mac;
  Write(mac.d / "img.dmg", "fail-attach");
  fs::create_directories(mac.d / "out");
  auto r = unpackBrowserDiskImage(base::Context(), mac.d / "img.dmg", mac.d / "out", mac.o);
  ASSERT_FALSE(r);
  // The message joins the tool's name, its exit status and its output with the surrounding blanks
  // trimmed.
  EXPECT_EQ(r.error().What(), "hdiutil: exit status 1: attach failed: no such image");
  EXPECT_TRUE(mac.Mounts().empty());
  // Nothing was mounted, so a detach must not be tried.
  EXPECT_EQ(Read(mac.d / "calls").find("detach"), std::string::npos);
}

TEST(DiskImage, FailedCopyStillDetaches) {
  FakeMac mac;
  Write(mac.d / "img.dmg", "fail-copy");
  fs::create_directories(mac.d / "out");
  auto r = unpackBrowserDiskImage(base::Context(), mac.d / "img.dmg", mac.d / "out", mac.o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "ditto: exit status 3: ditto: copy failed");
  // The image was attached before the copy failed, so it still has to be detached, and the error
  // reported is the copy's.
  EXPECT_NE(Read(mac.d / "calls").find("hdiutil detach"), std::string::npos);
  EXPECT_TRUE(mac.Mounts().empty());
}

TEST(ArchiveLibraryTest, OpenedOnce) {
  auto a = ArchiveLibrary();
  ASSERT_TRUE(a) << a.error().What();
  // Compares the values inside the two results: a second call must give the same library, not open
  // another.
  EXPECT_EQ(*a, *ArchiveLibrary());
}

}  // namespace
}  // namespace orim::bundle
