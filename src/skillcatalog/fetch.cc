// Obtaining a skill's files and proving them against the catalogue: the
// built-in tree, downloads of pinned archives from the allowed host, the
// bounded archive reader and the exact-set rule.
#include <zlib.h>

#include <memory>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "bundle/archivelib.h"
#include "paths/paths.h"
#include "skillcatalog/skillcatalog.h"

namespace orim::skillcatalog {

namespace urls = boost::urls;

// The maker's public download host. A release build names the real host
// here; nothing else refers to it.
inline constexpr const char* kDownloadHost = "downloads.kelmo.example";

const std::vector<std::string>& DefaultHosts() {
  static const std::vector<std::string> hosts{kDownloadHost};
  return hosts;
}

// ---- the exact-set rule and the built-in source

Result<void> CheckFiles(const Files& files, const Entry& entry) {
  if (files.size() != entry.Files.size()) {
    return Wrapf(kErrHashMismatch, fmt::format("{} files, expected {}", files.size(), entry.Files.size()));
  }
  for (const auto& f : entry.Files) {
    auto it = files.find(f.Path);
    if (it == files.end() || static_cast<int64_t>(it->second.size()) != f.Size || SHA(it->second) != f.SHA256) {
      return Wrapf(kErrHashMismatch, f.Path);
    }
  }
  return Ok();
}

Result<Files> EmbeddedFetcher::Fetch(const base::Context&, const Entry& entry) const {
  const skillcatalog::FS& tree = FS ? *FS : EmbeddedFS();
  Files out;
  for (const auto& f : entry.Files) {
    auto data = tree.ReadFile(paths::Clean("data/skills/" + entry.Slug + "/" + f.Path));
    if (!data) return Wrapf(kErrHashMismatch, f.Path + " missing");
    out[f.Path] = std::move(*data);
  }
  TRY(CheckFiles(out, entry));
  return out;
}

Result<Files> Resolve(const base::Context& ctx, const Fetcher* local, const Fetcher* remote, const Entry& entry) {
  if (local) {
    if (auto files = local->Fetch(ctx, entry)) return files;
  }
  if (remote && entry.Archive) return remote->Fetch(ctx, entry);
  return Errorf("{}: no verified source", entry.Slug);
}

// ---- URLs

std::vector<std::string> HTTPFetcher::hosts() const { return Hosts ? *Hosts : DefaultHosts(); }

Result<void> HTTPFetcher::CheckURL(std::string_view text) const {
  if (outbound::CheckTarget(outbound::AllowList(hosts()), text)) return Sentinel(kErrHostNotAllowed);
  return Ok();
}

Result<void> HTTPFetcher::checkArchiveURL(std::string_view text) const {
  TRY(CheckURL(text));
  auto u = urls::parse_uri(text);
  const std::string path(u->path());
  const std::string_view prefix = Prefix.empty() ? kDefaultPrefix : std::string_view(Prefix);
  if (u->has_query() || paths::Clean(path) != path || !base::HasPrefix(path, prefix) ||
      !base::HasSuffix(path, ".tar.gz")) {
    return Sentinel(kErrHostNotAllowed);
  }
  return Ok();
}

// ---- downloads

namespace {

// The download's failure: a refused URL is a host not allowed, anything
// else a failed download with the (masked) cause.
Error DownloadError(const Error& err) {
  if (err.Detail<outbound::Refused>()) return Sentinel(kErrHostNotAllowed);
  // The cause of a failed request, without the request's own words.
  const Error& cause = &err.Kind() == &outbound::kErrRequest && err.Cause() ? *err.Cause() : err;
  return Wrapf(kErrDownloadFailed, outbound::RedactError(cause).What());
}

}  // namespace

Result<Files> HTTPFetcher::Fetch(const base::Context& ctx0, const Entry& entry) const {
  if (!entry.Archive) return Errorf("{}: no archive", entry.Slug);
  TRY(checkArchiveURL(entry.Archive->URL));

  // Without a given client: a private one that ignores the owner's proxy,
  // refuses private and local addresses and bounds the whole download.
  base::Context ctx = ctx0;
  base::Canceller cancel;
  outbound::Client client;
  if (Client) {
    client = *Client;
  } else {
    outbound::Options o;
    o.Timeout = kDownloadTimeout;
    o.MaxResponse = kMaxArchive + 1;
    o.SSRFGuard = true;
    client = outbound::New(std::move(o));
    std::tie(ctx, cancel) = ctx0.WithTimeout(kDownloadTimeout);
  }
  ctx = outbound::WithLimit(ctx, kMaxArchive + 1);
  const outbound::FetchRules rules{outbound::AllowList(hosts()), kMaxRedirects, {}};
  auto resp = outbound::Fetch(ctx, client.Transport(), entry.Archive->URL, rules);
  if (!resp) {
    if (Is(resp.error(), outbound::kErrTooLarge)) return Wrapf(kErrHashMismatch, "archive");
    return DownloadError(resp.error());
  }
  if (resp->StatusCode != 200) {
    resp->Body.Close();
    return Wrapf(kErrDownloadFailed, fmt::format("HTTP {}", resp->StatusCode));
  }
  std::string body;
  auto read = outbound::ReadBody(resp->Body, body, kMaxArchive);
  if (!read) {
    if (Is(read.error(), outbound::kErrTooLarge)) return Wrapf(kErrHashMismatch, "archive");
    return DownloadError(read.error());
  }
  if (auto live = ctx.Err(); !live) return DownloadError(live.error());
  if (read->Over || read->Hex() != entry.Archive->SHA256) return Wrapf(kErrHashMismatch, "archive");
  Files files = TRY(Unpack(body));
  TRY(CheckFiles(files, entry));
  return files;
}

// ---- the archive reader

namespace {

// The loaded library: Unpack opens it before any of this runs.
const bundle::ArchiveLib& AL() { return **bundle::ArchiveLibrary(); }

// Inflates a gzip stream (concatenated members too) into libarchive, at
// most kMaxStream bytes: past the cap the reader sees the end of its data.
struct Inflater {
  std::string_view in;
  z_stream z{};
  bool open = false;
  bool done = false;
  std::string err;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
  int64_t total = 0;
  static constexpr size_t kChunk = 64 << 10;

