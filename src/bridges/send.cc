// Everything a bridge posts: one Bot API call with its retries and the
// platforms' typical refusals, text split into messages, files, edits and
// the group send.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/strings.h"
#include "bridges/format.h"
#include "bridges/telegram.h"

namespace orim::bridges {

namespace {

constexpr size_t kMaxText = 4000;
// Smaller than kMaxText, so markup added by rendering has 500 units to grow into before body()
// falls back to plain text.
constexpr size_t kPiece = 3500;
constexpr size_t kMaxCaption = 1024;
constexpr std::chrono::milliseconds kMaxBackoff{60000};
constexpr std::chrono::seconds kUploadTime{300};

// The reply marker a group turn puts into its context.
struct ReplyTo {
  std::mutex mu;
  int64_t id = 0;
  bool used = false;
  // True for exactly one caller, even when calls sharing the marker run at once; the lock joins
  // the test and the set.
  bool take() {
    std::lock_guard lock(mu);
    if (used) return false;
    used = true;
    return true;
  }
};
const int kReplyKey = 0;

// The text itself when it fits a message, else its first 3999 units and "…".
std::string Fitted(std::string_view md) {
  if (UTF16Len(md) <= kMaxText) return std::string(md);
  return std::string(UTF16Prefix(md, kMaxText - 1)) + "\u2026";
}

bool Blank(std::string_view s) { return base::TrimPySpace(s).empty(); }

}  // namespace

std::optional<std::string> readWhole(const std::string& path, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators stop at a read error just as they do at the end of the file, so without this
  // check a partly read file would pass as whole.
  if (in.bad()) {
    *err = "read " + path + ": input/output error";
    return std::nullopt;
  }
  return data;
}

// The marker sits behind a shared pointer, so contexts derived from the returned one see the same
// used flag and a whole turn makes one reply.
base::Context WithReplyTo(const base::Context& ctx, int64_t message_id) {
  auto r = std::make_shared<ReplyTo>();
  r->id = message_id;
  return ctx.WithValue(&kReplyKey, r);
}

// The loop repeats the request until it succeeds, is refused for good, runs out of Retries or ctx
// ends. fallback is the plain text to resend when the markup can't be parsed; strict asks for
// threadGone instead of a post outside the topic; up, when set, makes the call a file upload.
sendResult Telegram::call(const base::Context& ctx, const std::string& method, json::Obj params0,
                          std::optional<std::string> fallback, bool strict, const upload* up) {
  json::Obj params;
  for (auto& m : params0) {
    if (!m.Val.IsNull()) params.Add(m.Key, std::move(m.Val));
  }
  if (method.starts_with("send") && method != "sendChatAction") {
    // Taken before the retry loop, so retries repeat the same reply while later sends under this
    // context, such as the second piece of a split text, go without it.
    if (auto r = ctx.Value<ReplyTo>(&kReplyKey); r && r->take()) {
      params.Add("reply_parameters", json::Obj{{"message_id", r->id}, {"allow_sending_without_reply", true}});
    }
  }
  if (!client_) return {};
  std::chrono::milliseconds w = Backoff;
  int attempt = 0;
  while (true) {
    if (attempt >= Retries) {
      base::Logf(b.Logf, "{} {} gave up after {} tries", b.Name, method, Retries);
      return {};
    }
    if (ctx.Done()) return {};
    Result<std::string> r = Errorf("no attempt");
    if (up != nullptr) {
      // Each try gets its own 300 seconds. Running out of them ends actx and not ctx, so the check
      // after the call still lets the loop go on.
      auto [actx, cancel] = ctx.WithTimeout(kUploadTime);
      botapi::FormParams form;
      for (const auto& m : params) form[m.Key] = m.Val;
      r = client_->Upload(actx, method, form, {botapi::File{up->field, up->name, up->data}});
      cancel();
    } else {
      r = client_->Call(ctx, method, json::Value(params));
    }
    if (r) {
      sendResult ok;
      ok.ok = true;
      ok.msg = botapi::DecodeMessage(*r);
      ok.raw = std::move(*r);
      return ok;
    }
    if (ctx.Done()) return {};
    const Error& err = r.error();
    const botapi::APIError* api = botapi::AsAPIError(err);
    const int code = api != nullptr ? api->Code : 0;
    // Counted before the cases below, so a resend with changed params uses up a try just like a
    // network failure.
    ++attempt;
    if (botapi::Matches(err, botapi::kErrRetryAfter)) {
      // Waits as long as the platform asks plus half a second, 3 s becoming 3500 ms, and leaves
      // the ordinary backoff w untouched.
      if (!wait(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(api->RetryAfter) +
                         std::chrono::milliseconds(500))) {
        return {};
      }
      continue;
    }
    if (botapi::Matches(err, botapi::kErrBadRequest)) {
      const std::string desc = base::ToLowerSimple(api->Message());
      // Resends the same content as plain text. A caption in params means a file call, otherwise
      // the words are under text; resetting fallback makes this switch happen once at most.
      if (fallback && params.Has("parse_mode") && p.parseFailed(desc)) {
        params.Remove("parse_mode");
        params.Set(params.Has("caption") ? "caption" : "text", *fallback);
        fallback.reset();
        continue;
      }
      // An edit that changes nothing has already reached its goal, so it counts as success, with
      // raw set to true and no decoded message.
      if (desc.find("not modified") != std::string::npos) {
        sendResult ok;
        ok.ok = true;
        ok.raw = "true";
        return ok;
      }
      if (params.Has("message_thread_id") && desc.find("thread not found") != std::string::npos) {
        // A strict caller learns that the topic is gone and nothing is posted; otherwise the
        // message goes to the chat without a topic.
        if (strict) {
          sendResult gone;
          gone.threadGone = true;
          return gone;
        }
        params.Remove("message_thread_id");
        continue;
      }
      base::Logf(b.Logf, "{} {} rejected: {}", b.Name, method, err.What());
      sendResult fail;
      fail.code = code;
      return fail;
    }
    if (botapi::Matches(err, botapi::kErrForbidden) || botapi::Matches(err, botapi::kErrUnauthorized)) {
      const bool forbidden = botapi::Matches(err, botapi::kErrForbidden);
      base::Logf(b.Logf, "{} {} {}: {}", b.Name, method, forbidden ? "forbidden" : "refused", err.What());
      sendResult fail;
      fail.code = code;
      return fail;
    }
    base::Logf(b.Logf, "{} {} failed (try {}): {}", b.Name, method, attempt, err.What());
    // Waits w, then doubles it up to 60 s: from a Backoff of 1 s the waits run 1, 2, 4, 8, 16, 32,
    // 60, 60.
    if (!wait(ctx, w)) return {};
    w = std::min(w * 2, kMaxBackoff);
  }
}

// Yields the text and its parse mode. Rendered markup over the limit is not cut, since a cut could
// fall inside the markup; the source goes out instead, shortened if needed, with an empty mode
// that callers leave out of params.
std::pair<std::string, std::string> Telegram::body(std::string_view md) const {
  std::string rendered = p.render(md);
  if (UTF16Len(rendered) <= kMaxText) return {std::move(rendered), p.parseMode};
  return {Fitted(md), ""};
}

sendResult Telegram::send(const base::Context& ctx, std::string_view md, std::optional<int64_t> topic,
                          std::optional<json::Value> keyboard, std::optional<int64_t> chat, bool strict) {
  std::optional<int64_t> to = chat && *chat != 0 ? chat : target();
  if (!to) return {};
  const auto pieces = SplitMD(md, kPiece);
  sendResult last;
  bool all = true;
  int failed_code = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto [text, mode] = body(pieces[i]);
    json::Obj params{{"chat_id", *to}, {"text", text}};
    if (!mode.empty()) params.Add("parse_mode", mode);
    if (keyboard && i + 1 == pieces.size()) params.Add("reply_markup", *keyboard);
    if (p.forum && topic) params.Add("message_thread_id", *topic);
    // A failed piece does not stop the later ones. With three pieces where the second gets a 400,
    // the third is still sent and the result is a failure with code 400.
    last = call(ctx, "sendMessage", std::move(params), Fitted(pieces[i]), strict);
    if (last.threadGone) return last;
    if (!last.ok) {
      all = false;
      failed_code = last.code;
    }
  }
  // A text is sent only when every piece of it was.
  if (!all) {
    sendResult fail;
    fail.code = failed_code;
    return fail;
  }
  return last;
}

