/*
 * Locates ffmpeg and ffprobe, keeps the answer behind a mutex, and runs them as time-limited child
 * processes to inspect media files or turn them into Opus audio. Probing and both conversions
 * first ask Tools for the paths, then go through run, which folds start failures, timeouts and
 * exit codes into one RunOutcome that they translate into a Result. Conversions share encode: it
 * picks and reserves a destination, lets ffmpeg write a temporary file in the same folder, and
 * renames that file only after a successful run. Reserved names live in a process-wide set with a
 * mutex of its own.
 */
#include "media/ffmpeg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "text/clean.h"
#include "winproc/child.h"
#include "winproc/winproc.h"

namespace orim::media {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

constexpr auto kProbeLimit = std::chrono::seconds(20);
constexpr auto kConvertLimit = std::chrono::seconds(180);
// Bounds each "-version" test run in lookup; unlike the two limits above, callers can't override
// it.
constexpr auto kVersionLimit = std::chrono::seconds(10);

// Windows forms that still depend on a current drive or folder are refused: "C:x" has no slash
// after the colon and "\x" has only one leading slash, so both give false. The cast to unsigned
// char matters because isalpha is undefined for negative char values.
bool IsAbsolute(std::string_view dir) {
  if (!kWindows) return !dir.empty() && dir.front() == '/';
  // C:\x, C:/x, \\server\share
  if (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
      (dir[2] == '\\' || dir[2] == '/')) {
    return true;
  }
  return dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/');
}

// The program in a folder: Windows by its executable extensions, elsewhere
// a regular file that this process may execute.
std::string InFolder(const std::string& dir, std::string_view name) {
  if (kWindows) {
    auto f = winproc::Executable(winproc::WinJoin({dir, std::string(name)}));
    return f.found ? f.path : std::string();
  }
  std::string p = dir;
  if (!p.ends_with('/')) p += '/';
  p += name;
  struct stat st;
  // stat follows symbolic links, so a package manager's link to the real program is accepted. The
  // regular-file test is needed because a folder of that name usually has its execute bit set too
  // and would pass access.
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  return {};
}

// Windows lists can't be cut at ":", since "C:\a;D:\b" carries colons inside its entries.
std::vector<std::string> SplitList(std::string_view list) {
  if (kWindows) return winproc::WinSplitList(list);
  return base::Split(list, ":");
}

const std::vector<std::string>& SystemFolders() {
  // Built once on first use, so later changes to the environment aren't seen here, even after
  // FFmpeg::Reset.
  static const std::vector<std::string> folders =
      DefaultFolders(kWindows, [](const std::string& k) { return base::ProcessEnv(k); });
  return folders;
}

}  // namespace

Result Outcome(std::string status, std::string detail) {
  Result r;
  r.Status = std::move(status);
  r.Detail = std::move(detail);
  return r;
}

