// Ensure: recognise, or download, verify, unpack, record, move into place
// and link each pinned tool.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "bundle/bundle.h"
#include "bundle/fsutil.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::bundle {

namespace {

// One Ensure at a time in this process.
std::mutex install_mu;

// Detection runs on the first call that finds no Host in the options; later calls share the
// result.
const engine::Host& DetectedHost() {
  static const engine::Host h = engine::DetectHost();
  return h;
}

void Log(const Options& o, const std::string& line) {
  if (o.Logf) o.Logf(line);
}

// The error_code overload does not throw on a file-system error, which matters because install's
// Cleanup calls this from its destructor.
void RemoveAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

orim::Result<void> Rename(const Options& o, const std::string& from, const std::string& to) {
  const int rc = o.Rename ? o.Rename(from, to) : ::rename(from.c_str(), to.c_str());
  // An errno of 0 would read as success in the message, so EIO stands in for it.
  if (rc != 0) return fsutil::RenameError(from, to, errno != 0 ? errno : EIO);
  return Ok();
}

std::string NowBase36() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Base36(static_cast<uint64_t>(ns));
}

// The exclusive lock of the bundle root, held for one Ensure so that the
// install command and a running server never unpack into one data
// directory at once (each would prune the other's unpack folders).
class RootLock {
 public:
  RootLock(const base::Context& ctx, const std::string& root) {
    if (!winacl::MkdirAll(root, 0755)) return;
    auto f = winacl::OpenFile(paths::Join({root, ".lock"}), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!f) return;
    // Release takes the descriptor out of f, which would otherwise close it, and with it the lock,
    // at the end of the constructor.
    fd_ = f->Release();
    // A blocking flock would not notice ctx ending, so the lock is polled every 100 ms instead.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      // Another process installs; wait for it, or for the caller to stop.
      if (!base::Sleep(ctx, std::chrono::milliseconds(100))) break;
    }
  }
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  int fd_ = -1;
};

// Counts in units of 1048576 bytes: 1572864 gives "1.5 MB".
std::string SizeText(int64_t size) { return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0); }

std::chrono::nanoseconds DownloadTimeoutOf(const Options& o) {
  return o.DownloadTimeout > std::chrono::nanoseconds::zero() ? o.DownloadTimeout
                                                              : std::chrono::nanoseconds(std::chrono::minutes(20));
}

// A transport given in the options is used as it is; Proxy, NoProxy and TLS then have no effect.
outbound::Transport ClientTransport(const Options& o) {
  if (o.Transport) return *o.Transport;
  outbound::Options oo;
  oo.Proxy = o.Proxy;
  oo.NoProxy = o.NoProxy;
  oo.TLS = o.TLS;
  // The outbound client also bounds each request by its own time-out; the
  // download's deadline is the bound here.
  oo.Timeout = DownloadTimeoutOf(o);
  return outbound::New(std::move(oo)).Transport();
}

// The URL is wrapped in first and the whole error redacted after, so the URL added here passes
// through RedactError as well.
Error DownloadErr(const std::string& url, const Error& e) {
  return outbound::RedactError(Wrap(e, fmt::format("download {}", url)));
}

// download fetches one archive into a new file in root; the caller removes it.
orim::Result<std::string> download(const base::Context& ctx, const Options& o, const Asset& a,
                                   const std::string& root) {
  auto [dctx, cancel] = ctx.WithTimeout(DownloadTimeoutOf(o));
  // Releases the deadline's context on every return path below.
  struct CancelAtEnd {
    base::Canceller c;
    ~CancelAtEnd() { c(); }
  } cancel_at_end{cancel};
  outbound::Header h;
  outbound::HeaderSet(h, "User-Agent", engine::DefaultUserAgent());
  engine::RedirectRule rule{&kErrHTTPS, "bundle downloads must use https", "bundle download: stopped after 5 redirects"};
  // The limit is one byte above the manifest's size so that an oversized body can be told from an
  // exact one: for a Size of 1000, up to 1001 bytes may arrive, and the last of them proves the
  // excess.
  auto resp = engine::GetFollowing(outbound::WithLimit(dctx, a.Size + 1), ClientTransport(o), a.URL, h, rule);
  if (!resp) {
    // A first URL that is not https is refused in the rule's words alone.
    if (&resp.error().Kind() == &kErrHTTPS) return resp.error();
    return DownloadErr(a.URL, resp.error());
  }
  if (resp->StatusCode != 200) {
    resp->Body.Close();
    return Errorf("download {}: HTTP {}", outbound::RedactURL(a.URL), resp->StatusCode);
  }
  // Refuses a body declared too large before a file is made. A smaller declared length passes here
  // and is caught by the byte count after saving.
  if (resp->ContentLength > a.Size) {
    resp->Body.Close();
    return Errorf("download {}: {} bytes, manifest says {}", outbound::RedactURL(a.URL), resp->ContentLength, a.Size);
  }
  // prune finds leftovers of a killed process by this ".download-" prefix, so the two must change
  // together.
  const std::string path = paths::Join({root, ".download-" + engine::RandomSuffix()});
  auto f = winacl::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f) return Fail(f.error());
  // Each early return below deletes the unfinished file. keep is set only after the size, the
  // checksum, Sync and Close have all succeeded; from then on the caller owns the file.
  struct RemoveUnlessKept {
    std::string path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{path};
  auto saved = outbound::SaveBody(resp->Body, f->Fd(), a.Size);
  if (!saved) return DownloadErr(a.URL, saved.error());
  if (saved->Over || saved->Bytes != a.Size) {
    return Errorf("download {}: got {} bytes, manifest says {}", outbound::RedactURL(a.URL),
                  saved->Over ? a.Size + 1 : saved->Bytes, a.Size);
  }
  const std::string sum = saved->Hex();
  if (sum != a.SHA256) {
    return Error(kErrChecksum, fmt::format("bundle checksum mismatch: {} is {}, manifest says {}",
                                           outbound::RedactURL(a.URL), sum, a.SHA256));
  }
  TRY(f->Sync());
  TRY(f->Close());
  guard.keep = true;
  return path;
}

