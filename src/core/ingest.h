// Upload ingest and voice: an audio or video file classified, probed,
// converted when needed and transcribed, or a short code and a reason for
// people saying why not; and the message line that carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/viewer.h"
#include "json/json.h"

namespace orim::core {

struct IngestOptions {
  std::string Kind;  // "voice", "video_note", "audio", "video" or empty
  std::string Language;
  bool Agent = false;  // held to the daily budget; audio or video only
  std::string Mime;    // empty: sniffed
};

struct Ingest {
  std::string Path;
  std::string Kind;
  std::optional<double> Duration;
  std::optional<std::string> Transcript;
  std::optional<std::string> Code;
  std::optional<std::string> Reason;
  std::optional<std::string> Language;
};

// An ingest's outcome: the error is set only when the context ended, and
// then the record holds the path, kind and duration only.
struct IngestOutcome {
  Ingest in;
  std::optional<Error> err;
};

inline constexpr double kMaxTranscribe = 600;
inline constexpr int64_t kMaxUnconverted = 16'711'680;
inline constexpr size_t kMaxSpoken = 1500;

// "voice message, 1:16".
std::string Describe(const Ingest& in);
// The seconds as a clock ("1:16", "1:00:00"), halves rounded to even.
std::string Clock(double seconds);
// "- `path` (label), transcript:\n  ..." or ", not transcribed: reason".
std::string AttachmentEntry(const Ingest& in);
// The upload route's reply.
json::Obj UploadResult(const Saved& saved, const std::string& mime, const std::optional<Ingest>& in);

}  // namespace orim::core