std::vector<std::string> DefaultFolders(
    bool windows, const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  auto get = [&](const char* k) -> std::string {
    // An empty getenv function acts as if no variable were set; on Windows that leaves just the
    // chocolatey folder under C:\ProgramData and C:\ffmpeg\bin.
    auto v = getenv ? getenv(k) : std::nullopt;
    return v ? *v : std::string();
  };
  std::vector<std::string> out;
  if (windows) {
    if (auto v = get("LOCALAPPDATA"); !v.empty()) out.push_back(winproc::WinJoin({v, "Microsoft", "WinGet", "Links"}));
    if (auto v = get("USERPROFILE"); !v.empty()) out.push_back(winproc::WinJoin({v, "scoop", "shims"}));
    std::string pd = get("ProgramData");
    if (pd.empty()) pd = "C:\\ProgramData";
    out.push_back(winproc::WinJoin({pd, "chocolatey", "bin"}));
    out.push_back("C:\\ffmpeg\\bin");
    return out;
  }
  // Package folders a service's PATH often lacks (Homebrew on both kinds
  // of Mac, local installs).
  return {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
}

std::string Find(std::string_view name, std::string_view search_path,
                 const std::optional<std::vector<std::string>>& extra) {
  std::string list(search_path);
  if (list.empty()) list = base::ProcessEnv("PATH").value_or("");
  for (const auto& dir : SplitList(list)) {
    if (!IsAbsolute(dir)) continue;  // "" and relative entries mean the current folder
    if (auto p = InFolder(dir, name); !p.empty()) return p;
  }
  for (const auto& dir : extra ? *extra : SystemFolders()) {
    if (!IsAbsolute(dir)) continue;
    if (auto p = InFolder(dir, name); !p.empty()) return p;
  }
  return {};
}

Result Missing() { return Outcome("missing", "ffmpeg is not installed"); }

// ---- lookup

FFmpeg::Paths FFmpeg::Tools() {
  // The lock stays held through the whole lookup, including its test runs, so Set and Reset wait
  // as well. A Lookup or Logf hook that calls back into Tools, Available, Set or Reset on this
  // object would deadlock, as the mutex isn't recursive.
  std::lock_guard lock(mu_);
  if (!checked_) {
    checked_ = true;
    auto p = lookup();
    ffmpeg_ = p.ffmpeg;
    ffprobe_ = p.ffprobe;
  }
  // Testing one path is enough after a lookup, which returns both paths or neither. After Set, it
  // is the ffmpeg path alone that decides.
  return Paths{ffmpeg_, ffprobe_, !ffmpeg_.empty()};
}

void FFmpeg::Set(std::string ffmpeg, std::string ffprobe) {
  std::lock_guard lock(mu_);
  // Marks the lookup as done, so the given paths are used as they are, without a "-version" run;
  // an empty ffmpeg path switches the tools off until the next Set or Reset.
  checked_ = true;
  ffmpeg_ = std::move(ffmpeg);
  ffprobe_ = std::move(ffprobe);
}

void FFmpeg::Reset() {
  std::lock_guard lock(mu_);
  checked_ = false;
  ffmpeg_.clear();
  ffprobe_.clear();
}

FFmpeg::Paths FFmpeg::lookup() {
  auto find = [&](const std::string& name) { return Lookup ? Lookup(name) : Find(name, ""); };
  std::string ff = find("ffmpeg");
  std::string fp = find("ffprobe");
  // One program without the other counts as neither, because usable is a single answer for probing
  // and converting.
  if (ff.empty() || fp.empty()) {
    if (Logf) base::Logf(Logf, "ffmpeg/ffprobe not found: voice and video conversion is off");
    return {};
  }
  for (const auto& p : {ff, fp}) {
    // Runs under the background context rather than a caller's: the answer is kept for everyone,
    // so one caller's cancellation must not be remembered as "not installed". The run itself
    // catches programs that exist but can't start or exit with an error.
    auto r = run(base::Context::Background(), {p, "-version"}, kVersionLimit);
    if (r.kind != RunOutcome::Kind::kExited || r.code != 0) {
      if (Logf) base::Logf(Logf, "{} is installed but doesn't run: voice and video conversion is off", p);
      return {};
    }
  }
  return Paths{ff, fp, true};
}

// ---- running

RunOutcome run(const base::Context& ctx, const std::vector<std::string>& argv,
               std::chrono::nanoseconds limit, int input) {
  RunOutcome res;
  if (argv.empty()) {
    res.failure = "no program";
    return res;
  }
  auto [rctx, cancel] = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(limit));
  // Cancels the derived context on every return below, including the early one when the program
  // doesn't start.
  struct CancelOnExit {
    base::Canceller c;
    ~CancelOnExit() { c.Cancel(); }
  } release{cancel};

  winproc::ChildOptions opt;
  opt.StdinFile = input;
  auto started = winproc::Child::Start(winproc::Command(argv[0], {argv.begin() + 1, argv.end()}), opt);
  if (!started) {
    res.failure = started.error().What();
    return res;
  }
  winproc::Child& child = **started;
  // Both outputs are set to be collected before the wait begins; a program that fills an unread
  // pipe blocks on its write and would never exit.
  child.Collect(winproc::Child::Out::kStdout);
  child.Collect(winproc::Child::Out::kStderr);
  // Done once the program has ended and both outputs reached their end.
  auto status = child.Wait(rctx);
  const bool done = status && child.FinishReading(rctx);
  if (!done) {
    child.Kill();
    child.KillLeader();
    // Looks at the caller's context, not rctx, to tell the two endings apart: a cancelled or
    // expired caller gives kFailed with the context's error, while a run that outlived only its
    // own limit gives kTimedOut.
    if (ctx.Done()) {
      res.kind = RunOutcome::Kind::kFailed;
      res.failure = ctx.Err().error().What();
    } else {
      res.kind = RunOutcome::Kind::kTimedOut;
    }
    return res;
  }
  res.kind = RunOutcome::Kind::kExited;
  // Death by any signal becomes -9, whatever the signal was. The code is then never 0, so callers
  // that test for 0 treat it as a failure.
  res.code = status->signal != 0 ? -9 : status->code;
  res.out = child.Collected(winproc::Child::Out::kStdout);
  res.err = child.Collected(winproc::Child::Out::kStderr);
  return res;
}

