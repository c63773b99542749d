// The swap of a staged binary over the executable, the update marker, the
// boot check and the rollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/civil.h"
#include "selfupdate/internal.h"
#include "selfupdate/selfupdate.h"

namespace orim::selfupdate {
namespace {

constexpr std::string_view kMarkerFile = "pending.json";

// Takes the error number as an argument, so a caller can save errno before a cleanup call
// overwrites it.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// A rename lives in the directory, so the directory needs its own fsync for the new name to
// survive a power cut. Failures are ignored because the rename itself has already taken effect.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A full copy of the file with mode 0755, flushed to disk; a failed copy
// is deleted.
Result<void> CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysError("open", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    // close may change errno, so the reason the open failed is saved first.
    int e = errno;
    ::close(in);
    return SysError("open", to, e);
  }
  char buf[1 << 16];
  Result<void> r = Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r = SysError("read", from, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked. With n = 65536 and a first write of 40000, the next
    // pass writes 25536 bytes from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        r = SysError("write", to, errno);
        break;
      }
      done += w;
    }
    // The break after a failed write leaves just the inner loop; this one ends the copy.
    if (!r) break;
  }
  ::close(in);
  // The first error wins: sync is skipped after a failed copy, while close runs either way and
  // reports its own error when nothing failed before it.
  if (r && ::fsync(out) != 0) r = SysError("sync", to, errno);
  if (::close(out) != 0 && r) r = SysError("close", to, errno);
  if (!r) ::unlink(to.c_str());
  return r;
}

// A missing key and a value of another type both read as empty text, so an incomplete marker still
// parses and its users must check for empty fields.
std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  return m && m->IsString() ? std::string(m->Str()) : std::string();
}

}  // namespace

// The keys must match the ones ReadMarker looks up.
json::Obj Marker::JSON() const {
  json::Obj o;
  o.Add("state", State);
  o.Add("from", From);
  o.Add("to", To);
  o.Add("prev", Prev);
  o.Add("binary", Binary);
  o.Add("swapped", TimeText(Swapped));
  o.Add("starts", Starts);
  if (!Reason.empty()) o.Add("reason", Reason);
  return o;
}

// Writes a temporary file in the state directory and renames it over the marker, so a reader finds
// the old marker or the new one, never half of one. The name prefix is the one Boot sweeps.
Result<void> Updater::writeMarker(const Marker& m) const {
  const std::string& dir = opts_.StateDir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  std::string text = TRY(json::Marshal(json::Value(m.JSON())));
  const std::string tmp = dir + "/" + std::string(kMarkerTempPrefix) + RandomPart();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", tmp, errno);
  Result<void> r = Ok();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) r = SysError("write", tmp, errno);
  // The data must be on disk before the rename, or a crash could leave the marker's name on an
  // empty or partial file.
  if (r && ::fsync(fd) != 0) r = SysError("sync", tmp, errno);
  if (::close(fd) != 0 && r) r = SysError("close", tmp, errno);
  if (r && ::chmod(tmp.c_str(), 0600) != 0) r = SysError("chmod", tmp, errno);
  const std::string path = dir + "/" + std::string(kMarkerFile);
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = SysError("rename", tmp, errno);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

// No marker is an empty optional, not an error; a marker that cannot be opened or parsed is an
// error.
Result<std::optional<Marker>> Updater::ReadMarker() const {
  const std::string path = opts_.StateDir + "/" + std::string(kMarkerFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream says no more than that the open failed, so errno and access tell an absent marker
    // from an unreadable one.
    if (errno == ENOENT || ::access(path.c_str(), F_OK) != 0) return std::optional<Marker>();
    return SysError("open", path, errno);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::ParseJSON(ss.str());
  if (!v) return Wrap(v.error(), "update: marker");
  if (!v->IsObj()) return Error("update: marker: not a JSON object");
  Marker m;
  m.State = Text(*v, "state");
  m.From = Text(*v, "from");
  m.To = Text(*v, "to");
  m.Prev = Text(*v, "prev");
  m.Binary = Text(*v, "binary");
  m.Reason = Text(*v, "reason");
  if (const json::Value* n = v->Get("starts"); n && n->IsNumber()) m.Starts = n->Int().value_or(0);
  // A time that does not parse leaves Swapped at its default and does not fail the read.
  if (auto st = base::ParseStamp(Text(*v, "swapped"), true, true)) {
    m.Swapped = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st->secs) + std::chrono::nanoseconds(st->nanos)));
  }
  return std::optional<Marker>(std::move(m));
}