// install downloads, unpacks, records and moves one tool into place.
orim::Result<void> install(const base::Context& ctx, const Options& o, const Tool& t, const Asset& a,
                           const std::string& platform) {
  const std::string root = Root(o.DataDir);
  const std::string id_dir = paths::Join({root, t.ID});
  const std::string dest = ToolDir(o.DataDir, t);
  TRY(winacl::MkdirAll(id_dir, 0755));
  auto archive = TRY(download(ctx, o, a, root));
  // Its paths are filled in as the folders come to exist, and an empty one is skipped. The
  // downloaded archive is deleted on success and failure alike.
  struct Cleanup {
    std::string archive, partial, aside;
    bool done = false;
    ~Cleanup() {
      ::unlink(archive.c_str());
      if (!done && !partial.empty()) RemoveAll(partial);
      if (!aside.empty()) RemoveAll(aside);
    }
  } cleanup{archive, "", ""};

  // Unpacking happens beside dest, in the same id_dir, so the final step can be a plain rename and
  // a half-unpacked tree never stands at dest. mkdtemp makes the folder for the owner alone, hence
  // the chmod to 0755 that follows.
  std::string tmpl = paths::Join({id_dir, "." + t.Version + ".partial-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathErrno("mkdtemp", tmpl, errno);
  const std::string partial = tmpl;
  cleanup.partial = partial;
  ::chmod(partial.c_str(), 0755);

  if (a.Format == "dmg") {
    TRY(unpackBrowserDiskImage(ctx, archive, partial, o));
  } else if (a.Format == "zip") {
    TRY(unzip(archive, partial));
  } else {
    TRY(untar(archive, partial));
  }
  // The start command is resolved against the partial folder here; ensureTool resolves it again
  // against the final one.
  const auto exec = a.ExecIn(partial);
  if (!fsutil::IsRegularFile(exec[0])) {
    // Drops the six characters of "{dir}/", so "{dir}/bin/tool" is reported as "bin/tool".
    return Error(kErrArchive, fmt::format("bundle archive refused: {} is not in the archive",
                                          std::string_view(a.Exec[0]).substr(6)));
  }
  // Only words that point into the unpacked folder are files to mark executable; other words are
  // plain arguments.
  for (const auto& w : exec) {
    if (base::HasPrefix(w, partial + "/") && ::chmod(w.c_str(), 0755) != 0) return base::PathErrno("chmod", w, errno);
  }
  // The tree is hashed before the record is written, because the record has to carry the hash.
  auto tree = TRY(TreeHash(partial));
  Record rec{t.ID, t.Version, platform, a.SHA256, tree.Hash, tree.Files};
  // ensureTool takes a matching record at dest as the sign of a finished install, so it is written
  // only after unpacking and the checks have succeeded, and reaches dest with the rename.
  TRY(writeSynced(paths::Join({partial, kRecordName}), RecordBytes(rec), 0644));
  fsutil::SyncDir(partial);

  struct stat st{};
  std::string aside;
  // A rename cannot replace a folder that has contents, so whatever stands at dest moves aside
  // first. lstat also notices a dangling link there.
  if (::lstat(dest.c_str(), &st) == 0) {
    aside = dest + ".old-" + NowBase36();
    if (auto r = Rename(o, dest, aside); !r) return Wrap(r.error(), fmt::format("replace {}", dest));
  }
  if (auto r = Rename(o, partial, dest); !r) {
    // Put the working install back rather than leave the tool with none.
    if (!aside.empty() && !Rename(o, aside, dest)) cleanup.aside = aside;
    return r;
  }
  // With the new folder at dest, the replaced one can go when cleanup runs.
  cleanup.aside = aside;
  cleanup.done = true;
  fsutil::SyncDir(id_dir);
  return Ok();
}

// Keeps only the folder named exactly t.Version: older versions, ".partial-" and ".old-" folders
// all go. It also sweeps every ".download-" file in the root, whichever tool it was for, so it
// must not run while another install is downloading.
void prune(const Options& o, const Tool& t) {
  const std::string root = Root(o.DataDir);
  const std::string id_dir = paths::Join({root, t.ID});
  if (DIR* d = ::opendir(id_dir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != ".." && n != t.Version) names.emplace_back(n);
    }
    ::closedir(d);
    // Names are collected before anything is deleted, since readdir gives no firm promise about
    // entries that change during the walk. A folder that cannot be removed is logged and does not
    // fail the install.
    for (const auto& n : names) {
      const std::string p = paths::Join({id_dir, n});
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      if (ec) Log(o, fmt::format("bundle: could not remove {}: {}", p, ec.message()));
    }
  } else {
    return;
  }
  if (DIR* d = ::opendir(root.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (base::HasPrefix(e->d_name, ".download-")) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) ::unlink(paths::Join({root, n}).c_str());
  }
}

void ensureTool(const base::Context& ctx, const Options& o, const Tool& t, const Asset& a, const std::string& platform,
                Status& s) {
  const std::string dir = ToolDir(o.DataDir, t);
  auto linking = [&](const Error& e) {
    s.State = "failed";
    s.Detail = "linking " + t.Command + ": " + e.What();
  };
  // Judged by the record and the start file alone, without hashing the tree, which keeps repeated
  // calls cheap. The shim is linked again even for a present tool, and a failure there turns
  // "present" into "failed".
  if (auto rec = readRecord(dir); rec && recordMatches(*rec, t, platform, a)) {
    auto exec = a.ExecIn(dir);
    if (fsutil::IsRegularFile(exec[0])) {
      s.State = "present";
      s.Dir = dir;
      s.Exec = exec;
      if (auto r = link(o, exec, t); !r) linking(r.error());
      return;
    }
  }
  // Tested after the check for an existing install, so tools already on disk still work offline.
  if (o.Offline) {
    s.State = "missing";
    s.Detail = "not installed; downloads are off (safe mode)";
    return;
  }
  // Once ctx has ended, the remaining tools fail here without starting a download.
  if (auto done = ctx.Err(); !done) {
    s.State = "failed";
    s.Detail = done.error().What();
    return;
  }
  Log(o, fmt::format("bundle: downloading {} {} ({}, {})", t.ID, t.Version, platform, SizeText(a.Size)));
  if (auto r = install(ctx, o, t, a, platform); !r) {
    s.State = "failed";
    s.Detail = r.error().What();
    return;
  }
  s.State = "installed";
  s.Dir = dir;
  s.Exec = a.ExecIn(dir);
  // A failed link returns before prune, so an older version that the existing shim may still start
  // is not deleted.
  if (auto r = link(o, s.Exec, t); !r) {
    linking(r.error());
    return;
  }
  prune(o, t);
  Log(o, fmt::format("bundle: installed {} {} at {}", t.ID, t.Version, dir));
}

}  // namespace