std::string reason(std::string_view stderr_text, int code) {
  std::string text = base::ToValidUTF8(stderr_text);
  std::string last;
  for (const auto& line : base::Split(text, "\n")) {
    auto t = base::TrimSpace(line);
    if (!t.empty()) last = std::string(t);
  }
  // A silent failure still gets a text: blank error output with code 1 gives "exit 1".
  if (last.empty()) last = fmt::format("exit {}", code);
  return std::string(text::runePrefix(last, 300));
}

std::string gsec(std::chrono::nanoseconds d) {
  double s = std::chrono::duration<double>(d).count();
  return fmt::format("{}", s);
}

namespace {

// The descriptor a path names when it goes through this process's open
// files ("/proc/self/fd/N", "/dev/fd/N"); else -1.
int OwnFile(std::string_view path) {
  for (std::string_view prefix : {"/proc/self/fd/", "/dev/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    // The whole rest of the path must be one non-negative number that fits an int: "/dev/fd/12"
    // gives 12, while "/dev/fd/12x", "/dev/fd/" and "/dev/fd/-3" end up as -1 and are treated as
    // ordinary paths.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && fd >= 0) return fd;
  }
  return -1;
}

// The name a program is given for a source, and the open file it is given
// as its standard input (-1: none).
std::pair<std::string, int> Source(const std::string& path) {
  const int fd = OwnFile(path);
  if (fd < 0) return {path, -1};
  // The original number can't be passed on, because "/proc/self" in the child means the child,
  // whose descriptor N is not ours. Descriptor 0 is the one run connects to the file.
  return {"/proc/self/fd/0", fd};
}

}  // namespace

// ---- probing

Result FFmpeg::Probe(const base::Context& ctx, const std::string& path, std::chrono::nanoseconds limit) {
  auto tools = Tools();
  if (!tools.usable) return Missing();
  if (limit <= std::chrono::nanoseconds::zero()) limit = kProbeLimit;
  // For an open file the tool sees the standard-input name, but the Result below still reports the
  // caller's own path.
  const auto [name, input] = Source(path);
  auto r = run(ctx,
               {tools.ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", "--",
                name},
               limit, input);
  switch (r.kind) {
    case RunOutcome::Kind::kFailed:
      return Outcome("failed", std::string(text::runePrefix(r.failure, 300)));
    case RunOutcome::Kind::kTimedOut:
      return Outcome("timeout", fmt::format("ffprobe took longer than {}s", gsec(limit)));
    case RunOutcome::Kind::kExited:
      break;
  }
  if (r.code != 0) return Outcome("failed", reason(r.err, r.code));

  std::string_view text = base::TrimSpace(r.out);
  // A clean exit without output is read as an empty object, which yields status "ok" with kind
  // "other" and no duration.
  if (text.empty()) text = "{}";
  const Result unreadable = Outcome("failed", "ffprobe returned no readable output");
  auto doc = json::ParseJSON(text);
  if (!doc || !doc->IsObj()) return unreadable;
  const json::Value& streams = doc->Val("streams");
  const json::Value& format = doc->Val("format");
  // An absent or null section is accepted and treated as empty; a section of the wrong type makes
  // the whole answer unreadable.
  if (!(streams.IsNull() || streams.IsList()) || !(format.IsNull() || format.IsObj())) return unreadable;
  static const json::List kNone;
  const json::List& list = streams.IsList() ? *streams.IfList() : kNone;
  for (const auto& s : list) {
    if (!s.IsObj()) return unreadable;
  }

  bool video = false, audio = false;
  for (const auto& s : list) {
    std::string_view type = s.Val("codec_type").Str();
    if (type == "video") {
      const json::Value& disp = s.Val("disposition");
      // Cover art appears as a video stream marked attached_pic. It is left out, so an MP3 with a
      // cover is "audio" and not "video".
      if (!(disp.IsObj() && pyTruthy(disp.Get("attached_pic")))) video = true;
    } else if (type == "audio") {
      audio = true;
    }
  }
  Result res;
  res.Status = "ok";
  res.Path = path;
  res.Kind = video ? "video" : audio ? "audio" : "other";
  res.HasAudio = audio;
  // The container's duration wins; without a readable one, the first stream that has a readable
  // duration supplies it, and if none does, Duration stays unset.
  if (auto d = json::PyFloatLenient(format.Val("duration"))) {
    res.Duration = *d;
  } else {
    for (const auto& s : list) {
      if (auto sd = json::PyFloatLenient(s.Val("duration"))) {
        res.Duration = *sd;
        break;
      }
    }
  }
  return res;
}

// ---- converting

namespace {

// Guards the names handed out by destFor. They are needed beside the check on disk because a
// destination appears there only at encode's final rename, long after it was chosen.
std::mutex g_reserved_mu;
std::set<std::string> g_reserved;

// Uses lstat, so a dangling symbolic link counts as taken. An error other than ENOENT, such as a
// folder that may not be searched, sets *unsure; destFor then skips the name rather than assume it
// is free.
bool Exists(const std::string& p, bool* unsure) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  *unsure = errno != ENOENT;
  return false;
}

std::string DirOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string BaseOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::atomic<uint64_t> g_part_seq{0};

}  // namespace

