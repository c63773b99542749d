// The files the window application keeps beside the server's data:
// desktop.log (what the shell and the in-process server log),
// desktop-crash.json (why the last run did not stop cleanly) and
// desktop-state.json (what the shell remembers between starts).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/civil.h"
#include "base/clocks.h"
#include "base/error.h"

namespace orim::desktop {

// desktop.log past this size is renamed to desktop.log.1 (at open and at
// the first line after each hour) and a new one is started: the whole
// server logs into it, so it would otherwise grow without bound.
inline constexpr int64_t kLogRotateBytes = int64_t{16} << 20;
inline constexpr std::chrono::hours kLogCheckEvery{1};

// The desktop log: every line "YYYY/MM/DD HH:MM:SS msg" (local time) goes
// to standard error and, once Open succeeded, to desktop.log. Safe to call
// from any thread.
class Log {
 public:
  using Clock = std::chrono::system_clock;
  // Seams: the clocks and the standard-error sink (default: file descriptor 2).
  base::Clocks* Clocks = &base::RealClocks();
  std::function<void(std::string_view)> Stderr;

  Log() = default;
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens desktop.log in log_dir, or in data_dir when log_dir is empty
  // (folders 0700, file 0600, appending). A failure leaves the log on
  // standard error and is not reported.
  void Open(const std::string& log_dir, const std::string& data_dir);
  // One message, always on one line: line breaks inside it become
  // separators.
  void Print(std::string_view msg);
  // The file's path once open, else empty.
  std::string Path() const;

 private:
  Clock::time_point now() const;
  void rotateLocked();

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  Clock::time_point checked_{};
};

// "2006/01/02 15:04:05" in local time.
std::string LogStamp(std::chrono::system_clock::time_point t);

// RFC 3339 with fractional seconds in UTC ("…Z"), trailing zeros dropped,
// and the zero time of year 1.
std::string StampText(base::Stamp s);
inline constexpr base::Stamp kZeroTime{-62135596800, 0};
base::Stamp NowStamp();

struct CrashMarker {
  base::Stamp Time = kZeroTime;
  std::string Reason;
  bool Found = false;
};

// WriteCrashMarker writes {"time":…,"reason":…} (folder 0700, file 0600),
// the time from the clocks' wall clock.
Result<void> WriteCrashMarker(const std::string& path, const std::string& reason,
                              const base::Clocks& clocks = base::RealClocks());
// TakeCrashMarker reads and removes the marker; one that does not decode
// reads as the reason "unknown".
CrashMarker TakeCrashMarker(const std::string& path);

struct UIState {
  bool FirstRunDone = false;
  bool TraylessNoticeShown = false;
  bool ServiceNoticeShown = false;
  std::string UpdateNotified;
  bool AutoUpdateOff = false;
  std::string IdleUpdateTried;
  base::Stamp IdleUpdateAt = kZeroTime;
};
std::string EncodeState(const UIState& s);
// Defaults for a text that is not a JSON object.
UIState DecodeState(std::string_view text);

// desktop-state.json under one lock per process.
class StateStore {
 public:
  void setPath(std::string path);
  UIState load() const;
  Result<void> update(const std::function<void(UIState&)>& change);

 private:
  UIState loadLocked() const;
  mutable std::mutex mu_;
  std::string path_;
};

}  // namespace orim::desktop