// The mutex is taken before the root's file lock, and both are held until every tool is done. Each
// tool's failure stays in its own Status and the loop goes on to the next.
std::vector<Status> Ensure(const base::Context& ctx, const Options& o) {
  std::lock_guard lock(install_mu);
  RootLock root_lock(ctx, Root(o.DataDir));
  const auto m = o.Manifest ? o.Manifest : BuiltIn();
  const engine::Host& host = o.Host ? *o.Host : DetectedHost();
  const auto platform = host.Platform();
  std::vector<Status> out;
  for (const auto& t : m->Tools) {
    // A set but empty Only selects no tool, and an ID the manifest lacks is passed over without a
    // Status.
    if (o.Only && std::find(o.Only->begin(), o.Only->end(), t.ID) == o.Only->end()) continue;
    Status s;
    s.ID = t.ID;
    s.Version = t.Version;
    // An unknown host platform is reported on each chosen tool rather than ending the call.
    if (!platform) {
      s.State = "unsupported";
      s.Detail = platform.error().What();
    } else {
      s.Platform = *platform;
      auto a = t.Asset(*platform);
      if (!a) {
        s.State = "unsupported";
        s.Detail = fmt::format("{} {} has no release for {}", t.ID, t.Version, *platform);
      } else {
        ensureTool(ctx, o, t, *a, *platform, s);
      }
    }
    // When ctx ended, the error a step returned is mostly a consequence of that, so the detail
    // names the stop instead. Tools that finished before it keep their state.
    if (s.State == "failed") {
      if (auto done = ctx.Err(); !done) s.Detail = "stopped: " + done.error().What();
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace orim::bundle
