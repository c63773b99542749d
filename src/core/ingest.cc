/*
 * Turns an uploaded audio or video file into a transcript or a code with a reason, and turns
 * answer text into a voice note. IngestFile settles the type, checks key and budget, probes,
 * converts if needed and then transcribes; the record it fills is what AttachmentEntry and
 * UploadResult render. Ordinary failures travel inside that record, and the separate error is kept
 * for an ended context. In the other direction VoiceReply checks the text and the conditions, then
 * has SpeechNote synthesize the speech and convert it to .ogg. The media service and the audio
 * tools may both be absent, so each use tests the pointer first.
 */
#include "core/ingest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>

#include "base/strings.h"
#include "base/utf8.h"
#include "core/attach.h"
#include "core/core.h"
#include "media/ffmpeg.h"
#include "media/media.h"
#include "paths/paths.h"
#include "runner/runner.h"

namespace orim::core {

namespace {

// Compared as whole strings: a type with parameters, such as "audio/ogg; codecs=opus", does not
// match and the file is converted.
constexpr std::array<std::string_view, 5> kDirectAudio = {"audio/ogg", "audio/mpeg", "audio/mp4", "audio/wav",
                                                          "audio/webm"};
// One limit per try, so the length of this array is also the number of tries. With the pauses of 2
// and 4 seconds, a probe that keeps timing out takes about 126 seconds.
constexpr std::array<std::chrono::seconds, 3> kProbeLimits = {std::chrono::seconds(20), std::chrono::seconds(40),
                                                              std::chrono::seconds(60)};

std::string label(std::string_view kind) {
  if (kind == "voice") return "voice message";
  if (kind == "video_note") return "video message";
  return std::string(kind);
}

// Removes the converted file when the ingest ends.
struct Cleanup {
  // Set only to a file the conversion made, never to the source, because whatever stands here is
  // deleted.
  std::string path;
  ~Cleanup() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string Clock(double seconds) {
  const auto s = static_cast<int64_t>(std::nearbyint(seconds));  // the default mode rounds halves to even
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string Describe(const Ingest& in) {
  std::string out = label(in.Kind);
  if (in.Duration) {
    if (!out.empty()) out += ", ";
    out += Clock(*in.Duration);
  }
  return out;
}

// A transcript wins over any code or reason in the record. Without one, the reason is shown, or
// the code when the reason is absent or empty.
std::string AttachmentEntry(const Ingest& in) {
  std::string head = fmt::format("- `{}` ({})", in.Path, Describe(in));
  if (in.Transcript) {
    std::string t(base::TrimUnicodeSpace(*in.Transcript));
    std::string norm;
    for (size_t i = 0; i < t.size(); ++i) {
      // "\r\n" and a lone "\r" both become "\n", so "a\r\nb\rc" gives three lines.
      if (t[i] == '\r') {
        if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
        norm += '\n';
      } else {
        norm += t[i];
      }
    }
    if (norm.ends_with('\n')) norm.pop_back();
    std::vector<std::string> lines;
    if (!norm.empty()) {
      for (size_t start = 0;;) {
        const size_t nl = norm.find('\n', start);
        std::string line = norm.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // The two spaces keep the transcript inside the Markdown list item that the head opens.
        // Blank lines stay wholly empty.
        lines.push_back(base::TrimUnicodeSpace(line).empty() ? std::string() : "  " + line);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) body += '\n';
      body += lines[i];
    }
    return head + ", transcript:\n" + body;
  }
  std::string why = in.Reason && !in.Reason->empty() ? *in.Reason : in.Code.value_or("");
  return head + ", not transcribed: " + why;
}

// Without an ingest the reply has just path, name, size and a bare entry. With one, duration is
// present even when unknown, as null, while transcript, code, reason and language are left out
// when unset.
json::Obj UploadResult(const Saved& saved, const std::string& mime, const std::optional<Ingest>& in) {
  json::Obj o{{"path", saved.Path}, {"name", saved.Name}, {"size", saved.Size}};
  if (!in) return o.With("entry", "- `" + saved.Path + "`");
  o = o.With("mime", mime).With("kind", in->Kind);
  o = o.With("duration", in->Duration ? json::Value(*in->Duration) : json::Value());
  if (in->Transcript) o = o.With("transcript", *in->Transcript);
  if (in->Code) o = o.With("code", *in->Code);
  if (in->Reason) o = o.With("reason", *in->Reason);
  if (in->Language) o = o.With("language", *in->Language);
  return o.With("entry", AttachmentEntry(*in));
}

VoiceService::VoiceService(Env& env, std::shared_ptr<MediaAPI> media, std::shared_ptr<AudioTools> audio,
                           std::function<std::string(const std::string&)> toSpeech, PauseFunc pause,
                           std::function<Result<store::Task>(const base::Context&)> mainChat)
    : env_(env),
      media_(std::move(media)),
      audio_(std::move(audio)),
      toSpeech_(std::move(toSpeech)),
      pause_(std::move(pause)),
      mainChat_(std::move(mainChat)) {}

// Only a timeout is tried again, each time with a longer limit; any other status is final. If the
// context ends during a pause, the earlier timeout is returned, so the caller must check the
// context before it trusts the status.
media::Result VoiceService::probeRetry(const base::Context& ctx, const std::string& path, const std::string& name) {
  media::Result last;
  for (size_t n = 0; n < kProbeLimits.size(); ++n) {
    if (n > 0) {
      const auto pause = std::chrono::seconds(2 * n);
      const bool live = pause_ ? pause_(ctx, pause) : base::Sleep(ctx, pause).has_value();
      if (!live || ctx.Done()) return last;
    }
    // Without tools the status is "missing", which ends the loop on the first try with no pause.
    last = audio_ ? audio_->Probe(ctx, path, kProbeLimits[n]) : media::Missing();
    if (last.Status != "timeout") return last;
    env_.logf("ingest: probe {}: timeout after {}s (try {} of {})", name, kProbeLimits[n].count(), n + 1,
         kProbeLimits.size());
  }
  return last;
}

// The cheap checks come first: file, type, key and budget are settled before ffmpeg runs or
// anything is sent. Apart from an ended context, each failure comes back as a record with Code and
// Reason and no err.
IngestOutcome VoiceService::IngestFile(const base::Context& ctx, const std::string& path, const IngestOptions& opt) {
  // Everything read goes through path; the file is shown, sniffed and
  // converted beside by its name.
  const std::string& name = opt.Name.empty() ? path : opt.Name;
  // The caller's kind comes first, then the one the probe finds, and last the fallback taken from
  // the MIME type.
  std::string kind = opt.Kind;
  std::string fallback = "audio";
  std::optional<double> duration;
  // Captures by reference, so a result made late carries the duration and kind learned up to then.
  auto result = [&](std::string code, std::string reason) {
    Ingest r;
    r.Path = name;
    r.Kind = kind.empty() ? fallback : kind;
    r.Duration = duration;
    r.Code = std::move(code);
    r.Reason = std::move(reason);
    return IngestOutcome{std::move(r), std::nullopt};
  };
  auto mediaErr = [&](const ErrorKind& code) { return result(std::string(code.name), std::string(media::StandardMessage(code))); };
  // The context ended: the path, kind and duration known so far, and the
  // context's error.
  auto ended = [&]() -> IngestOutcome {
    Ingest r;
    r.Path = name;
    r.Kind = kind.empty() ? fallback : kind;
    r.Duration = duration;
    auto e = ctx.Err();
    // If the context reports no error of its own, a cancellation is put in, so err is always set
    // on this path.
    return IngestOutcome{std::move(r), e ? Error(kErrCanceled, "context canceled") : e.error()};
  };

  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return result("unreadable", "Couldn't read the file.");
  std::string mime = opt.Mime;
  if (mime.empty()) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return result("unreadable", "Couldn't read the file.");
    char head[16];
    f.read(head, sizeof head);
    // A file shorter than 16 bytes sets eof and fail but not bad, so it is not an error; gcount
    // gives the bytes really read, 0 for an empty file.
    if (f.bad()) return result("unreadable", "Couldn't read the file.");
    mime = MediaMime(name, std::string_view(head, static_cast<size_t>(f.gcount())));
  }
  if (mime.starts_with("video/")) fallback = "video";
  if (!media_ || !media_->HasKey(ctx)) return mediaErr(media::kNoKey);
  // Only agents are stopped by the budget here; the same flag is passed on to TranscribeFile as
  // charged.
  if (opt.Agent && media_->BudgetLeft(ctx) < 1) return mediaErr(media::kBudgetReached);

  // Declared outside the try, so the converted file lasts through the transcription and is removed
  // on every return after it, also when something throws.
  Cleanup converted;
  try {
    const media::Result probe = probeRetry(ctx, path, name);
    if (ctx.Done()) return ended();
    bool probed = false;
    if (probe.Status == "ok") {
      probed = true;
      duration = probe.Duration;
      // An unset HasAudio counts as no sound.
      if (probe.Kind == "other" || !probe.HasAudio.value_or(false)) {
        return result("no_audio", "There is no sound to transcribe.");
      }
      // A kind given by the caller stays: a "voice" file is not renamed to what the probe found.
      if (kind.empty()) kind = probe.Kind;
    } else if (probe.Status == "timeout" || probe.Status == "missing") {
      if (probe.Status == "timeout") {
        env_.logf("ingest: probe {}: {} {}; going on without it", name, probe.Status, probe.Detail);
      }
      // With no probe to go by, an agent's file must at least have an audio or video type. For
      // other callers the file goes on, and conversion or transcription decides.
      if (opt.Agent && !mime.starts_with("audio/") && !mime.starts_with("video/")) {
        return result("no_audio", "Not an audio or video file.");
      }
    } else {
      env_.logf("ingest: probe {}: {} {}", name, probe.Status, probe.Detail);
      return result("unreadable", "Couldn't read the audio in this file.");
    }
    // Exactly 600 seconds passes. Without a probe the duration is unset and this test is skipped,
    // which leaves the limit to the kTooLong answer of TranscribeFile.
    if (duration && *duration > kMaxTranscribe) return result("too_long", "Too long to transcribe (over 10 minutes).");

    const bool video = probed ? probe.Kind == "video"
                              : (mime.starts_with("video/") || kind == "video" || kind == "video_note");
    // Sent as it is only if it is not video, is at most kMaxUnconverted bytes and has a listed
    // type. An "audio/mpeg" file of 20,000,000 bytes is converted for its size, a small
    // "audio/flac" one for its type.
    bool direct = !video && static_cast<int64_t>(sb.st_size) <= kMaxUnconverted;
    if (direct) {
      direct = false;
      for (auto m : kDirectAudio) direct = direct || m == mime;
    }
    std::string send = path;
    std::string sendName = name;
    if (!direct) {
      // A new file beside the source's name, held until the conversion ends.
      media::Reservation hold;
      auto dst = media::destFor(name, "", "audio", &hold);
      // Absent tools, no destination and a real conversion all end in one media::Result, so the
      // status checks below cover all three.
      const media::Result conv = !audio_ ? media::Missing()
                                 : !dst  ? media::Outcome("failed", dst.error().What())
                                         : audio_->ToOpus(ctx, path, *dst, {});
      if (conv.Status == "missing") return result("ffmpeg_missing", "Install ffmpeg on the server to transcribe this.");
      if (conv.Status != "ok") {
        // Checked before the status is explained, so a cancelled conversion isn't reported as a
        // busy server or a bad file.
        if (ctx.Done()) return ended();
        env_.logf("ingest: converting {}: {} {}", name, conv.Status, conv.Detail);
        if (conv.Status == "timeout") return result("busy", "The server is busy right now. Try again in a moment.");
        return result("unreadable", "Couldn't read the audio in this file.");
      }
      converted.path = conv.Path;
      // The name changes along with the path, so that it matches the converted content and not the
      // source's format.
      send = sendName = conv.Path;
    }
    auto t = media_->TranscribeFile(ctx, send, sendName, opt.Language, "", opt.Agent);
    if (!t) {
      const Error& err = t.error();
      // Both conditions are needed: a deadline error while this context is still live is an
      // ordinary failure and falls through to the checks below.
      if (ctx.Done() && (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded))) return ended();
      // Comes before the general media error, so the user reads the same words as when the probe
      // finds the file too long.
      if (Is(err, media::kTooLong)) return result("too_long", "Too long to transcribe (over 10 minutes).");
      if (const media::Error* me = media::AsMedia(err)) return result(me->Code, me->Message);
      env_.logf("ingest: {} failed: {}", name, err.What());
      return mediaErr(media::kProviderFailed);
    }
    // The length reported with the transcript replaces the probed one, and is the only one when
    // the probe timed out or was missing.
    if (t->Duration) duration = t->Duration;
    if (t->Text.empty()) return result("no_speech", std::string(media::StandardMessage(media::kNoSpeech)));
    Ingest r;
    r.Path = name;
    r.Kind = kind.empty() ? fallback : kind;
    r.Duration = duration;
    r.Transcript = t->Text;
    r.Language = t->Language;
    return IngestOutcome{std::move(r), std::nullopt};
  } catch (const std::exception& e) {
    env_.logf("ingest: {} failed: {}", name, e.what());
  } catch (...) {
    env_.logf("ingest: {} failed: {}", name, "unknown exception");
  }
  // Reached only after an exception, which is logged and then reported like a failed provider.
  return mediaErr(media::kProviderFailed);
}

// The length is counted in characters on the text as given, before toSpeech_ removes formatting.
// 1500 passes and 1501 is refused.
std::pair<std::string, std::string> VoiceService::VoiceText(std::string_view text) const {
  const size_t n = base::RuneCount(text);
  if (n > kMaxSpoken) return {"", fmt::format("the answer is {} characters (at most {})", n, kMaxSpoken)};
  if (!toSpeech_) return {"", "voice replies are not available"};
  std::string speech = toSpeech_(std::string(text));
  if (speech.empty()) return {"", "nothing to say once formatting is removed"};
  return {speech, ""};
}

// Returns the first obstacle found, or an empty string when a reply may be spoken. Passing no text
// skips the text check, as VoiceReply does after making it itself.
std::string VoiceService::VoiceReplyBlocked(const base::Context& ctx, const std::optional<std::string>& text) {
  if (text) {
    auto [speech, why] = VoiceText(*text);
    if (!why.empty()) return why;
  }
  const json::Value on = env_.Setting(ctx, "media.voice_replies");
  // A setting that is missing or not a boolean counts as off.
  if (!on.IsBool() || !on.Bool()) return "voice replies are off";
  if (!media_ || !media_->HasKey(ctx)) return "no Orim Media key";
  if (!audio_ || !audio_->Available()) return "ffmpeg is not installed";
  if (media_->BudgetLeft(ctx) > 0) return "";
  return "the daily media budget is spent";
}

// force skips the checks on setting, key, ffmpeg and budget, but not the one on the text. Every
// failure is logged and gives an empty path, so callers get no error to handle.
std::string VoiceService::VoiceReply(const base::Context& ctx, std::string_view text, bool force) {
  auto [speech, why] = VoiceText(text);
  if (why.empty() && !force) why = VoiceReplyBlocked(ctx, std::nullopt);
  if (!why.empty()) {
    env_.logf("voice reply skipped: {}", why);
    return "";
  }
  auto chat = mainChat_(ctx);
  if (!chat) {
    env_.logf("voice reply: {}", chat.error().What());
    return "";
  }
  auto dir = runner::TaskDir(env_.Cfg(), chat->ID);
  if (!dir) {
    env_.logf("voice reply: {}", dir.error().What());
    return "";
  }
  auto note = SpeechNote(ctx, speech, *dir, "", true, false);
  if (!note) {
    env_.logf("voice reply skipped: {}", note.error().What());
    return "";
  }
  if (note->first.empty()) {
    env_.logf("voice reply skipped: {}", note->second);
    return "";
  }
  return note->first;
}

// An error means no speech was made. A pair with a reason means that speech was made but its
// conversion failed; the path is then the unconverted file if keep is set, and empty otherwise.
Result<std::pair<std::string, std::string>> VoiceService::SpeechNote(const base::Context& ctx, const std::string& text,
                                                              const std::string& folder, const std::string& voice,
                                                              bool agent, bool keep) {
  if (!media_) return std::unexpected(media::fresh(media::kNoKey));
  auto src = media_->Synthesize(ctx, text, folder, voice, agent, {});
  if (!src) return std::unexpected(src.error());
  const size_t slash = src->find_last_of('/');
  const size_t dot = src->find_last_of('.');
  // A dot counts as an extension only after the last slash: "/a/x.mp3" becomes "/a/x.ogg", and
  // "/a.b/note" becomes "/a.b/note.ogg".
  std::string target = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                           ? src->substr(0, dot) + ".ogg"
                           : *src + ".ogg";
  const media::Result r = audio_ ? audio_->Mp3ToVoice(ctx, *src, target, {}) : media::Missing();
  if (r.Status == "ok") {
    // If the source already ended in .ogg, both names are the same file and removing it would
    // delete the note.
    if (target != *src) ::unlink(src->c_str());
    return std::pair{r.Path.empty() ? target : r.Path, std::string()};
  }
  env_.logf("speech: converting to a voice note: {} {}", r.Status, r.Detail);
  std::string why = r.Status == "missing" ? "ffmpeg isn't installed" : "converting it to a voice note failed";
  if (keep) return std::pair{*src, why};
  ::unlink(src->c_str());
  return std::pair{std::string(), why};
}

}  // namespace orim::core
