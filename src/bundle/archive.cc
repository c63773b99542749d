// Unpacking tool archives (tar.gz and zip) with libarchive as the reader
// only: every entry name is checked to stay inside the folder, only files
// and folders are made, each file is created exclusively by us and must
// have the size its header declares, and one archive makes at most 2 GiB in
// at most 50,000 files (tested on declared sizes before anything is
// written).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "bundle/bundle.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::bundle {

namespace {

Error Refused(const std::string& detail) {
  return Error(kErrArchive, fmt::format("bundle archive refused: {}", detail));
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string ReaderError(archive* a) {
  const char* s = archive_error_string(a);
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
    la_ssize_t n = archive_read_data(a, buf.get(), want);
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

enum class Kind { kTar, kZip };

orim::Result<void> Unpack(const std::string& file, const std::string& dir, Kind kind) {
  // Opening the file itself is not a refusal of the archive.
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::PathErrno("open", file, errno);
    ::close(fd);
  }
  ArchivePtr a(archive_read_new());
  if (kind == Kind::kTar) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip_seekable(a.get());
  }
  if (archive_read_open_filename(a.get(), file.c_str(), 256 << 10) != ARCHIVE_OK) {
    return Refused(ReaderError(a.get()));
  }
  budget b;
  Folders folders;
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Refused(ReaderError(a.get()));
    // A tool's tar archive is gzip-compressed; libarchive would also take
    // a plain one.
    if (kind == Kind::kTar && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return Refused("gzip: invalid header");
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto path = TRY(entryPath(dir, name));
    if (path.empty()) continue;
    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return Refused(fmt::format("entry {} is not a file or folder", base::Quote(name)));
    }
    if (type == AE_IFDIR) {
      TRY(folders.Make(path));
      continue;
    }
    const int64_t size = archive_entry_size(e);
    if (kind == Kind::kZip && size < 0) return Refused(fmt::format("entry {} is too large", base::Quote(name)));
    TRY(b.take(size));
    TRY(WriteEntry(folders, path, a.get(), size, archive_entry_perm(e)));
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
