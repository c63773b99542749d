// Unpacking tool archives (tar.gz and zip) with libarchive as the reader
// only: every entry name is checked to stay inside the folder, only files
// and folders are made, each file is created exclusively by us and must
// have the size its header declares, and one archive makes at most 2 GiB in
// at most 50,000 files (tested on declared sizes before anything is
// written).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "bundle/archivelib.h"
#include "bundle/bundle.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::bundle {

namespace {

// The loaded library: Unpack opens it before any of this runs.
const ArchiveLib& AL() { return **ArchiveLibrary(); }

Error Refused(const std::string& detail) {
  return Error(kErrArchive, fmt::format("bundle archive refused: {}", detail));
}

struct ArchiveCloser {
  void operator()(archive* a) const { AL().archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string ReaderError(archive* a) {
  const char* s = AL().archive_error_string(a);
  return s ? s : "archive read error";
}

// Folders made during one unpack, so that a folder holding many files is
// created once.
struct Folders {
  std::set<std::string> made;
  orim::Result<void> Make(const std::string& dir) {
    if (made.count(dir)) return Ok();
    TRY(winacl::MkdirAll(dir, 0755));
    made.insert(dir);
    return Ok();
  }
};

// writeEntry with the folder cache: the file is created exclusively, its
// data copied up to the declared size plus one byte.
orim::Result<void> WriteEntry(Folders& folders, const std::string& path, archive* a, int64_t size, mode_t mode) {
  TRY(folders.Make(paths::Dir(path)));
  auto f = winacl::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode & 0111) ? 0755 : 0644);
  if (!f) return Refused(f.error().What());
  constexpr size_t kChunk = 256 << 10;
  static thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
  int64_t total = 0;
  std::optional<Error> failure;
  while (total <= size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), size + 1 - total));
    la_ssize_t n = AL().archive_read_data(a, buf.get(), want);
    if (n < 0) {
      failure = Refused(ReaderError(a));
      break;
    }
    if (n == 0) break;
    if (auto w = f->WriteAll(std::string_view(buf.get(), static_cast<size_t>(n))); !w) {
      failure = Refused(w.error().What());
      break;
    }
    total += n;
  }
  auto c = f->Close();
  if (failure) return *failure;
  if (!c) return Refused(c.error().What());
  if (total != size) {
    return Refused(fmt::format("entry {} is not the size its header says", path.substr(path.rfind('/') + 1)));
  }
  return Ok();
}

Error BadZip() { return Refused("zip: not a valid zip file"); }

uint64_t Le(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The zip's entry names as its central directory stores them, in the order
// libarchive hands the entries out: by the offset of their local header,
// and of two entries at one offset only the first. libarchive turns every
// backslash in a zip name into a slash (and gives no raw form), which would
// unpack a name that must be refused as a path with folders.
orim::Result<std::vector<std::string>> ZipNames(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.seekg(0, std::ios::end)) return BadZip();
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  auto readAt = [&](uint64_t at, uint64_t n) -> std::optional<std::string> {
    if (at > size || n > size - at) return std::nullopt;
    std::string b(n, '\0');
    if (!in.seekg(static_cast<std::streamoff>(at)) || !in.read(b.data(), static_cast<std::streamsize>(n))) {
      return std::nullopt;
    }
    return b;
  };
  // The end record: the last one whose comment fits in the file.
  constexpr uint64_t kEnd = 22;
  const uint64_t tail_len = std::min<uint64_t>(size, kEnd + 0xffff);
  auto tail = readAt(size - tail_len, tail_len);
  if (!tail || tail_len < kEnd) return BadZip();
  std::optional<uint64_t> end_at;
  for (uint64_t i = tail_len - kEnd + 1; i-- > 0;) {
    if (tail->compare(i, 4, "PK\5\6") == 0 && i + kEnd + Le(*tail, i + 20, 2) <= tail_len) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return BadZip();
  uint64_t record = size - tail_len + *end_at;
  uint64_t count = Le(*tail, *end_at + 10, 2);
  uint64_t cd_size = Le(*tail, *end_at + 12, 4);
  uint64_t cd_off = Le(*tail, *end_at + 16, 4);
  // A zip64 end record, found through the locator right before the end record.
  if (auto loc = record >= 20 ? readAt(record - 20, 20) : std::nullopt; loc && loc->starts_with("PK\6\7")) {
    const uint64_t at = Le(*loc, 8, 8);
    auto end64 = readAt(at, 56);
    if (!end64 || !end64->starts_with("PK\6\6")) return BadZip();
    record = at;
    count = Le(*end64, 32, 8);
    cd_size = Le(*end64, 40, 8);
    cd_off = Le(*end64, 48, 8);
  }
  // Data before the zip (a self-extracting stub) shifts every offset alike.
  if (cd_off > record || cd_size > record - cd_off) return BadZip();
  auto cd = readAt(record - cd_size, cd_size);
  if (!cd) return BadZip();
  struct Named {
    uint64_t offset;
    std::string name;
  };
  std::vector<Named> entries;
  size_t pos = 0;
  for (uint64_t k = 0; k < count; ++k) {
    if (pos + 46 > cd->size() || cd->compare(pos, 4, "PK\1\2") != 0) return BadZip();
    const size_t name_len = Le(*cd, pos + 28, 2), extra_len = Le(*cd, pos + 30, 2), comment_len = Le(*cd, pos + 32, 2);
    if (pos + 46 + name_len + extra_len + comment_len > cd->size()) return BadZip();
    uint64_t offset = Le(*cd, pos + 42, 4);
    if (offset == 0xffffffff) {
      // The zip64 extra field holds the 64-bit values whose short fields
      // are all ones, in the order: uncompressed size, compressed size, offset.
      const std::string_view extra = std::string_view(*cd).substr(pos + 46 + name_len, extra_len);
      for (size_t e = 0; e + 4 <= extra.size();) {
        const size_t len = Le(extra, e + 2, 2);
        if (e + 4 + len > extra.size()) break;
        if (Le(extra, e, 2) == 0x0001) {
          size_t at = e + 4;
          if (Le(*cd, pos + 24, 4) == 0xffffffff) at += 8;
          if (Le(*cd, pos + 20, 4) == 0xffffffff) at += 8;
          if (at + 8 > e + 4 + len) return BadZip();
          offset = Le(extra, at, 8);
          break;
        }
        e += 4 + len;
      }
    }
    entries.push_back({offset, cd->substr(pos + 46, name_len)});
    pos += 46 + name_len + extra_len + comment_len;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Named& a, const Named& b) { return a.offset < b.offset; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Named& a, const Named& b) { return a.offset == b.offset; }),
                entries.end());
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

