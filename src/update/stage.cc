/*
 * Downloads an offer's installer into a private staging folder and clears away earlier folders.
 * Stage finds the root, sweeps it, makes a fresh folder and tries the offer's URL and then its
 * mirrors in order until a download succeeds. A download goes to a temporary file that gets its
 * final name only after its size and digest were checked. When no source works the new folder is
 * removed; on success it stays until Staged::Remove or a later sweep.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/rand.h>

#include "base/strings.h"
#include "update/internal.h"
#include "update/update.h"

namespace orim::update {
namespace {

namespace fs = std::filesystem;

std::string Errno() { return std::strerror(errno); }

std::string RandomPart() {
  uint64_t r = 0;
  // The name only has to be unlikely to collide: download opens it with O_EXCL, so a clash fails
  // instead of reusing a file.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
    r = static_cast<uint64_t>(::random()) << 32 ^ static_cast<uint64_t>(::random());
  }
  return fmt::format("{:016x}", r);
}

// Removes every folder directly under dir whose name has the prefix.
void RemoveFolders(const std::string& dir, std::string_view prefix) {
  std::error_code ec;
  // increment(ec) reports errors in ec where ++ would throw; a folder that cannot be read ends the
  // loop quietly.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code dec;
    // is_directory follows links, so the symlink test is needed to leave a link to a folder alone.
    if (it->is_directory(dec) && !it->is_symlink(dec)) fs::remove_all(it->path(), dec);
  }
}

// A file that is closed and whose name is removed on every way out.
struct TempFile {
  int fd = -1;
  std::string path;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// A rename survives a power loss only once its folder is synced too. Errors are ignored because
// the file is already in place.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void Staged::Remove() const {
  if (Dir.empty()) return;
  std::error_code ec;
  fs::remove_all(Dir, ec);
}

void CleanStaged(const std::string& stage_root) {
  if (!stage_root.empty()) RemoveFolders(stage_root, "update-");
}

void Updater::CleanStage() const {
  auto root = stageRoot();
  if (root) CleanStaged(*root);
}

void CleanPrepared(const std::string& executable) {
  const fs::path exe(executable);
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  // Only the layout X.app/Contents/MacOS/program counts: /Applications/X.app/Contents/MacOS/x
  // leads to a sweep of /Applications.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      !bundle.filename().string().ends_with(".app")) {
    return;
  }
  RemoveFolders(bundle.parent_path().string(), ".orim-agent-update-");
}

Result<std::string> Updater::stageRoot() const {
  if (!opts_.StageRoot.empty()) return opts_.StageRoot;
  // The user's cache folder, as the XDG rules name it.
  std::string cache;
  // A relative XDG_CACHE_HOME is passed over for HOME: with HOME=/home/u the root becomes
  // /home/u/.cache/orim-agent-desktop/updates.
  if (auto x = opts_.LookupEnv("XDG_CACHE_HOME"); x && !x->empty() && x->front() == '/') {
    cache = *x;
  } else if (auto home = opts_.LookupEnv("HOME"); home && !home->empty()) {
    cache = *home + "/.cache";
  } else {
    return Error("update: neither $XDG_CACHE_HOME nor $HOME are defined");
  }
  return cache + "/orim-agent-desktop/updates";
}

Result<void> Updater::download(const base::Context& ctx, const Offer& offer, const std::string& url,
                               const std::string& dir, const std::string& path) const {
  const std::string& name = offer.Artifact.Name;
  const int64_t max = opts_.MaxDownload;
  auto [tctx, cancel] = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(opts_.DownloadTimeout));
  // The limit is the updater's own (SaveBody below), so that a declared
  // length over it can be named.
  outbound::Response resp = TRY(get(tctx, offer.Source, url));
  // The declared length is just an early way out; SaveBody holds the bytes that really arrive to
  // the same limit.
  if (resp.ContentLength > max) {
    resp.Body.Close();
    return Errorf("update: {} is {} bytes, over the {} byte limit", name, resp.ContentLength, max);
  }
  TempFile tmp;
  const std::string tmp_path = dir + "/.download-" + RandomPart();
  tmp.fd = ::open(tmp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (tmp.fd < 0) {
    resp.Body.Close();
    return Errorf("update: open {}: {}", tmp_path, Errno());
  }
  tmp.path = tmp_path;
  auto saved = outbound::SaveBody(resp.Body, tmp.fd, max);
  resp.Body.Close();
  if (!saved) {
    return Wrap(outbound::RedactError(saved.error()), fmt::format("update: download {}", name));
  }
  if (saved->Over) return Errorf("update: {} is larger than {} bytes", name, max);
  // On a mismatch tmp still owns the file, so returning deletes it and the final name never
  // appears.
  if (auto ok = offer.Artifact.CheckSHA256(saved->SHA256); !ok) {
    return Error(kErrGeneric, fmt::format("{}: {}", kErrChecksum.name, ok.error().What()),
                 Error(kErrChecksum, kErrChecksum.name));
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (::fchmod(tmp.fd, 0600) != 0 || ::fsync(tmp.fd) != 0) return Errorf("update: {}", Errno());
  const int fd = tmp.fd;
  // tmp gives up the descriptor before the close; otherwise its destructor would close the same
  // number again, perhaps after another thread had reused it.
  tmp.fd = -1;
  if (::close(fd) != 0) return Errorf("update: {}", Errno());
  // tmp.path stays set: after a rename the old name is gone and the destructor's unlink finds
  // nothing, after a failure it removes the file.
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return Errorf("update: rename {}: {}", path, Errno());
  SyncDir(dir);
  return Ok();
}

Result<Staged> Updater::Stage(const base::Context& ctx, const Offer& offer) const {
  if (offer.URL.empty() && offer.Mirrors.empty()) return Error("update: nothing to stage");
  const std::string root = TRY(stageRoot());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Errorf("update: mkdir {}: {}", root, ec.message());
  // create_directories follows the umask and leaves an existing folder's mode as it was, so the
  // mode is set here in both cases.
  if (::chmod(root.c_str(), 0700) != 0) return Errorf("update: chmod {}: {}", root, Errno());
  // The sweep must come before mkdtemp, since the new folder has the same prefix and would be
  // removed with the old ones.
  CleanStaged(root);
  std::string tmpl = root + "/update-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, which from here on holds the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("update: mkdir {}: {}", root, Errno());
  Staged staged{offer, tmpl, tmpl + "/" + offer.Artifact.Name};
  std::vector<std::string> urls;
  if (!offer.URL.empty()) urls.push_back(offer.URL);
  urls.insert(urls.end(), offer.Mirrors.begin(), offer.Mirrors.end());
  std::vector<Error> errs;
  for (const std::string& url : urls) {
    auto ok = download(ctx, offer, url, staged.Dir, staged.Path);
    if (ok) return staged;
    errs.push_back(ok.error());
    // Once the context has ended, further sources would fail as well.
    if (ctx.Done()) break;
  }
  staged.Remove();
  // urls was not empty, so there is at least one error here; with several, the texts are joined
  // and the first error's kinds stay findable as the cause.
  if (errs.size() == 1) return errs.front();
  std::string joined;
  for (size_t i = 0; i < errs.size(); ++i) joined += (i ? "\n" : "") + errs[i].What();
  return Error(kErrGeneric, fmt::format("update: could not download {} from any source: {}", offer.Artifact.Name, joined),
               errs.front());
}

std::vector<std::string> InstallerArgs(const Env& env) {
  std::vector<std::string> args{"/S", "/UPDATE"};
  if (env.Relaunch && !env.Relaunch()) args.emplace_back("/NORELAUNCH");
  return args;
}

Result<AfterStop> Install(const Staged& staged, const Env& env) {
  (void)staged;
  (void)env;
  // The Windows program hands the staged installer to the system's process
  // creation (detached, its own process group, no window). A Linux package
  // needs the system's package manager as root, and a macOS disk image the
  // owner: both show the staged path instead (see the window's update flow).
  return Errorf("update: installing is not supported on {}", BuildOS());
}

}  // namespace orim::update
