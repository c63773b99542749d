// Shims in the shared command folder: a symbolic link, a copy of a Windows
// executable, or small command scripts. Every entry appears only by a
// rename and is left alone when it is already right.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "bundle/bundle.h"
#include "bundle/fsutil.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::bundle {

namespace {

// Turns a tool's start words into an entry in the shared command folder, with link choosing the
// kind by system and word count. Each of the three writers first compares what is there with what
// is wanted, then builds the new entry under a name from tmpName and moves it into place, so a
// reader meets the old entry or the new one, never half of one. If the move fails, the temporary
// entry is unlinked and the old one stays.
orim::Result<void> RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fsutil::RenameError(from, to, errno);
  return Ok();
}

orim::Result<void> replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  if (auto f = winacl::OpenFile(path, O_RDONLY | O_CLOEXEC, 0)) {
    // Asking for one byte more than wanted keeps a longer file that merely starts with content
    // from passing as equal.
    if (auto old = f->ReadAll(content.size() + 1); old && *old == content) return Ok();
  }
  const std::string tmp = tmpName(path);
  auto r = writeSynced(tmp, content, mode);
  // The mode given at creation is cut down by the umask, so it is set again before the rename
  // makes the file visible.
  if (r && ::chmod(tmp.c_str(), mode) != 0) r = base::PathErrno("chmod", tmp, errno);
  if (r) r = RenameOver(tmp, path);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

orim::Result<void> symlinkTo(const std::string& target, const std::string& link) {
  // readlink cuts a long target without an error, so the buffer has spare room: for a 4-byte
  // target it holds 6, and a longer link returns 5 or 6, which fails the length test.
  std::string buf(target.size() + 2, '\0');
  if (ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size()); n >= 0 && static_cast<size_t>(n) == target.size() &&
                                                                     buf.compare(0, target.size(), target) == 0) {
    return Ok();
  }
  const std::string tmp = tmpName(link);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return base::PathErrno("symlink", tmp, errno);
  auto r = RenameOver(tmp, link);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

orim::Result<void> copyExe(const std::string& src, const std::string& dst) {
  auto want = TRY(fileSHA(src));
  if (auto have = fileSHA(dst); have && *have == want) return Ok();
  auto in = TRY(winacl::OpenFile(src, O_RDONLY | O_CLOEXEC, 0));
  const std::string tmp = tmpName(dst);
  // O_EXCL refuses a name already in use, and that return comes before the unlink below, so a file
  // made by someone else is not removed.
  auto out = winacl::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (!out) return Fail(out.error());
  orim::Result<void> r = Ok();
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  while (true) {
    ssize_t n = ::read(in.Fd(), buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = base::PathErrno("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (r = out->WriteAll(std::string_view(buf.get(), static_cast<size_t>(n))); !r) break;
  }
  // The data is synced and the file closed before the rename, and the first error met is the one
  // returned.
  if (r) r = out->Sync();
  auto c = out->Close();
  if (r) r = c;
  if (r) r = RenameOver(tmp, dst);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

bool IsExe(std::string_view w) {
  const size_t slash = w.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? w : w.substr(slash + 1);
  // Only the part after the last separator counts: C:\x.exe\run is no match, while C:\x\RUN.EXE
  // is.
  const size_t dot = base.rfind('.');
  return dot != std::string_view::npos && base::ToLowerASCII(base.substr(dot)) == ".exe";
}

}  // namespace

std::string Base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The body runs once even for 0, which gives "0"; 71 gives z (35) and then 1, so "1z".
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n > 0);
  return out;
}

// The name stays in the folder of path because rename cannot cross file systems: /d/bin/rg becomes
// /d/bin/.rg.tmp- and the time in base 36.
std::string tmpName(const std::string& path) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return paths::Join({dir, "." + name + ".tmp-" + Base36(static_cast<uint64_t>(ns))});
}

std::string cmdQuote(std::string_view w) {
  // An empty word needs quotes too, or it would vanish from the command line.
  if (!w.empty() && w.find_first_of(" \t&()[]{}^=;!'+,`~%") == std::string_view::npos) return std::string(w);
  return "\"" + std::string(w) + "\"";
}


std::string cmdShim(const std::vector<std::string>& words) {
  std::string out = "@";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += cmdQuote(words[i]);
  }
  return out + " %*\r\n";
}

// exec replaces the shell, so the caller gets the tool's own exit status, and "$@" passes
// arguments on with their spaces intact.
std::string shShim(const std::vector<std::string>& words) {
  std::string out = "#!/bin/sh\n# written by orim-agent (bundle)\nexec ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::ShQuote(words[i]);
  }
  return out + " \"$@\"\n";
}

orim::Result<void> link(const Options& o, const std::vector<std::string>& words, const Tool& t) {
  const std::string bin = BinDir(o.DataDir);
  TRY(winacl::MkdirAll(bin, 0755));
  const std::string goos = o.GOOS.empty() ? paths::RunningOS() : o.GOOS;
  const std::string c = paths::Join({bin, t.Command});
  if (goos == "windows") {
    // A copied executable cannot carry fixed arguments, so this serves a single word only; more
    // words need the scripts below.
    if (words.size() == 1 && IsExe(words[0])) return copyExe(words[0], c + ".exe");
    TRY(replaceFile(c + ".cmd", cmdShim(words), 0755));
    // The script without an extension serves POSIX shells on Windows, which do not resolve a bare
    // name to .cmd.
    return replaceFile(c, shShim(words), 0755);
  }
  if (words.size() == 1) return symlinkTo(words[0], c);
  return replaceFile(c, shShim(words), 0755);
}

}  // namespace orim::bundle