  ~Inflater() {
    if (open) inflateEnd(&z);
  }

  // A gzip header is checked before the tar reader starts.
  bool Start() {
    if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
        in[2] != 8) {
      err = in.empty() ? "EOF" : "gzip: invalid header";
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      err = "gzip: cannot start";
      return false;
    }
    open = true;
    return true;
  }

  // The next inflated bytes: >0 bytes, 0 at the end (or the cap), -1 on an
  // error (err says which).
  la_ssize_t Next(const void** out) {
    if (done || total >= kMaxStream) return 0;
    const size_t room = static_cast<size_t>(std::min<int64_t>(kChunk, kMaxStream - total));
    z.next_out = reinterpret_cast<Bytef*>(buf.get());
    z.avail_out = static_cast<uInt>(room);
    while (z.avail_out == room) {
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        if (z.avail_in == 0) {
          done = true;
          break;
        }
        inflateReset(&z);  // another member follows
        continue;
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        err = "unexpected EOF";
        return -1;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = z.msg ? fmt::format("gzip: {}", z.msg) : "gzip: invalid data";
        return -1;
      }
    }
    const size_t n = room - z.avail_out;
    total += static_cast<int64_t>(n);
    *out = buf.get();
    return static_cast<la_ssize_t>(n);
  }
};

la_ssize_t ReadCallback(archive* a, void* data, const void** out) {
  auto* inf = static_cast<Inflater*>(data);
  la_ssize_t n = inf->Next(out);
  if (n < 0) AL().archive_set_error(a, EINVAL, "%s", inf->err.c_str());
  return n;
}

struct ArchiveFree {
  void operator()(archive* a) const { AL().archive_read_free(a); }
};

std::string ReaderError(archive* a) {
  const char* s = AL().archive_error_string(a);
  return s ? s : "archive read error";
}

}  // namespace

Result<Files> Unpack(std::string_view data, UnpackStats* stats) {
  Inflater inf;
  inf.in = data;
  if (!inf.Start()) return Wrapf(kErrUnsafeArchive, inf.err);
  struct Count {
    Inflater& inf;
    UnpackStats* stats;
    ~Count() {
      if (stats) stats->Inflated = inf.total;
    }
  } count{inf, stats};

  if (auto lib = bundle::ArchiveLibrary(); !lib) return std::unexpected(lib.error());
  std::unique_ptr<archive, ArchiveFree> a(AL().archive_read_new());
  AL().archive_read_support_format_tar(a.get());
  if (AL().archive_read_open(a.get(), &inf, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return Wrapf(kErrUnsafeArchive, ReaderError(a.get()));
  }
  Files out;
  int64_t total = 0;
  auto content = std::make_unique_for_overwrite<char[]>(kMaxFileSize + 1);
  while (true) {
    archive_entry* e = nullptr;
    int r = AL().archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return out;
    if (r != ARCHIVE_OK) return Wrapf(kErrUnsafeArchive, ReaderError(a.get()));
    const char* raw = AL().archive_entry_pathname(e);
    const std::string stored = raw ? raw : "";
    const mode_t type = AL().archive_entry_filetype(e);
    if (type == AE_IFDIR) continue;
    std::string name = stored;
    if (base::HasPrefix(name, "./")) name.erase(0, 2);
    const int64_t declared = AL().archive_entry_size(e);
    auto refuse = [&] { return Wrapf(kErrUnsafeArchive, base::Quote(stored)); };
    if (type != AE_IFREG || AL().archive_entry_hardlink(e) != nullptr || !ValidPath(name) || declared > kMaxFileSize ||
        out.size() >= kMaxFiles) {
      return refuse();
    }
    int64_t got = 0;
    while (got <= kMaxFileSize) {
      la_ssize_t n = AL().archive_read_data(a.get(), content.get() + got, static_cast<size_t>(kMaxFileSize + 1 - got));
      if (n < 0) return refuse();
      if (n == 0) break;
      got += n;
    }
    if (got != declared) return refuse();
    total += got;
    if (total > kMaxSkillSize) return Wrapf(kErrUnsafeArchive, "too large");
    out[name] = std::string(content.get(), static_cast<size_t>(got));
  }
}

}  // namespace orim::skillcatalog