Reservation::~Reservation() {
  if (path_.empty()) return;
  std::lock_guard lock(g_reserved_mu);
  g_reserved.erase(path_);
}

orim::Result<std::string> destFor(const std::string& src, const std::string& dst, std::string_view suffix,
                                  Reservation* hold) {
  // A given destination is neither checked nor reserved, and encode's rename replaces a file
  // already there.
  if (!dst.empty()) return dst;
  std::string name = BaseOf(src);
  // Drops the last extension only: "talk.mp3" becomes "talk", "a.b.wav" becomes "a.b". A leading
  // dot is part of the name, so ".voice" stays whole.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.resize(dot);
  const std::string dir = DirOf(src);
  // Held over the search and the insert together; otherwise two conversions could both find the
  // same name free before either had recorded it.
  std::lock_guard lock(g_reserved_mu);
  for (int i = 0; i < 1000; ++i) {
    std::string file = i == 0 ? fmt::format("{}-{}.ogg", name, suffix) : fmt::format("{}-{}-{}.ogg", name, suffix, i);
    // A bare source gives a bare name ("talk.mp3" to "talk-audio.ogg"), while "./talk.mp3" keeps
    // its "./". The root folder gets no second slash.
    std::string cand = dir == "." && src.find('/') == std::string::npos ? file : dir + (dir == "/" ? "" : "/") + file;
    bool unsure = false;
    if (Exists(cand, &unsure) || unsure) continue;
    if (g_reserved.count(cand)) continue;
    if (hold) {
      g_reserved.insert(cand);
      hold->Take(cand);
    }
    return cand;
  }
  return Errorf("no free file name");
}

Result FFmpeg::ToOpus(const base::Context& ctx, const std::string& src, const std::string& dst,
                      std::chrono::nanoseconds limit) {
  // Maps the first audio stream only, so a source without audio makes ffmpeg fail instead of
  // writing an empty result.
  static const std::vector<std::string> profile = {"-map",   "0:a:0",   "-vn",  "-sn", "-dn",
                                                   "-map_metadata", "-1", "-c:a", "libopus", "-b:a",
                                                   "32k",    "-ac",     "1"};
  return encode(ctx, src, dst, "audio", profile, limit);
}