// A marker that is already gone counts as success, so repeated calls do no harm.
Result<void> Updater::ClearMarker() const {
  const std::string path = opts_.StateDir + "/" + std::string(kMarkerFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return Ok();
}

// Keeps the old executable, writes the marker, then renames the staged file into place. The
// binary's path names a complete executable throughout, since a link or copy leaves it there and
// the last rename replaces it in one step. For a binary "/opt/a" the kept file is "/opt/a.prev",
// built as "/opt/a.prev.new".
Result<void> Updater::Swap(const std::optional<Staged>& staged) {
  if (!staged || staged->Path.empty()) return Error("update: nothing staged");
  const std::string bin = opts_.BinaryPath.value_or("");
  if (bin.empty()) {
    staged->Remove();
    return Error("update: cannot find the running executable");
  }
  // Rename and Link replace the system calls when set. A Rename must return 0 on success and set
  // errno on failure, because the error text is built from it.
  auto rename_fn = Rename ? Rename : [](const char* a, const char* b) { return ::rename(a, b); };
  auto link_fn = Link ? Link : [](const char* a, const char* b) { return ::link(a, b); };
  const std::string prev = bin + ".prev";
  const std::string tmp = prev + ".new";

  // Keep the previous executable: a hard link, or a full copy.
  ::unlink(tmp.c_str());
  Result<void> kept = Ok();
  // link refuses a name that exists, hence the unlink before it. The copy serves file systems
  // without hard links.
  if (link_fn(bin.c_str(), tmp.c_str()) != 0) kept = CopyFile(bin, tmp);
  if (kept && rename_fn(tmp.c_str(), prev.c_str()) != 0) {
    kept = SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
  }
  if (!kept) {
    staged->Remove();
    return Wrap(kept.error(), "update: keep the previous binary");
  }

  Marker m;
  m.State = "pending";
  m.From = Current();
  m.To = staged->Offer.Version.String();
  m.Prev = prev;
  m.Binary = bin;
  m.Swapped = opts_.Clocks->Wall();
  m.Starts = 0;
  // The marker goes to disk before the executable changes. If the process dies in between, the
  // next Boot still runs the From version and clears the marker; in the other order a new binary
  // could start with no trial and no way back.
  if (auto w = writeMarker(m); !w) {
    staged->Remove();
    return Wrap(w.error(), "update: write the update marker");
  }
  if (rename_fn(staged->Path.c_str(), bin.c_str()) != 0) {
    // Built before the cleanup below, which may change errno.
    Error e = SysError("rename", staged->Path, errno);
    staged->Remove();
    (void)ClearMarker();
    return Wrap(e, "update: replace the executable");
  }
  SyncDir(DirOf(bin));
  return Ok();
}

// Moves the kept file back over the binary, which uses it up, so a second call with the same
// marker fails at the stat. It works on a copy of the marker, and the caller's own State and
// Reason stay as they were.
Result<void> Updater::Rollback(const std::optional<Marker>& given, const std::string& reason) {
  if (!given || given->Prev.empty() || given->Binary.empty()) return Error("update: nothing to roll back to");
  Marker m = *given;
  struct stat st;
  if (::stat(m.Prev.c_str(), &st) != 0) {
    return Wrap(SysError("stat", m.Prev, errno), "update: the previous binary is gone");
  }
  auto rename_fn = Rename ? Rename : [](const char* a, const char* b) { return ::rename(a, b); };
  if (rename_fn(m.Prev.c_str(), m.Binary.c_str()) != 0) {
    return Wrap(SysError("rename", m.Prev, errno), "update: restore the previous binary");
  }
  SyncDir(DirOf(m.Binary));
  m.State = "rolledback";
  m.Reason = reason;
  return writeMarker(m);
}

// Sorts this start by the marker's state and the running version. While a new version is on trial,
// starts 1, 2 and 3 are counted and written; the fourth finds 3 on disk, raises it to 4 and rolls
// back with the text "3 starts in a row did not become healthy".
std::tuple<BootResult, std::optional<Marker>, std::optional<Error>> Updater::Boot() {
  // A marker write that a kill cut short left its temporary file; the
  // marker itself is whole (the old one or the new).
  SweepLeftovers(opts_.StateDir, kMarkerTempPrefix);
  auto read = ReadMarker();
  if (!read) return {BootResult::kNone, std::nullopt, read.error()};
  if (!*read) return {BootResult::kNone, std::nullopt, std::nullopt};
  Marker m = **read;
  if (m.State == "pending") {
    if (Current() == m.To) {
      const int64_t before = m.Starts;
      m.Starts++;
      if (m.Starts > 3) {
        auto r = Rollback(m, fmt::format("{} starts in a row did not become healthy", before));
        // After a failed rollback the marker on disk still holds the old count, so the next start
        // tries the rollback again.
        if (!r) return {BootResult::kTrial, m, r.error()};
        m.State = "rolledback";
        m.Reason = fmt::format("{} starts in a row did not become healthy", before);
        return {BootResult::kRolledBack, m, std::nullopt};
      }
      // Written before Boot returns, so a start that crashes later has been counted. A failed
      // write still reports a trial, with the error beside it.
      auto w = writeMarker(m);
      return {BootResult::kTrial, m, w ? std::nullopt : std::optional<Error>(w.error())};
    }
    // The old version is running, so the swap did not take hold and the marker is stale.
    if (Current() == m.From) (void)ClearMarker();
    return {BootResult::kNone, std::nullopt, std::nullopt};
  }
  // The marker stays, so later starts report the rollback too until it is cleared or a new Swap
  // overwrites it.
  if (m.State == "rolledback") return {BootResult::kRolledBackEarlier, m, std::nullopt};
  (void)ClearMarker();
  return {BootResult::kNone, std::nullopt, std::nullopt};
}

}  // namespace orim::selfupdate