enum class Kind { kTar, kZip };

orim::Result<void> Unpack(const std::string& file, const std::string& dir, Kind kind) {
  // Opening the file itself is not a refusal of the archive.
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::PathErrno("open", file, errno);
    ::close(fd);
  }
  if (auto lib = ArchiveLibrary(); !lib) return std::unexpected(lib.error());
  ArchivePtr a(AL().archive_read_new());
  if (kind == Kind::kTar) {
    AL().archive_read_support_filter_gzip(a.get());
    AL().archive_read_support_format_tar(a.get());
  } else {
    AL().archive_read_support_format_zip_seekable(a.get());
  }
  if (AL().archive_read_open_filename(a.get(), file.c_str(), 256 << 10) != ARCHIVE_OK) {
    return Refused(ReaderError(a.get()));
  }
  std::vector<std::string> zip_names;
  if (kind == Kind::kZip) zip_names = TRY(ZipNames(file));
  budget b;
  Folders folders;
  for (size_t index = 0;; ++index) {
    archive_entry* e = nullptr;
    int r = AL().archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      if (kind == Kind::kZip && index != zip_names.size()) return BadZip();
      break;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Refused(ReaderError(a.get()));
    // A tool's tar archive is gzip-compressed; libarchive would also take
    // a plain one.
    if (kind == Kind::kTar && AL().archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return Refused("gzip: invalid header");
    }
    std::string name;
    if (kind == Kind::kZip) {
      if (index >= zip_names.size()) return BadZip();
      name = std::move(zip_names[index]);
    } else {
      const char* stored = AL().archive_entry_pathname(e);
      name = stored ? stored : "";
    }
    auto path = TRY(entryPath(dir, name));
    if (path.empty()) continue;
    const mode_t type = AL().archive_entry_filetype(e);
    if (AL().archive_entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return Refused(fmt::format("entry {} is not a file or folder", base::Quote(name)));
    }
    if (type == AE_IFDIR) {
      TRY(folders.Make(path));
      continue;
    }
    const int64_t size = AL().archive_entry_size(e);
    if (kind == Kind::kZip && size < 0) return Refused(fmt::format("entry {} is too large", base::Quote(name)));
    TRY(b.take(size));
    TRY(WriteEntry(folders, path, a.get(), size, AL().archive_entry_perm(e)));
  }
  return Ok();
}

}  // namespace

orim::Result<void> budget::take(int64_t declared) {
  bytes += declared;
  files += 1;
  if (bytes > kMaxBytes || files > kMaxFiles) {
    return Refused(fmt::format("unpacks to more than {} bytes or {} files", kMaxBytes, kMaxFiles));
  }
  return Ok();
}

orim::Result<std::string> entryPath(const std::string& dir, std::string_view name) {
  if (base::HasPrefix(name, "./")) name.remove_prefix(2);
  if (name.find('\\') != std::string_view::npos) {
    return Refused(fmt::format("entry {} has a backslash", base::Quote(name)));
  }
  std::string_view rest = name;
  if (base::HasSuffix(rest, "/")) rest.remove_suffix(1);
  if (rest.empty() || rest == ".") return std::string();
  const std::string clean = paths::Clean(rest);
  if (rest.front() == '/' || clean == ".." || base::HasPrefix(clean, "../")) {
    return Refused(fmt::format("entry {} leaves the folder", base::Quote(name)));
  }
  return paths::Join({dir, clean});
}

orim::Result<void> untar(const std::string& archive, const std::string& dir) { return Unpack(archive, dir, Kind::kTar); }
orim::Result<void> unzip(const std::string& archive, const std::string& dir) { return Unpack(archive, dir, Kind::kZip); }

}  // namespace orim::bundle
