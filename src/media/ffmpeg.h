// The audio tools: ffmpeg and ffprobe found once, a media file probed for
// its kind, length and audio, and audio converted to Ogg Opus in two
// profiles (a compact mono file for transcription, a chat voice note for
// speech). Every run of a program is bounded in time; when the limit
// passes the program is ended with its whole process tree.
//
// When the programs are missing, Available is false and every probe or
// conversion answers the "missing" result; nothing else fails.
//
// A source named through one of this process's open files
// ("/proc/self/fd/N" or "/dev/fd/N") means that open file, not whatever a
// name leads to: the program gets it as its standard input and reads
// /proc/self/fd/0 (a seekable file of its own over the same file, unlike
// a pipe). A conversion of such a source needs a destination.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "json/json.h"

namespace orim::media {

// The outcome of a probe or a conversion.
struct Result {
  std::string Status;  // "ok", "failed", "timeout" or "missing"
  std::string Path;    // the probed file, or the file a conversion wrote
  std::string Kind;    // probe: "video", "audio" or "other"; conversion: "audio"
  std::optional<double> Duration;  // seconds (probe only)
  std::string Detail;              // why it failed
  std::optional<bool> HasAudio;    // set by every successful probe

  bool OK() const { return Status == "ok"; }
};

// The outcome of one run of an outside program.
struct RunOutcome {
  enum class Kind { kExited, kTimedOut, kFailed };
  Kind kind = Kind::kFailed;
  int code = 0;
  std::string out, err;
  std::string failure;  // kFailed: the failure text
};

class FFmpeg {
 public:
  // Finds a program by name (its path, or empty); without it Find over
  // the process's PATH and the default extra folders.
  std::function<std::string(const std::string& name)> Lookup;
  // Without it the two lookup messages are not written.
  base::LogFunc Logf;

  FFmpeg() = default;
  FFmpeg(const FFmpeg&) = delete;
  FFmpeg& operator=(const FFmpeg&) = delete;

  struct Paths {
    std::string ffmpeg, ffprobe;
    bool usable = false;
  };
  // Tools runs the lookup on first use; concurrent first callers wait for
  // that one lookup, and its answer (also a negative one) holds until Reset
  // or Set.
  Paths Tools();
  bool Available() { return Tools().usable; }
  void Set(std::string ffmpeg, std::string ffprobe);
  void Reset();

  // Probe: a limit of zero or less means 20 s.
  Result Probe(const base::Context& ctx, const std::string& path,
               std::chrono::nanoseconds limit = {});
  // A compact mono Opus file for transcription (32 kb/s). An empty
  // destination means a new file beside the source; a limit of zero or
  // less means 180 s.
  Result ToOpus(const base::Context& ctx, const std::string& src, const std::string& dst = {},
                std::chrono::nanoseconds limit = {});
  // A chat voice note: mono Opus at 48 kb/s and 48 kHz, tuned for speech.
  Result Mp3ToVoice(const base::Context& ctx, const std::string& src, const std::string& dst = {},
                    std::chrono::nanoseconds limit = {});

 private:
  Paths lookup();
  Result encode(const base::Context& ctx, const std::string& src, const std::string& dst,
                std::string_view suffix, const std::vector<std::string>& profile,
                std::chrono::nanoseconds limit);

  std::mutex mu_;
  bool checked_ = false;
  std::string ffmpeg_, ffprobe_;
};

// A result with only a status and a detail.
Result Outcome(std::string status, std::string detail);
// The "missing" result: Status "missing", Detail "ffmpeg is not installed".
Result Missing();

// Find looks for a program: each entry of the search path in order (an
// empty search path means the process's PATH), then each extra folder
// (nullopt means the default folders; an empty list means none). Empty and
// relative entries are skipped on every system: they stand for the
// current folder, where a planted program would be run.
std::string Find(std::string_view name, std::string_view search_path,
                 const std::optional<std::vector<std::string>>& extra = std::nullopt);
// The default extra folders of a system (Windows: WinGet links, scoop
// shims, chocolatey, C:\ffmpeg\bin; others: the usual package folders),
// with the environment read through getenv.
std::vector<std::string> DefaultFolders(bool windows,
                                        const std::function<std::optional<std::string>(const std::string&)>& getenv);

// run starts argv[0] with the rest as arguments in a process tree of its
// own and waits for it at most `limit`; the tree is ended on the way out.
// input (-1: none) is an open file given as the program's standard input.
RunOutcome run(const base::Context& ctx, const std::vector<std::string>& argv,
               std::chrono::nanoseconds limit, int input = -1);
// The failure text of a run: the last non-blank line of the error output,
// else "exit N"; at most 300 characters.
std::string reason(std::string_view stderr_text, int code);
// Seconds in the shortest form that reads back exactly ("20", "1.5").
std::string gsec(std::chrono::nanoseconds d);

// A chosen output name, held until the conversion that chose it ends so
// that two conversions of one source never pick the same name.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();
  const std::string& Path() const { return path_; }
  // Take records a name that destFor has just entered as held.
  void Take(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
};
// destFor gives the destination of a conversion: dst when not empty, else
// "<name>-<suffix>.ogg" or "<name>-<suffix>-N.ogg" (N from 1 to 999) beside
// the source, the first that neither exists nor is held by a conversion
// still running; "no free file name" when all are taken.
orim::Result<std::string> destFor(const std::string& src, const std::string& dst, std::string_view suffix,
                                  Reservation* hold);

// pyTruthy: given unless null, false, the number 0 or the empty text;
// every list and object counts, even an empty one.
bool pyTruthy(const json::Value& v);
inline bool pyTruthy(const json::Value* v) { return v != nullptr && pyTruthy(*v); }

}  // namespace orim::media
