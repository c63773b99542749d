// Files the owner sends the bot: which attachment a message carries, its
// download into the task's folder, the transcription of audio and video
// with a progress message that ends as the transcript or the reason, and
// the quiet form of all that for the files of a group ask.
#include "base/strings.h"
#include "bridges/telegram.h"
#include "core/attach.h"
#include "core/ingest.h"

namespace orim::bridges {

namespace {

// 20 << 20 is 20,971,520 bytes; the size message shifts it back by 20 bits to print 20.
constexpr int64_t kMaxDownload = 20 << 20;
constexpr std::chrono::seconds kDownloadTime{120};
constexpr std::chrono::milliseconds kInterruptEdit{500};
constexpr size_t kTranscriptShown = 600;

// The head of the attachment block of a message.
constexpr std::string_view kAttached = "فایلهای پیوست:\n";

const char kTranscribing[] = "\U0001F3A4 Transcribing\u2026";
const char kInterrupted[] = "\U0001F3A4 Interrupted by a restart: will retry when I'm back.";
const char kNoKeyFirst[] =
    "\U0001F3A4 Not transcribed: voice and transcription are not enabled for this agent's Orim account yet; the "
    "file is kept as it is.";
const char kNoKey[] = "\U0001F3A4 Not transcribed: voice is not enabled for this agent's Orim account yet.";

// The kind of a saved file for transcription; "" for none.
std::string mediaKind(const json::Value& raw, std::string_view name, std::string_view head) {
  if (raw.Val("voice").IsObj()) return "voice";
  if (raw.Val("video_note").IsObj()) return "video_note";
  if (raw.Val("audio").IsObj()) return "audio";
  if (raw.Val("video").IsObj()) return "video";
  // Telegram also fills in the document field for an animation, so without the second test a GIF
  // sent as an MP4 would be taken for a video and transcribed.
  if (raw.Val("document").IsObj() && !raw.Val("animation").IsObj()) {
    const std::string mime = core::MediaMime(name, head);
    if (mime.starts_with("audio/")) return "audio";
    if (mime.starts_with("video/")) return "video";
  }
  return {};
}

}  // namespace

// The text comes first, then a blank line, the heading and the entry line. With empty text the
// block starts directly at the heading.
std::string withAttachment(std::string_view text, std::string_view line) {
  std::string out(text);
  if (!out.empty()) out += "\n\n";
  out += kAttached;
  out += line;
  return out;
}

// The first field that holds a file decides, and the result keeps its id, declared size and a name
// to save under. When nothing matches, the default value comes back without present being set
// here.
Telegram::inboundFile Telegram::inbound(const botapi::Message& m) {
  const json::Value& raw = m.Raw;
  auto of = [&](const json::Value& f, std::string name) {
    inboundFile out;
    out.id = std::string(f.Val("file_id").Str());
    out.size = botapi::LenientInt(f.Val("file_size"));
    out.name = std::move(name);
    out.present = true;
    return out;
  };
  // Takes the sender's file name where there is one, otherwise a name built from the message id,
  // such as video-42.mp4 for message 42.
  auto own = [](const json::Value& f, std::string fallback) {
    std::string n(f.Val("file_name").Str());
    return n.empty() ? fallback : n;
  };
  const int64_t id = m.MessageID;
  if (const json::Value& d = raw.Val("document"); d.IsObj()) return of(d, own(d, fmt::format("file-{}", id)));
  if (const json::List* sizes = raw.Val("photo").IfList(); sizes != nullptr && !sizes->empty()) {
    // Telegram lists the sizes of a photo from small to large, so the last one is the best
    // quality.
    return of(sizes->back(), fmt::format("photo-{}.jpg", id));
  }
  if (const json::Value& v = raw.Val("video"); v.IsObj()) return of(v, own(v, fmt::format("video-{}.mp4", id)));
  if (const json::Value& a = raw.Val("audio"); a.IsObj()) return of(a, own(a, fmt::format("audio-{}.mp3", id)));
  if (const json::Value& v = raw.Val("voice"); v.IsObj()) return of(v, fmt::format("voice-{}.ogg", id));
  if (const json::Value& v = raw.Val("video_note"); v.IsObj()) return of(v, fmt::format("video_note-{}.mp4", id));
  if (const json::Value& a = raw.Val("animation"); a.IsObj()) {
    return of(a, own(a, fmt::format("animation-{}.mp4", id)));
  }
  return {};
}

// Gives the saved path and the kind for transcription, where an empty kind means the file is only
// kept. The declared size is checked before any request, so an oversized file costs no traffic.
Result<std::pair<std::string, std::string>> Telegram::saveInbound(const base::Context& ctx, const botapi::Message& m,
                                                                  int64_t task) {
  const inboundFile f = inbound(m);
  if (f.size > kMaxDownload) {
    return Errorf("{}: larger than {} MB, the most a bot can download", f.name, kMaxDownload >> 20);
  }
  if (!client_) return Errorf("{}: not connected", b.Name);
  const botapi::FileInfo info = TRY(client_->GetFile(ctx, f.id));
  std::string data;
  {
    // The time limit covers the download alone; GetFile and SaveFile run under the caller's ctx.
    auto [dctx, cancel] = ctx.WithTimeout(kDownloadTime);
    auto got = client_->Download(dctx, info.FilePath, [&data](std::string_view chunk) -> Result<void> {
      data.append(chunk);
      return {};
    });
    cancel();
    // Leaving here means that a partly received body never reaches SaveFile.
    if (!got) return got.error();
  }
  const std::string path = TRY(b.Core->SaveFile(ctx, task, f.name, data));
  return std::make_pair(path, mediaKind(m.Raw, f.name, std::string_view(data).substr(0, 16)));
}

// The result is the attachment entry for the task; the chat messages are a side effect whose
// failure does not change it. An error comes back only when Ingest fails or ctx is done.
Result<std::string> Telegram::transcribe(const base::Context& ctx, const std::string& path, const std::string& kind,
                                         std::optional<int64_t> thread, int64_t chat) {
  auto plain = [&](std::string text) {
    json::Obj params{{"chat_id", chat}, {"text", std::move(text)}};
    if (p.forum && thread) params.Add("message_thread_id", *thread);
    return params;
  };
  const sendResult progress = call(ctx, "sendMessage", plain(kTranscribing), std::nullopt, false);
  // Editing later needs the message id, so a send that gave no message counts as not posted.
  const bool posted = progress.ok && progress.msg.has_value();
  auto in = b.Core->Ingest(ctx, path, kind);
  // A finished ctx counts as an interruption even if Ingest returned a result, so that result is
  // dropped here.
  if (!in || ctx.Done()) {
    // The edit uses a background context because ctx may already be done, which would stop the
    // call before it starts. Its result is ignored, as the caller gets the error either way.
    if (posted && client_) {
      // The bridge is going away: say so with one quick try of its own.
      auto [ectx, cancel] = base::Context::Background().WithTimeout(kInterruptEdit);
      (void)client_->Call(ectx, "editMessageText",
                          json::Value(json::Obj{{"chat_id", chat},
                                                {"message_id", progress.msg->MessageID},
                                                {"text", kInterrupted}}));
      cancel();
    }
    if (!in) return in.error();
    return ctx.Err().error();
  }
  std::string feedback;
  if (in->Transcript) {
    feedback = "\U0001F3A4 \u00AB" + shorten(fieldsPy(*in->Transcript), kTranscriptShown) + "\u00BB";
  } else if (in->Code.value_or("") == "no_key") {
    bool first = false;
    {
      // The flag is tested and set under one lock, so of two transcriptions running at once only
      // one gets the long hint. The lock is released before save() runs.
      std::lock_guard lock(mu_);
      first = !mediaHint_;
      mediaHint_ = true;
    }
    if (first) save();
    feedback = first ? kNoKeyFirst : kNoKey;
  } else {
    // A missing or empty reason falls back to the code.
    feedback = "\U0001F3A4 " + (in->Reason && !in->Reason->empty() ? *in->Reason : in->Code.value_or(""));
  }
  bool edited = false;
  if (posted) {
    json::Obj params{{"chat_id", chat}, {"message_id", progress.msg->MessageID}, {"text", feedback}};
    edited = call(ctx, "editMessageText", std::move(params), std::nullopt, false).ok;
  }
  // Covers both a progress message that was never posted and an edit that failed, so the outcome
  // is still sent as a new message.
  if (!edited) (void)call(ctx, "sendMessage", plain(feedback), std::nullopt, false);
  return core::AttachmentEntry(*in);
}

// A file that can't be saved becomes a line of text, so the ask can go on without it, while an
// error from Ingest is passed up.
Result<std::string> Telegram::attachment(const base::Context& ctx, const botapi::Message& m, int64_t task) {
  auto saved = saveInbound(ctx, m, task);
  // Checked before the save error, so that a shutdown is not written down as a missing attachment.
  if (ctx.Done()) return ctx.Err().error();
  if (!saved) return "- (attachment not available: " + saved.error().What() + ")";
  const auto& [path, kind] = *saved;
  if (kind.empty()) return "- `" + path + "`";
  // No progress messages: the group would read them.
  const core::Ingest in = TRY(b.Core->Ingest(ctx, path, kind));
  return core::AttachmentEntry(in);
}

}  // namespace orim::bridges
