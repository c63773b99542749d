/*
 * Previews files for the owner and stores uploads in task folders. ViewPath turns a typed path
 * into a resolved one plus the root that holds it, OpenView opens that pair and repeats the
 * checks, and ViewFile runs both before it reads and classifies the content. The refusals look at
 * the resolved path, so a link with a harmless name doesn't hide its target. SaveFile takes a
 * separate way: it creates a new file under a free name and never overwrites one.
 */
#include "core/viewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <re2/re2.h>

#include "base/py.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "core/attach.h"
#include "core/files.h"
#include "core/errors.h"
#include "paths/paths.h"
#include "runner/runner.h"

namespace orim::core {

namespace {

constexpr std::string_view kOutside = ": outside the folders Orim AI can show";

// Compiled once, on the first call. Most alternatives are tied to a slash in front and an end or
// slash behind, so "/home/a/.aws/config" matches and "/home/a/.aws/config.bak" doesn't. Case is
// ignored throughout.
const RE2& credentialsRE() {
  // Cloud and cluster keys, signing keys, registry logins and the browsers'
  // profiles (cookies, saved passwords) besides the usual credential files.
  static const RE2 re(
      R"((?i)(/\.config/orim-agent\b|\.credentials|/\.netrc$|/\.git-credentials$|/\.pgpass$|)"
      R"(/\.aws/(credentials|config)$|/\.gnupg(/|$)|/\.docker/config\.json$|/\.kube/config$|)"
      R"(/\.config/(google-chrome[^/]*|chromium|bravesoftware|microsoft-edge[^/]*|vivaldi|opera[^/]*)(/|$)|)"
      R"(/\.mozilla/firefox(/|$)|/snap/(chromium|firefox)(/|$)|)"
      R"(/library/application support/(google/chrome|chromium|bravesoftware|firefox|microsoft edge)(/|$)))");
  return re;
}

}  // namespace

json::Obj View::ToJSON() const {
  return json::Obj{{"path", Path},          {"real", Real},     {"name", Name},
                   {"size", Size},          {"mime", Mime},     {"truncated", Truncated},
                   {"binary", Binary},      {"text", Text ? json::Value(*Text) : json::Value()}};
}

json::Obj Saved::ToJSON() const { return json::Obj{{"path", Path}, {"name", Name}, {"size", Size}}; }

bool CredentialPath(std::string_view real) { return RE2::PartialMatch(real, credentialsRE()); }

// "a", a stray 0xFF byte and "b" come out as "ab". The loop advances by the decoded size for
// invalid input too, so DecodeRune must give at least 1 there.
std::string DropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::Decoded d = base::DecodeRune(s, i);
    if (d.valid) out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// The setting and the notify roots are read again on each call, so a change applies to the next
// view. A wiki path that is empty or not text adds no root.
std::vector<std::string> FileService::ViewRoots(const base::Context& ctx) const {
  std::vector<std::string> out{env_.Cfg().HomeDir, env_.Cfg().TasksRoot, TempDir()};
  const json::Value wiki = env_.Setting(ctx, "wiki.path");
  if (wiki.IsString() && !wiki.Str().empty()) out.emplace_back(wiki.Str());
  for (auto& r : NotifyRoots(ctx)) out.push_back(std::move(r));
  return out;
}

// The tests use the resolved path, while the message carries the path passed as shown.
std::optional<Error> FileService::refusedView(std::string_view shown, std::string_view real) const {
  if (SecretPath(real) || CredentialPath(real)) {
    return MakePermissionError(std::string(shown) + ": looks like a secret or credential; not shown");
  }
  if (ownData(real)) return MakePermissionError(std::string(shown) + ": Orim AI's own data; not shown");
  return std::nullopt;
}

Result<Held> FileService::ViewPath(const base::Context& ctx, std::string_view path) const {
  std::string p(base::TrimUnicodeSpace(path));
  // Only "~" and "~/..." expand: with a home of /home/a, "~/x" becomes "/home/a/x". A form like
  // "~bob/x" stays as it is and fails the absolute path test below.
  if (p == "~" || p.starts_with("~/")) p = paths::Clean(env_.Cfg().HomeDir) + p.substr(1);
  if (p.empty() || !paths::IsAbs(p)) return MakeValueError("not an absolute path: " + base::PyReprRawDouble(p));
  const std::string real = realpath(p);
  // The root is returned along with the path, because OpenView needs both to open the file beneath
  // that same root.
  const std::optional<std::string> held = holdingRoot(real, ViewRoots(ctx));
  if (!held) return MakePermissionError(p + std::string(kOutside));
  if (auto refused = refusedView(p, real)) return *refused;
  return Held{real, *held};
}

Result<UniqueFD> FileService::OpenView(const Held& h) const {
  if (!holds(h.real, h.root)) return MakePermissionError(h.real + std::string(kOutside));
  // An optional hook that runs between the path check and the open, the moment at which the file
  // system may change.
  if (beforeOpen_) beforeOpen_(h.real);
  auto opened = openBeneath(h, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  // The refusals again, on the file actually opened: the name may have
  // been turned into a link since it was resolved.
  if (auto refused = refusedView(h.real, opened->real)) return *refused;
  return std::move(opened->fd);
}

Result<View> FileService::ViewFile(const base::Context& ctx, std::string_view path) {
  auto h = ViewPath(ctx, path);
  if (!h) return std::unexpected(h.error());
  struct stat sb {};
  if (::stat(h->real.c_str(), &sb) != 0) return MakeOSError(h->real, base::PathErrno("stat", h->real, errno));
  // Folders are turned away before anything is opened. The same test follows on the descriptor,
  // since the name may point to something else by then.
  if (S_ISDIR(sb.st_mode)) return MakeValueError(std::string(path) + ": is a folder");
  auto fd = OpenView(*h);
  if (!fd) return std::unexpected(fd.error());
  if (::fstat(fd->get(), &sb) != 0) return MakeOSError(h->real, base::PathErrno("stat", h->real, errno));
  if (S_ISDIR(sb.st_mode)) return MakeValueError(std::string(path) + ": is a folder");
  auto data = readLimitedFD(fd->get(), h->real, kPreviewLimit - 1);
  if (!data) return std::unexpected(data.error());
  View v;
  v.Path = std::string(path);
  v.Real = h->real;
  // With no slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole text is the
  // name.
  v.Name = paths::Clean(h->real).substr(paths::Clean(h->real).find_last_of('/') + 1);
  v.Size = static_cast<int64_t>(sb.st_size);
  v.Mime = Sniff(h->real, *data);
  // Judged by the size from fstat, not by the bytes read: a file of exactly 1,048,576 bytes counts
  // as complete.
  v.Truncated = v.Size > kPreviewLimit;
  const std::string_view probe = std::string_view(*data).substr(0, kBinaryProbe);
  // A zero byte within the first 8192 bytes makes the file binary, whatever its size. Text then
  // stays empty and becomes null in the JSON.
  if (probe.find('\0') != std::string_view::npos) {
    v.Binary = true;
  } else if (v.Truncated) {
    // The cut can fall inside a multi-byte character, so invalid bytes are no sign of a binary
    // file here and are just dropped.
    v.Text = DropInvalidUTF8(*data);
  } else if (!base::ValidUTF8(*data)) {
    // A complete file has no such excuse: one invalid sequence marks it binary.
    v.Binary = true;
  } else {
    v.Text = std::move(*data);
  }
  return v;
}

Result<Saved> FileService::SaveFile(const base::Context& ctx, int64_t task, std::string_view name, std::string_view data) {
  auto row = env_.Store()->Task(ctx, task);
  if (!row) return std::unexpected(row.error());
  // A failed lookup and a task that doesn't exist are separate outcomes: the first passes the
  // store's error on, the second is "not found".
  if (!*row) return MakeNotFoundError(json::Value(task));
  if (static_cast<int64_t>(data.size()) > kUploadLimit) return MakeValueError("file too large");
  auto dir = runner::TaskDir(env_.Cfg(), task);
  if (!dir) return std::unexpected(dir.error());
  // Holding the folder open ties the create and the unlink below to this one directory, even if
  // its path is renamed meanwhile.
  UniqueFD dfd(::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return MakeOSError(*dir, base::PathErrno("open", *dir, errno));
  const std::string safe = SafeName(name);
  // Only the last dot splits the name: "a.tar.gz" gives "a.tar" and ".gz", so the second try is
  // "a.tar-1.gz".
  const size_t dot = safe.find_last_of('.');
  const std::string stem = dot == std::string::npos ? safe : safe.substr(0, dot);
  const std::string extn = dot == std::string::npos ? std::string() : safe.substr(dot);
  for (int n = 0; n < kUploadNames; ++n) {
    const std::string cand = n == 0 ? stem + extn : fmt::format("{}-{}{}", stem, n, extn);
    const std::string full = paths::Join({*dir, cand});
    // Exclusive creation never follows a link planted under the name.
    UniqueFD fd(::openat(dfd.get(), cand.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      // Only a taken name moves on to the next number, up to 999; another error would recur and
      // ends the call.
      if (errno == EEXIST) continue;
      return MakeOSError(full, base::PathErrno("open", full, errno));
    }
    int err = 0;
    for (size_t off = 0; off < data.size();) {
      const ssize_t w = ::write(fd.get(), data.data() + off, data.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      // A write may take fewer bytes than asked, so the offset moves by what was accepted.
      off += static_cast<size_t>(w);
    }
    // release() hands over the descriptor so that it is closed once, here, where a late write
    // error can still be seen. An earlier error is kept over this one.
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlinkat(dfd.get(), cand.c_str(), 0);
      return MakeOSError(full, base::PathErrno("write", full, err));
    }
    return Saved{full, cand, static_cast<int64_t>(data.size())};
  }
  return MakeOSError(*dir, Error("no free file name"));
}

}  // namespace orim::core
