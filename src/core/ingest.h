// Upload ingest and voice: an audio or video file classified, probed,
// converted when needed and transcribed, or a short code and a reason for
// people saying why not; and the message line that carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/env.h"
#include "core/viewer.h"
#include "json/json.h"
#include "media/ffmpeg.h"
#include "media/media.h"
#include "store/store.h"

namespace orim::core {

struct IngestOptions {
  std::string Kind;  // "voice", "video_note", "audio", "video" or empty
  std::string Language;
  bool Agent = false;  // held to the daily budget; audio or video only
  std::string Mime;    // empty: sniffed
  // The name the file goes by when the path given is another name of it
  // (an open file's, see MediaFile): shown, sniffed and converted beside;
  // empty: the path itself.
  std::string Name;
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

// The media service as the uploads and voice replies use it.
class MediaAPI {
 public:
  virtual ~MediaAPI() = default;
  virtual int64_t BudgetLeft(const base::Context& ctx) = 0;
  virtual bool HasKey(const base::Context& ctx) = 0;
  virtual Result<std::string> Synthesize(const base::Context& ctx, const std::string& text, const std::string& folder,
                                         const std::string& voice, bool charged, std::chrono::nanoseconds limit) = 0;
  // known_as: the name the file goes by (see Client::TranscribeFile).
  virtual Result<media::Transcript> TranscribeFile(const base::Context& ctx, const std::string& path,
                                                   const std::string& known_as, const std::string& language,
                                                   const std::string& model, bool charged) = 0;
};

// The ffmpeg operations.
class AudioTools {
 public:
  virtual ~AudioTools() = default;
  virtual bool Available() = 0;
  virtual media::Result Mp3ToVoice(const base::Context& ctx, const std::string& src, const std::string& dst,
                                   std::chrono::nanoseconds limit) = 0;
  virtual media::Result Probe(const base::Context& ctx, const std::string& path, std::chrono::nanoseconds limit) = 0;
  virtual media::Result ToOpus(const base::Context& ctx, const std::string& src, const std::string& dst,
                               std::chrono::nanoseconds limit) = 0;
};

// Upload ingest, transcription and speech: what the upload route, the
// bridges' voice replies and the media tools call.
class VoiceService {
 public:
  // The pause between probe tries (false: the context ended).
  using PauseFunc = std::function<bool(const base::Context&, std::chrono::nanoseconds)>;
  // media and audio may be absent (then the operations say why not);
  // toSpeech turns Markdown into the text spoken (none: no voice replies);
  // pause: none is a plain sleep on the context; mainChat finds the main
  // chat, whose folder takes a forced voice reply.
  VoiceService(Env& env, std::shared_ptr<MediaAPI> media, std::shared_ptr<AudioTools> audio,
               std::function<std::string(const std::string& markdown)> toSpeech, PauseFunc pause,
               std::function<Result<store::Task>(const base::Context&)> mainChat);

  IngestOutcome IngestFile(const base::Context& ctx, const std::string& path, const IngestOptions& opt);
  // (speech, reason): the reason is empty when the text may be spoken.
  std::pair<std::string, std::string> VoiceText(std::string_view text) const;
  std::string VoiceReplyBlocked(const base::Context& ctx, const std::optional<std::string>& text);
  std::string VoiceReply(const base::Context& ctx, std::string_view text, bool force);
  // (path, reason) of a voice note.
  Result<std::pair<std::string, std::string>> SpeechNote(const base::Context& ctx, const std::string& text,
                                                         const std::string& folder, const std::string& voice,
                                                         bool agent, bool keep);
  // Looks for ffmpeg once (the answer is kept); nothing without the tools.
  void FindTools() {
    if (audio_) (void)audio_->Available();
  }
  bool HasTools() const { return audio_ != nullptr; }

 private:
  // path is read, name is logged.
  media::Result probeRetry(const base::Context& ctx, const std::string& path, const std::string& name);

  Env& env_;
  std::shared_ptr<MediaAPI> media_;
  std::shared_ptr<AudioTools> audio_;
  std::function<std::string(const std::string&)> toSpeech_;
  PauseFunc pause_;
  std::function<Result<store::Task>(const base::Context&)> mainChat_;
};

}  // namespace orim::core