// Picks the method and the form field for the file's type; nullopt tells post() to use
// sendDocument. Images are held to maxPhoto alone, the other types to maxMedia.
std::optional<std::pair<std::string, std::string>> Telegram::typedSend(std::string_view mime,
                                                                       std::string_view data) const {
  const auto size = static_cast<int64_t>(data.size());
  if (mime.starts_with("image/")) {
    if (size <= p.maxPhoto) return std::make_pair(std::string("sendPhoto"), std::string("photo"));
    return std::nullopt;
  }
  if (size > p.maxMedia) return std::nullopt;
  // An Ogg file may hold other codecs, so the Opus header near its start decides between a voice
  // message and plain audio.
  if (mime == "audio/ogg" && data.substr(0, 128).find("OpusHead") != std::string_view::npos) {
    return std::make_pair(std::string("sendVoice"), std::string("voice"));
  }
  if (mime.starts_with("audio/")) return std::make_pair(std::string("sendAudio"), std::string("audio"));
  if (mime.starts_with("video/")) return std::make_pair(std::string("sendVideo"), std::string("video"));
  return std::nullopt;
}

sendResult Telegram::post(const base::Context& ctx, std::string_view md, const std::vector<FileRef>& files,
                          std::optional<int64_t> topic, std::optional<int64_t> chat, bool strict) {
  std::optional<int64_t> to = chat && *chat != 0 ? chat : target();
  if (!to) return {};
  struct Found {
    store::File rec;
    std::string path;
  };
  std::vector<Found> found;
  bool all = true;
  for (const FileRef& f : files) {
    auto [rec, path] = b.Core != nullptr ? b.Core->File(ctx, f.ID)
                                         : std::pair<std::optional<store::File>, std::string>{};
    if (rec) {
      found.push_back(Found{*rec, path});
    } else {
      all = false;  // a file that is gone is not delivered
    }
  }
  std::optional<std::string> caption;
  if (!found.empty()) {
    const std::string& mime = found.front().rec.Mime;
    const bool media = mime.starts_with("image/") || mime.starts_with("audio/") || mime.starts_with("video/");
    // Both the source and its rendering must fit, because the source is the plain-text fallback
    // for the caption.
    if (media && UTF16Len(md) <= kMaxCaption && !Blank(md)) {
      std::string r = p.render(md);
      if (UTF16Len(r) <= kMaxCaption) caption = std::move(r);
    }
  }
  sendResult last;
  if (!Blank(md) && !caption) {
    sendResult r = send(ctx, md, topic, std::nullopt, to, strict);
    if (r.threadGone) return r;
    all = all && r.ok;
    if (r.ok) last = std::move(r);
  }
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    const bool captioned = i == 0 && caption.has_value();
    std::error_code ec;
    const auto on_disk = std::filesystem::file_size(f.path, ec);
    const int64_t size = ec ? 0 : static_cast<int64_t>(on_disk);
    sendResult r;
    if (size > p.maxDocument) {
      std::string notice = fmt::format("\U0001F4CE {} ({} MB) is too large to send here; see the web UI.",
                                       f.rec.Name, size / (1 << 20));
      // The text was held back as a caption, so it has to travel with the notice or it would not
      // be sent.
      if (captioned) notice = std::string(md) + "\n\n" + notice;
      r = send(ctx, notice, topic, std::nullopt, to, strict);
    } else {
      std::string why;
      auto data = readWhole(f.path, &why);
      if (!data) {
        base::Logf(b.Logf, "{}: cannot read {}: {}", b.Name, f.rec.Name, why);
        all = false;
        continue;
      }
      auto params = [&] {
        json::Obj o{{"chat_id", *to}};
        if (p.forum && topic) o.Add("message_thread_id", *topic);
        if (captioned) {
          o.Add("caption", *caption);
          o.Add("parse_mode", p.parseMode);
        }
        return o;
      };
      std::optional<std::string> fallback;
      if (captioned) fallback = std::string(md);
      bool tried = false;
      if (auto kind = typedSend(f.rec.Mime, *data)) {
        const upload up{kind->second, f.rec.Name, *data};
        r = call(ctx, kind->first, params(), fallback, strict, &up);
        tried = true;
      }
      // A refused photo, voice, audio or video is tried once more as a document; a topic that is
      // gone is passed up instead.
      if (!tried || (!r.ok && !r.threadGone)) {
        const upload up{"document", f.rec.Name, *data};
        r = call(ctx, "sendDocument", params(), fallback, strict, &up);
      }
    }
    if (r.threadGone) return r;
    if (r.ok) {
      last = std::move(r);
    } else {
      all = false;
    }
  }
  // One missing or failed part makes the whole post a failure without a code, even though the
  // other parts may have been sent.
  if (!all) return {};
  return last;
}

// Unlike send(), keeps to one message, so long text is cut and not split. Text that is already in
// place returns true through the not-modified case in call().
bool Telegram::edit(const base::Context& ctx, int64_t chat, int64_t message_id, std::string_view md) {
  auto [text, mode] = body(md);
  json::Obj params{{"chat_id", chat}, {"message_id", message_id}, {"text", text}};
  if (!mode.empty()) params.Add("parse_mode", mode);
  return call(ctx, "editMessageText", std::move(params), Fitted(md), false).ok;
}

// Posts outside any topic and not strictly; a chat of 0 falls back to target() in both branches.
bool Telegram::SendTo(const base::Context& ctx, int64_t chat, const std::string& text,
                      const std::vector<FileRef>& files) {
  if (!files.empty()) {
    const sendResult r = post(ctx, text, files, std::nullopt, chat, false);
    return r.ok && !r.threadGone;
  }
  return send(ctx, text, std::nullopt, std::nullopt, chat, false).ok;
}

}  // namespace orim::bridges
