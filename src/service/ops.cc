// The command and file runner and the atomic file write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "config/config.h"
#include "paths/paths.h"
#include "service/service.h"
#include "winproc/groups.h"

extern char** environ;

namespace orim::service {
namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(120);

// An empty word needs quotes because it would otherwise vanish from the printed line.
bool NeedsQuotes(std::string_view w) {
  if (w.empty()) return true;
  for (char c : w) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
      case '\'': case '"': case '\\': case '$': case '`': case '*': case '?': case '&': case ';': case '|':
      case '<': case '>': case '(': case ')': case '[': case ']': case '{': case '}': case '!': case '#':
      case '~':
        return true;
      default:
        break;
    }
  }
  return false;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat so that a dangling link still counts as present; with stat, Remove and RemoveAll
// would skip it and report success.
bool Lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string RandomPart() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return base::PathErr(op, path, ec.value(), base::ErrnoText(ec.value()));
}

}  // namespace

std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // Entries without a name are skipped. A value may itself hold '=': A=b=c gives A and b=c. On a
    // repeated name emplace keeps the first.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

Error ErrNotRun() { return Error(kErrNotRun, "not run (sandbox)"); }

int ExitCode(const Error& err) {
  const ExitStatus* st = As<ExitStatus>(err);
  return st != nullptr ? st->Code : -1;
}

std::string Display(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size());
  for (const std::string& a : args) {
    if (!NeedsQuotes(a)) {
      words.push_back(a);
      continue;
    }
    std::string q = "'";
    for (char c : a) {
      if (c == '\'') {
        // A single quote cannot appear inside single quotes, so the quoted part is closed, the
        // quote is written in double quotes and a new part is opened: it's becomes 'it'"'"'s'.
        q += "'\"'\"'";
      } else {
        q += c;
      }
    }
    q += "'";
    words.push_back(std::move(q));
  }
  return base::Join(words, " ");
}

QueryResult RunCommand(const base::Context& ctx, const std::vector<std::string>& args) {
  QueryResult res;
  if (args.empty()) {
    res.Err = Error("no command");
    return res;
  }
  winproc::CmdOptions o;
  o.Timeout = kCommandTimeout;
  o.Env = ProcessEnvironment();
  auto got = winproc::RunCmd(ctx, config::Config{}, args, o);
  res.Output = got.Res.Output;
  const std::string& program = args[0];
  if (got.Err) {
    res.Err = Error(kErrCommand, fmt::format("{}: {}", program, got.Err->What()), *got.Err);
    return res;
  }
  if (got.Res.Code == 0) return res;
  // Code 124 alone is not enough, since a program may itself exit with 124; the output must also
  // begin with "timed out". The ExitStatus detail holds 124 in both cases.
  const std::string failure = got.Res.Code == 124 && base::HasPrefix(got.Res.Output, "timed out")
                                  ? std::string("timed out")
                                  : fmt::format("exit status {}", got.Res.Code);
  std::string text = fmt::format("{}: {}", program, failure);
  const std::string trimmed(base::TrimSpace(res.Output));
  if (!trimmed.empty()) {
    std::vector<std::string> lines = base::Split(trimmed, "\n");
    if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
    for (auto& l : lines) l = std::string(base::TrimSpace(l));
    text += ": " + base::Join(lines, " / ");
  }
  res.Err = Error(kErrCommand, std::move(text)).WithDetail(ExitStatus{got.Res.Code});
  return res;
}

void Ops::print(std::string_view line) {
  if (out_ == nullptr) return;
  *out_ << line;
  out_->flush();
}

// Only ModeReal runs the command; a sandbox prints it and reports success, just as a dry run does.
Result<void> Ops::Run(const base::Context& ctx, const std::vector<std::string>& args) {
  if (mode_ != ModeReal) {
    print(fmt::format("    would run: {}\n", Display(args)));
    return {};
  }
  print(fmt::format("    + {}\n", Display(args)));
  return RunCommand(ctx, args).Err;
}

// A dry run still executes queries, so a command that changes the system belongs in Run.
QueryResult Ops::Query(const base::Context& ctx, const std::vector<std::string>& args) {
  if (mode_ == ModeSandbox) return QueryResult{"", ErrNotRun()};
  return RunCommand(ctx, args);
}

// Only a dry run holds back the write; in sandbox mode the file really is written, unlike commands
// passed to Run.
Result<void> Ops::WriteFile(const std::string& path, std::string_view bytes, unsigned perm) {
  if (mode_ == ModeDryRun) {
    print(fmt::format("    would write: {} ({:04o})\n", path, perm));
    return {};
  }
  print(fmt::format("    + write {} ({:04o})\n", path, perm));
  return WriteAtomic(path, bytes, perm);
}

Result<void> Ops::MkdirAll(const std::string& path, unsigned perm) {
  // An existing folder returns before anything is printed, and its permission is left as it is.
  if (IsDir(path)) return {};
  if (mode_ == ModeDryRun) {
    print(fmt::format("    would create: {}/ ({:04o})\n", path, perm));
    return {};
  }
  print(fmt::format("    + mkdir {} ({:04o})\n", path, perm));
  // Each missing folder from the top down, with the permission.
  std::vector<std::string> missing;
  // Walks up from the cleaned path until a folder exists. For /a/b/c with only /a present it
  // collects /a/b/c and then /a/b, and the reversed loop below creates them parent first. The
  // parent == p test ends the walk when Dir yields no higher folder.
  for (std::string p = paths::Clean(path); !p.empty() && !IsDir(p);) {
    missing.push_back(p);
    std::string parent = paths::Dir(p);
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the folder after the walk looked.
    if (::mkdir(it->c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
      return base::PathErrno("mkdir", *it, errno);
    }
  }
  // The mode given to mkdir is reduced by the umask, so the last folder gets its exact permission
  // here; parents created above keep the reduced one.
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return base::PathErrno("chmod", path, errno);
  return {};
}

Result<void> Ops::Remove(const std::string& path) {
  if (!Lexists(path)) return {};
  if (mode_ == ModeDryRun) {
    print(fmt::format("    would remove: {}\n", path));
    return {};
  }
  print(fmt::format("    + rm {}\n", path));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return FsError("remove", path, ec);
  return {};
}

Result<void> Ops::RemoveAll(const std::string& path) {
  if (!Lexists(path)) return {};
  if (mode_ == ModeDryRun) {
    print(fmt::format("    would remove: {} (and everything in it)\n", path));
    return {};
  }
  print(fmt::format("    + rm -rf {}\n", path));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return FsError("remove", path, ec);
  return {};
}

std::shared_ptr<Ops> NewOps(Mode mode, std::ostream* out) { return std::make_shared<Ops>(mode, out); }

Result<void> WriteAtomic(const std::string& path, std::string_view bytes, unsigned perm) {
  // The temporary file sits in the target's own folder because rename is atomic only within one
  // file system.
  const std::string tmp = paths::Join({paths::Dir(path), "." + BaseName(path) + RandomPart() + ".tmp"});
  // O_EXCL refuses a name that already exists, so no other file is overwritten, and 0600 keeps the
  // content private until fchmod sets the final permission.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathErrno("open", tmp, errno);
  // The error number arrives as an argument, so the close and unlink here cannot overwrite the
  // errno being reported. A rename failure names the target, the others the temporary file.
  auto fail = [&](std::string_view op, int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::PathErrno(op, op == "rename" ? path : tmp, err);
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) return fail("chmod", errno);
  // Data must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closing = fd;
  // Cleared before close, so that fail does not close the descriptor a second time.
  fd = -1;
  if (::close(closing) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace orim::service
