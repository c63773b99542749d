// Saves: one serialised path that pulls, refuses an outdated base, writes
// the file, commits exactly that file and pushes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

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

// writeFile replaces the file whole: the bytes go to a new file beside it
// (a dot name the tree never lists), are flushed to the disk and renamed
// over the page, so a write that fails (a full disk) leaves the page as it
// was and removes what it wrote. The path's real location is fixed before
// anything is opened; its folder is opened once and checked where it
// really is, and the page and the new file are reached only through that
// folder, never through a link as their last element, so a link swapped in
// after the policy check never redirects the write. A replaced page keeps
// its mode and, where the process may, its owner; new folders are 0700 and
// new files 0600.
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
  const fs::path where(real);
  const std::string folder = where.parent_path().string();
  const std::string name = where.filename().string();
  TRY(winacl::MkdirAll(folder, 0700));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::PathErrno("open", folder, errno);
  winacl::File dir_file(dir, folder);
  if (FdPath(dir) != folder) return leaves();

  // The page as it stands: a regular file (its mode and owner are kept),
  // or nothing yet.
  mode_t mode = 0600;
  std::optional<std::pair<uid_t, gid_t>> owner;
  {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ELOOP) return leaves();
    if (fd < 0 && errno != ENOENT) return base::PathErrno("open", abs, errno);
    if (fd >= 0) {
      struct stat st{};
      const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      ::close(fd);
      if (!regular) return base::PathErr("open", abs, EINVAL, "not a regular file");
      mode = st.st_mode & 07777;
      owner = std::pair(st.st_uid, st.st_gid);
    }
  }

  static std::atomic<unsigned> serial{0};
  const std::string tmp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), serial.fetch_add(1));
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErrno("create", folder + "/" + tmp, errno);
  winacl::File f(fd, abs);
  auto written = [&]() -> Result<void> {
    if (::fchmod(fd, mode) != 0) return base::PathErrno("chmod", abs, errno);
    // Another owner is kept where the process may give the file away.
    if (owner && ::fchown(fd, owner->first, owner->second) != 0 && errno != EPERM) {
      return base::PathErrno("chown", abs, errno);
    }
    if (WriteBytes) {
      TRY(WriteBytes(fd, data));
    } else {
      TRY(f.WriteAll(data));
    }
    TRY(f.Sync());
    TRY(f.Close());
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return base::PathErrno("rename", abs, errno);
    return Ok();
  }();
  if (!written) {
    (void)f.Close();
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return written;
  }
  // The new name itself is on the disk once the folder is.
  (void)::fsync(dir);
  return Ok();
}

bool Wiki::HasRemote(const base::Context& ctx) const {
  GitResult r = Git(ctx, kGitTimeout, {"remote"});
  // Only a clean answer naming none counts: when git cannot say, the pull
  // and the push run and report what went wrong.
  return r.Code != 0 || !base::TrimSpace(r.Output).empty();
}

std::string Wiki::pullLocked(const base::Context& ctx, bool remote) {
  std::string failed = remote ? Pull(ctx) : "";
  cleanPull_ = failed.empty() ? Root(ctx).value_or("") : "";
  return failed;
}

void Wiki::publish(const base::Context& ctx, const std::string& abs, std::string_view change,
                   const json::Value& sha, const json::Value& commit) const {
  if (Bus == nullptr) return;
  std::string rel = Rel(ctx, abs);
  if (rel == abs) return;  // a file outside the workspace (a rules file kept elsewhere)
  json::Obj ev{{"type", "wiki"}, {"change", std::string(change)}, {"path", rel}, {"sha", sha}, {"commit", commit}};
  if (auto r = Bus->Publish(json::Value(std::move(ev))); !r) Printf("wiki event: {}", r.error().What());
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
  const bool remote = HasRemote(ctx);
  std::vector<SaveProblem> problems;
  if (std::string p = pullLocked(ctx, remote); !p.empty()) problems.push_back({"pull", std::move(p)});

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
    if (!problems.empty()) {
      std::vector<std::string> texts;
      for (const SaveProblem& p : problems) texts.push_back(p.Text());
      res.error = base::Join(texts, "; ");
      res.problems = std::move(problems);
    }
    return res;
  };
  if (current && *current == data) return finish();

  TRY(writeFile(ctx, abs, data));
  const std::string_view change = current ? "updated" : "created";
  GitResult add = Git(ctx, kGitTimeout, {"add", "--", abs});
  GitResult commit = add;
  if (add.Code == 0) commit = Git(ctx, kGitTimeout, {"commit", "--quiet", "-m", message, "--", abs});
  if (add.Code != 0 || commit.Code != 0) {
    problems.push_back({"commit", Tail(commit.Output)});
    publish(ctx, abs, change, res.sha, nullptr);
    return finish();
  }
  res.committed = true;
  GitResult head = Git(ctx, kGitTimeout, {"rev-parse", "--short", "HEAD"});
  res.commit = std::string(base::TrimSpace(head.Output));
  publish(ctx, abs, change, res.sha, *res.commit);
  // A checkout of its own has nowhere to push to: the commit is the save.
  if (remote) {
    GitResult push = Git(ctx, kPushTimeout, {"push", "--quiet"});
    if (push.Code == 0) {
      res.pushed = true;
    } else {
      problems.push_back({"push", Tail(push.Output)});
    }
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