Result FFmpeg::Mp3ToVoice(const base::Context& ctx, const std::string& src, const std::string& dst,
                          std::chrono::nanoseconds limit) {
  static const std::vector<std::string> profile = {"-map", "0:a:0", "-vn",  "-map_metadata", "-1",
                                                   "-c:a", "libopus", "-b:a", "48k", "-ac", "1",
                                                   "-ar",  "48000", "-application", "voip"};
  return encode(ctx, src, dst, "voice", profile, limit);
}

Result FFmpeg::encode(const base::Context& ctx, const std::string& src, const std::string& dst,
                      std::string_view suffix, const std::vector<std::string>& profile,
                      std::chrono::nanoseconds limit) {
  auto tools = Tools();
  if (!tools.usable) return Missing();
  struct stat st;
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Outcome("failed", src + ": not a file");
  }
  const auto [name, input] = Source(src);
  // A name beside such a source would lie inside the descriptor folder, where no file can be
  // created.
  if (input >= 0 && dst.empty()) return Outcome("failed", src + ": no destination for an open file");
  Reservation hold;
  auto dest = destFor(src, dst, suffix, &hold);
  if (!dest) return Outcome("failed", dest.error().What());

  // Each conversion writes its own temporary file, also when two of them
  // were given the same destination.
  const std::string part = fmt::format("{}/.{}.{}.{}.part", DirOf(*dest), BaseOf(*dest), ::getpid(),
                                       g_part_seq.fetch_add(1) + 1);
  // Removes the temporary file on every way out from here; after a successful rename the unlink
  // finds nothing. Being declared after hold, it runs before the reserved name is released.
  struct RemovePart {
    const std::string& p;
    ~RemovePart() { ::unlink(p.c_str()); }
  } remove_part{part};

  if (limit <= std::chrono::nanoseconds::zero()) limit = kConvertLimit;
  std::vector<std::string> argv = {tools.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-threads", "2", "-i", name};
  argv.insert(argv.end(), profile.begin(), profile.end());
  // The format is named outright because ffmpeg can't infer it from the ".part" ending.
  for (const char* a : {"-threads", "2", "-f", "ogg"}) argv.emplace_back(a);
  argv.push_back(part);
  auto r = run(ctx, argv, limit, input);
  if (r.kind == RunOutcome::Kind::kFailed) {
    if (ctx.Done()) return Outcome("failed", ctx.Err().error().What());
    // A program that couldn't be run is recast as exit code 1 with the failure as its error text,
    // so the shared path through reason trims and shortens it.
    r.kind = RunOutcome::Kind::kExited;
    r.code = 1;
    r.err = r.failure;
  }
  if (r.kind == RunOutcome::Kind::kTimedOut) {
    return Outcome("timeout", fmt::format("ffmpeg took longer than {}s", gsec(limit)));
  }
  if (r.code != 0) return Outcome("failed", reason(r.err, r.code));
  struct stat pst;
  // Exit code 0 alone isn't accepted as success; there must be a regular, non-empty file.
  if (::lstat(part.c_str(), &pst) != 0 || !S_ISREG(pst.st_mode) || pst.st_size == 0) {
    return Outcome("failed", "ffmpeg wrote no audio");
  }
  // Both names are in one folder, so the rename puts the finished file in place in a single step
  // and a partly written one never shows under the destination name.
  if (::rename(part.c_str(), dest->c_str()) != 0) {
    return Outcome("failed", base::PathErrno("rename", part, errno).What());
  }
  Result res;
  res.Status = "ok";
  res.Path = *dest;
  res.Kind = "audio";
  return res;
}

// ---- lenient values

bool pyTruthy(const json::Value& v) {
  switch (v.Which()) {
    case json::Value::Kind::kNull: return false;
    case json::Value::Kind::kBool: return v.Bool();
    case json::Value::Kind::kString: return !v.IfString()->empty();
    case json::Value::Kind::kNumber: {
      auto d = json::PyFloatLenient(v);
      // A number that can't be read as a double counts as true; only a readable zero is false. A
      // text "0" is true as well, since the string case tests for emptiness alone.
      return !(d && *d == 0);
    }
    default: return true;
  }
}

}  // namespace orim::media
