/*
 * Turns an offer into a runnable file beside the executable. Stage clears old temporary files,
 * then tries the offer's URLs in turn: download streams one to disk under a size limit and
 * compares its digest, and TestRun executes the result to see which version it reports. Until
 * download succeeds, TempFile owns the file and deletes it on every early return; afterwards Stage
 * owns it, and then whoever holds the Staged value. The path and naming helpers also serve the
 * updater's other sources.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/url.hpp>
#include <openssl/rand.h>

#include "base/strings.h"
#include "selfupdate/internal.h"
#include "selfupdate/selfupdate.h"
#include "winproc/winproc.h"

namespace orim::selfupdate {
namespace {

// For log lines: keeps host and port and leaves out the path and query. A URL that can't be parsed
// or has no host gives "?".
std::string HostOf(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || u->encoded_host().empty()) return "?";
  return std::string(u->encoded_host_and_port());
}

// A file that is closed and deleted unless kept.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Result<void> TestRun(const base::Context& ctx, const std::string& path, const std::string& version) {
  auto [tctx, cancel] = ctx.WithTimeout(std::chrono::seconds(20));
  winproc::Cmd cmd = winproc::CommandContext(tctx, path, {"--version"});
  auto out = winproc::Output(cmd);
  if (!out) return KindError(kErrBinaryDoesNotRun, out.error().What());
  if (out->find("orim-agent " + version) == std::string::npos) {
    return KindError(kErrBinaryDoesNotRun,
                     fmt::format("it reports {}, not {}", base::Quote(base::TrimSpace(*out)), version));
  }
  return Ok();
}

}  // namespace

// "/opt/app/x" gives "/opt/app", "/x" gives "/" and "x" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SweepLeftovers(const std::string& dir, std::string_view prefix) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    // lstat does not follow links, so a symbolic link with the prefix is left alone.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  closedir(d);
}

std::string RandomPart() {
  uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
    r = static_cast<uint64_t>(::random()) << 32 ^ static_cast<uint64_t>(::random());
  }
  return fmt::format("{:016x}", r);
}

void Staged::Remove() const {
  if (!Path.empty()) ::unlink(Path.c_str());
}

Result<std::string> Updater::download(const base::Context& ctx, const Offer& offer, const std::string& url,
                                      const std::string& dir) const {
  const std::string& name = offer.Artifact.Name;
  const int64_t max = opts_.MaxDownload;
  auto [tctx, cancel] = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(opts_.DownloadTimeout));
  outbound::Response resp = TRY(get(tctx, url));
  // An early refusal by the declared length; SaveBody gets the same limit and catches a body that
  // turns out longer.
  if (resp.ContentLength > max) {
    resp.Body.Close();
    return Errorf("update: {} is {} bytes, over the {} byte limit", name, resp.ContentLength, max);
  }
  TempFile tmp;
  tmp.path = dir + "/" + std::string(kTempPrefix) + RandomPart();
  tmp.fd = ::open(tmp.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (tmp.fd < 0) {
    std::string err = std::strerror(errno);
    // Keeps the destructor from deleting a file this call did not create, as when O_EXCL finds the
    // name taken.
    tmp.path.clear();
    resp.Body.Close();
    return Errorf("update: open {}: {}", dir, err);
  }
  auto saved = outbound::SaveBody(resp.Body, tmp.fd, max);
  resp.Body.Close();
  if (!saved) return Wrap(outbound::RedactError(saved.error()), fmt::format("update: download {}", name));
  if (saved->Over) return Errorf("update: {} is larger than {} bytes", name, max);
  if (auto ok = offer.Artifact.CheckSHA256(saved->SHA256); !ok) return KindError(kErrChecksum, ok.error().What());
  // The file becomes executable only after its digest matched, and is flushed before any rename
  // can put it in place.
  if (::fchmod(tmp.fd, 0755) != 0 || ::fsync(tmp.fd) != 0) return Errorf("update: {}", std::strerror(errno));
  int fd = tmp.fd;
  // Cleared first so that the destructor doesn't close it twice. The close itself must come before
  // the test run, since Linux refuses to execute a file that is open for writing.
  tmp.fd = -1;
  if (::close(fd) != 0) return Errorf("update: {}", std::strerror(errno));
  tmp.keep = true;
  return tmp.path;
}

Result<Staged> Updater::Stage(const base::Context& ctx, const Offer& offer) const {
  if (offer.URLs.empty() && offer.Artifact.Name.empty()) return Error("update: nothing to stage");
  if (!opts_.BinaryPath || opts_.BinaryPath->empty()) return Error("update: cannot find the running executable");
  // The same folder as the executable, so that the later rename stays within one file system.
  const std::string dir = DirOf(*opts_.BinaryPath);
  SweepLeftovers(dir, kTempPrefix);
  std::vector<std::string> errs;
  for (const std::string& url : offer.URLs) {
    auto path = download(ctx, offer, url, dir);
    if (!path) {
      opts_.Logf(fmt::format("update: download from {} failed: {}", HostOf(url), path.error().What()));
      errs.push_back(path.error().What());
      if (ctx.Done()) break;
      continue;
    }
    if (auto ok = TestRun(ctx, *path, offer.Version.String()); !ok) {
      ::unlink(path->c_str());
      // No other URL is tried: the digest matched, so another source would have to deliver the
      // same bytes.
      return ok.error();
    }
    return Staged{offer, *path};
  }
  std::string joined;
  for (size_t i = 0; i < errs.size(); ++i) joined += (i ? "; " : "") + errs[i];
  return Errorf("update: could not download {}: {}", offer.Artifact.Name, joined);
}

}  // namespace orim::selfupdate
