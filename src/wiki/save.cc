// Saves: one serialised path that pulls, refuses an outdated base, writes
// the file, commits exactly that file and pushes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/strings.h"
#include "base/syserr.h"
#include "wiki/wiki.h"
#include "winacl/winacl.h"
#include "winproc/groups.h"

namespace orim::wiki {

namespace fs = std::filesystem;

GitResult Wiki::run(const base::Context& ctx, const std::vector<std::string>& args,
                    std::chrono::seconds timeout) const {
  winproc::CmdOptions opt;
  opt.Timeout = timeout;
  winproc::CmdOutcome out = winproc::RunCmd(ctx, Cfg, args, opt);
  if (out.Err) return {127, out.Err->What()};
  return {out.Res.Code, out.Res.Output};
}

GitResult Wiki::Git(const base::Context& ctx, std::chrono::seconds timeout,
                    const std::vector<std::string>& args) const {
  auto root = Root(ctx);
  if (!root) return {127, root.error().What()};
  std::vector<std::string> argv{"git", "-C", *root};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(ctx, argv, timeout);
}

Result<void> Wiki::checkRepo(const base::Context& ctx) const {
  std::string root = Root(ctx).value_or("");
  struct stat st{};
  if (root.empty() || ::stat((root + "/.git").c_str(), &st) != 0) {
    return Error(kMsgNotCheckout);
  }
  return Ok();
}

std::string Wiki::Pull(const base::Context& ctx) const {
  GitResult r = Git(ctx, kGitTimeout, {"pull", "--rebase", "--autostash", "--quiet"});
  if (r.Code == 0) return "";
  (void)Git(ctx, kGitTimeout, {"rebase", "--abort"});
  std::string text = Tail(r.Output);
  if (text.empty()) return fmt::format("pull failed ({})", r.Code);
  return text;
}

namespace {

// The real path of an open descriptor.
std::string FdPath(int fd) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// writeFile rewrites the file in place. The path's real location is fixed
// before anything is opened; the last element is opened without following
// a link, and the descriptor's own location is checked again before a byte
// is written, so a link swapped in after the policy check never redirects
// the write. New folders are 0700 and new files 0600.
Result<void> Wiki::writeFile(const base::Context& ctx, const std::string& abs, std::string_view data) const {
  std::string real = Resolve(abs);
  std::string rel = Rel(ctx, abs);
  auto leaves = [&]() { return BadPath(base::HasPrefix(rel, "Agent/") ? kMsgLeavesAgent : kMsgLeavesWiki); };
  std::string root = Root(ctx).value_or("");
  if (!root.empty() && rel != abs) {
    // A page of the workspace must still lie where the policy put it.
    if (base::HasPrefix(rel, "Agent/")) {
      if (!Within(real, Resolve(root + "/Agent"))) return leaves();
    } else if (real != (fs::path(Resolve(root)) / rel).lexically_normal().string()) {
      return leaves();
    }
  }
  TRY(winacl::MkdirAll(fs::path(real).parent_path().string(), 0700));
  bool created = true;
  int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(real.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }
  if (fd < 0) {
    if (errno == ELOOP) return leaves();
    return base::PathErrno("open", abs, errno);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::PathErr("open", abs, EINVAL, "not a regular file");
  }
  if (FdPath(fd) != real) {
    std::string where = FdPath(fd);
    ::close(fd);
    if (created && !where.empty()) ::unlink(where.c_str());
    return leaves();
  }
  winacl::File f(fd, abs);
  if (::ftruncate(f.Fd(), 0) != 0) return base::PathErrno("truncate", abs, errno);
  TRY(f.WriteAll(data));
  return f.Close();
}

std::string Wiki::pullLocked(const base::Context& ctx) {
  std::string failed = Pull(ctx);
  cleanPull_ = failed.empty() ? Root(ctx).value_or("") : "";
  return failed;
}

// Whether a save of data over the page at abs would find the very bytes on
// disk and pass the version check, so that it writes, commits and pushes
// nothing. Only trusted while the last pull of this workspace was clean:
// a pull that warns is run (and reported) on every save.
std::optional<SaveResult> Wiki::unchangedSave(const base::Context& ctx, const std::string& abs,
                                              std::string_view data, const std::optional<std::string>& base,
                                              bool check) const {
  if (cleanPull_.empty() || Root(ctx).value_or("") != cleanPull_) return std::nullopt;
  if (!IsFile(abs)) return std::nullopt;
  auto fd = ReadRegular(abs);
  if (!fd || fd->bytes != data) return std::nullopt;
  std::string sha = BlobSHA(fd->bytes);
  if (check && (!base || *base != sha)) return std::nullopt;
  SaveResult res;
  res.saved = true;
  res.sha = std::move(sha);
  return res;
}

Result<SaveResult> Wiki::Save(const base::Context& ctx, const std::string& abs, std::string_view data,
                              const std::optional<std::string>& base, const std::string& message, bool check) {
  std::lock_guard lock(mu_);
  TRY(checkRepo(ctx));
  if (auto same = unchangedSave(ctx, abs, data, base, check)) return std::move(*same);
  std::vector<std::string> errors;
  if (std::string p = pullLocked(ctx); !p.empty()) errors.push_back(std::move(p));

  std::optional<std::string> current;
  std::optional<std::string> current_sha;
  if (IsFile(abs)) {
    FileData fd = TRY(ReadRegular(abs));
    current_sha = BlobSHA(fd.bytes);
    current = std::move(fd.bytes);
  }
  if (check) {
    bool ok = (!base && !current_sha) || (base && current_sha && *base == *current_sha);
    if (!ok) {
      ConflictError c{Rel(ctx, abs), current ? std::optional(Decode(*current)) : std::nullopt, current_sha};
      Error e(kErrConflict, "conflict: " + c.Path);
      e.SetDetail(std::move(c));
      return e;
    }
  }
  SaveResult res;
  res.saved = true;
  res.sha = BlobSHA(data);
  auto finish = [&]() {
    if (!errors.empty()) res.error = base::Join(errors, "; ");
    return res;
  };
  if (current && *current == data) return finish();

  TRY(writeFile(ctx, abs, data));
  GitResult add = Git(ctx, kGitTimeout, {"add", "--", abs});
  GitResult commit = add;
  if (add.Code == 0) commit = Git(ctx, kGitTimeout, {"commit", "--quiet", "-m", message, "--", abs});
  if (add.Code != 0 || commit.Code != 0) {
    errors.push_back("commit failed: " + Tail(commit.Output));
    return finish();
  }
  res.committed = true;
  GitResult head = Git(ctx, kGitTimeout, {"rev-parse", "--short", "HEAD"});
  res.commit = std::string(base::TrimSpace(head.Output));
  GitResult push = Git(ctx, kPushTimeout, {"push", "--quiet"});
  if (push.Code == 0) {
    res.pushed = true;
  } else {
    errors.push_back("push failed: " + Tail(push.Output));
  }
  return finish();
}

Result<SaveResult> Wiki::SavePage(const base::Context& ctx, std::string_view rel, std::string_view content,
                                  const std::optional<std::string>& base) {
  std::string abs = TRY(ResolvePage(ctx, rel));
  std::string message = fmt::format("{} via UI: edit {}", OwnerName(ctx), rel);
  return Save(ctx, abs, content, base, message, true);
}

}  // namespace orim::wiki
