/*
 * Keeps a rotating log, a one-shot crash marker and a small JSON state on disk. The log builds a
 * line without its mutex, then checks for rotation and writes under it, so descriptor, path and
 * check time change together. A crash marker is written by a run that ends badly and deleted by
 * the first successful read. State changes are a read, change and write of the whole file under
 * the store's mutex, and nothing is kept until setPath has given a path.
 */
#include "desktop/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "json/json.h"
#include "winacl/winacl.h"

namespace orim::desktop {

namespace {

// write may accept only part of the text, so the loop drops the written prefix and goes on. An
// interrupted call is retried; another error drops the rest, and the caller is not told.
void WriteFD(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Copying an empty file sets the fail bit on the string stream, not on the input. Since only
  // in.bad() is tested below, an empty file gives an empty string, while nullopt means it could
  // not be opened or read.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The message on one line: each run of line breaks inside it becomes "; "
// (a blank after a colon or another separator), trailing ones go.
void AppendOneLine(std::string& line, std::string_view msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
  // A break is only remembered here and becomes a separator when the next ordinary character
  // arrives, so a run gives one separator: "a\r\n\r\nb" becomes "a; b" and "a:\nb" becomes "a: b".
  bool broke = false;
  for (char c : msg) {
    if (c == '\n' || c == '\r') {
      broke = true;
      continue;
    }
    if (broke) {
      // The line already ends in the blank after the stamp when the message starts, so leading
      // line breaks add nothing.
      const char last = line.empty() ? ' ' : line.back();
      if (last != ' ') line += last == ':' || last == ';' || last == '.' || last == ',' ? " " : "; ";
      broke = false;
    }
    line += c;
  }
}

std::string Dir(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

std::string LogStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads that log at the same time do not share a
  // static buffer.
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024/01.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

Log::Clock::time_point Log::now() const { return Clocks->Wall(); }

void Log::Open(const std::string& log_dir, const std::string& data_dir) {
  const std::string dir = log_dir.empty() ? data_dir : log_dir;
  if (dir.empty()) return;
  if (!winacl::MkdirAll(dir, 0700)) return;
  const std::string path = (std::filesystem::path(dir) / "desktop.log").string();
  // The file is opened before the lock is taken and before the old descriptor is closed, so a
  // failure up to here leaves an already open log in use.
  auto f = winacl::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (!f) return;
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = f->Release();
  path_ = path;
  // The hourly check in Print counts from here; the call below deals at once with a file that was
  // already too large.
  checked_ = now();
  rotateLocked();
}

std::string Log::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

// The caller holds mu_, because fd_ is swapped here. A file of exactly kLogRotateBytes stays; one
// byte more rotates it.
void Log::rotateLocked() {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size <= kLogRotateBytes) return;
  // The old file goes to desktop.log.1 (replacing an earlier one); a new
  // file takes its place. When no new file can be opened the old one stays
  // in use under its new name.
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) return;
  auto f = winacl::OpenFile(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (!f) return;
  ::close(fd_);
  fd_ = f->Release();
}

void Log::Print(std::string_view msg) {
  const auto t = now();
  std::string line = LogStamp(t);
  line += ' ';
  AppendOneLine(line, msg);
  line += '\n';
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      // The second test covers a wall clock that was set back; without it no check would run until
      // the clock had passed checked_ again. Rotation comes before the write, so this line already
      // lands in the new file.
      if (t - checked_ >= kLogCheckEvery || t < checked_) {
        checked_ = t;
        rotateLocked();
      }
      WriteFD(fd_, line);
    }
  }
  // The sink runs after mu_ is released, so it may call Path() without a deadlock. Lines from
  // different threads can therefore appear here in another order than in the file.
  if (Stderr) {
    Stderr(line);
  } else {
    WriteFD(2, line);
  }
}

std::string StampText(base::Stamp s) {
  int64_t days = s.secs / 86400;
  int64_t rem = s.secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrowed day: secs = -1 gives days
  // 0 and rem -1, which become -1 and 86399, or 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  auto d = base::CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (s.nanos > 0) {
    // Padding to nine digits keeps the leading zeros that carry the value: 1200 becomes
    // "000001200" and, trimmed, ".0000012".
    std::string frac = fmt::format("{:09}", s.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

base::Stamp NowStamp() { return base::RealClocks().WallStamp(); }

Result<void> WriteCrashMarker(const std::string& path, const std::string& reason, const base::Clocks& clocks) {
  if (path.empty()) return Error("no crash marker path");
  json::Obj o{{"time", StampText(clocks.WallStamp())}, {"reason", reason}};
  std::string text = TRY(json::Marshal(o));
  TRY(winacl::MkdirAll(Dir(path), 0700));
  return winacl::WriteFile(path, text, 0600);
}

CrashMarker TakeCrashMarker(const std::string& path) {
  CrashMarker m;
  auto text = ReadFile(path);
  if (!text) return m;
  // Removed before it is parsed, so a marker that does not decode is not reported again at the
  // next start.
  std::remove(path.c_str());
  m.Found = true;
  auto v = json::ParseJSON(*text);
  const json::Value* t = v && v->IsObj() ? v->Get("time") : nullptr;
  if (t && t->IsString()) {
    // A time string that does not parse leaves kZeroTime, and the reason is still used.
    if (auto s = base::ParseStamp(t->Str(), true, true)) m.Time = *s;
  }
  const json::Value* r = v && v->IsObj() ? v->Get("reason") : nullptr;
  // Only a wrong type makes the reason "unknown"; a missing "time" is accepted and a missing
  // "reason" reads as empty.
  if (!v || !v->IsObj() || (t && !t->IsString()) || (r && !r->IsString())) {
    m.Reason = "unknown";
    return m;
  }
  m.Reason = r ? std::string(r->Str()) : "";
  return m;
}

std::string EncodeState(const UIState& s) {
  json::Obj o;
  o.Add("first_run_done", s.FirstRunDone);
  o.Add("trayless_notice_shown", s.TraylessNoticeShown);
  o.Add("service_notice_shown", s.ServiceNoticeShown);
  // Empty strings and a false AutoUpdateOff are left out; DecodeState gives the same defaults for
  // missing keys.
  if (!s.UpdateNotified.empty()) o.Add("update_notified", s.UpdateNotified);
  if (s.AutoUpdateOff) o.Add("auto_update_off", true);
  if (!s.IdleUpdateTried.empty()) o.Add("idle_update_tried", s.IdleUpdateTried);
  o.Add("idle_update_at", StampText(s.IdleUpdateAt));
  auto text = json::Marshal(o);
  return text ? *text : "{}";
}

UIState DecodeState(std::string_view text) {
  UIState s;
  auto v = json::ParseJSON(text);
  if (!v || !v->IsObj()) return s;
  // Fields are collected in out while s keeps the defaults for the failure returns. A flag or
  // string of the wrong type just keeps its default, and unknown keys are ignored, so the next
  // update drops them from the file.
  UIState out;
  auto flag = [&](std::string_view key, bool& into) {
    if (const auto* m = v->Get(key); m && m->IsBool()) into = m->Bool();
  };
  auto str = [&](std::string_view key, std::string& into) {
    if (const auto* m = v->Get(key); m && m->IsString()) into = std::string(m->Str());
  };
  flag("first_run_done", out.FirstRunDone);
  flag("trayless_notice_shown", out.TraylessNoticeShown);
  flag("service_notice_shown", out.ServiceNoticeShown);
  str("update_notified", out.UpdateNotified);
  flag("auto_update_off", out.AutoUpdateOff);
  str("idle_update_tried", out.IdleUpdateTried);
  if (const auto* m = v->Get("idle_update_at"); m && m->IsString()) {
    auto st = base::ParseStamp(m->Str(), true, true);
    if (!st) return s;  // a time that does not decode fails the whole file
    out.IdleUpdateAt = *st;
  }
  return out;
}

void StateStore::setPath(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

UIState StateStore::loadLocked() const {
  if (path_.empty()) return {};
  auto text = ReadFile(path_);
  if (!text) return {};
  return DecodeState(*text);
}

UIState StateStore::load() const {
  std::lock_guard lock(mu_);
  return loadLocked();
}

// change runs with mu_ held, so it must not call this store's load, update or setPath. With no
// path set it is not called at all, and the result is still Ok.
Result<void> StateStore::update(const std::function<void(UIState&)>& change) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return Ok();
  UIState s = loadLocked();
  change(s);
  const std::string text = EncodeState(s);
  TRY(winacl::MkdirAll(Dir(path_), 0700));
  // The text goes to a neighbour in the same folder and is then renamed over the real file, so a
  // reader finds either the old state or the whole new one.
  const std::string tmp = path_ + ".tmp";
  TRY(winacl::WriteFile(tmp, text, 0600));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // errno is saved first because building the message may change it.
    int err = errno;
    return Error(fmt::format("rename {}: {}", tmp, std::strerror(err)));
  }
  return Ok();
}

}  // namespace orim::desktop
