// Speech synthesis: a generation asked for, followed until it is done, and
// its audio downloaded into a folder.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "media/ffmpeg.h"
#include "media/media.h"
#include "registry/texts.h"
#include "winacl/winacl.h"

namespace orim::media {

namespace {

constexpr size_t kMaxSpeakChars = 5000;
constexpr int64_t kReserveSpeech = 300;
constexpr int64_t kAnswerCap = 1 << 20;
constexpr int64_t kDefaultMaxDownload = 20971520;
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr auto kDefaultPollTimeout = std::chrono::seconds(120);

// Further hosts results may be downloaded from (https, port 443); none.
const std::vector<std::string>& DownloadHosts() {
  static const std::vector<std::string> hosts;
  return hosts;
}

std::string_view DownloadExt(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"audio/mpeg", ".mp3"}, {"audio/mp3", ".mp3"},   {"audio/ogg", ".oga"},  {"audio/wav", ".wav"},
      {"audio/x-wav", ".wav"}, {"audio/webm", ".weba"}, {"audio/mp4", ".m4a"}, {"audio/aac", ".aac"},
      {"audio/flac", ".flac"}, {"audio/opus", ".opus"},
  };
  for (const auto& [t, e] : table) {
    if (t == type) return e;
  }
  return {};
}

// The id as one path segment.
std::string PathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

const orim::Error& SaveFailed() {
  static const orim::Error e = with(kProviderFailed, "The synthesized audio couldn't be saved.");
  return e;
}

}  // namespace

std::string newID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string extOf(const json::Value& output, std::string_view url) {
  std::string ext;
  if (const json::Value& m = output.Val("mime_type"); m.IsString() && !m.Str().empty()) {
    std::string type = base::ToLowerASCII(m.Str());
    ext = std::string(DownloadExt(type));
    if (ext.empty()) ext = systemExtension(type);
  }
  if (ext.empty()) {
    if (auto u = boost::urls::parse_uri_reference(url)) {
      std::string path = u->path();
      auto slash = path.rfind('/');
      auto dot = path.rfind('.');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot);
    }
  }
  ext = base::ToLowerASCII(ext);
  if (ext.empty()) return ".mp3";
  if (ext == ".mpga" || ext == ".mp2") return ".mp3";
  bool ok = ext.size() > 1;
  for (size_t i = 1; i < ext.size() && ok; ++i) ok = std::isalnum(static_cast<unsigned char>(ext[i])) != 0;
  return ok ? ext : ".mp3";
}

bool Client::downloadOK(std::string_view url) const {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty() || u->has_userinfo()) return false;
  const std::string origin_text = base();
  auto origin = boost::urls::parse_uri(origin_text);
  if (!origin) return false;
  const std::string host = base::ToLowerASCII(u->host());
  const std::string scheme = base::ToLowerASCII(u->scheme());
  if (scheme == base::ToLowerASCII(origin->scheme()) && host == base::ToLowerASCII(origin->host()) &&
      u->port() == origin->port()) {
    return true;
  }
  if (scheme != "https" || !(u->port().empty() || u->port() == "443")) return false;
  for (const auto& h : DownloadHosts()) {
    if (base::ToLowerASCII(h) == host) return true;
  }
  return false;
}

orim::Result<std::pair<json::Obj, std::chrono::nanoseconds>> Client::generation(std::string_view body) const {
  auto doc = json::ParseJSON(body);
  if (!doc || !doc->IsObj()) return fresh(kProviderFailed);
  const json::Value& g = doc->Val("generation");
  if (!g.IsObj() || !pyTruthy(g.Get("id"))) return fresh(kProviderFailed);

  const double upper = static_cast<double>((PollMax > std::chrono::nanoseconds::zero() ? PollMax
                                                                                       : std::chrono::seconds(5))
                                               .count());
  std::optional<double> lower;
  if (PollMin == std::chrono::nanoseconds::zero()) {
    lower = 1e9;
  } else if (PollMin > std::chrono::nanoseconds::zero()) {
    lower = static_cast<double>(PollMin.count());
  }
  double wait = upper;
  if (const json::Value* s = doc->Get("poll_after_seconds"); pyTruthy(s)) {
    auto secs = json::PyFloatLenient(*s);
    if (!secs) return fresh(kProviderFailed);
    wait = *secs * 1e9;
    if (std::isnan(wait)) wait = upper;
  }
  if (lower && wait < *lower) wait = *lower;
  if (wait > upper) wait = upper;
  if (wait < 0) wait = 0;
  return std::pair{*g.IfObj(), std::chrono::nanoseconds(static_cast<int64_t>(wait))};
}

orim::Result<std::pair<json::Obj, std::chrono::nanoseconds>> Client::poll(const base::Context& ctx, const HTTP& http, const std::string& token,
                                     const std::string& id, bool retry) const {
  outbound::Request req;
  req.Method = "GET";
  req.URL = base() + "/v1/media/generations/" + PathSegment(id);
  outbound::HeaderSet(req.Header, "Authorization", "Bearer " + token);
  for (;;) {
    auto a = send(ctx, http, req, "speech status", kAnswerCap, std::nullopt);
    if (!a) {
      if (retry && !ctx.Done() && (Is(a.error(), kProviderFailed) || Is(a.error(), kTimeout))) {
        retry = false;
        continue;
      }
      return Fail(a.error());
    }
    if (a->status == 200) return generation(a->body);
    if (retry && (a->status == 429 || a->status >= 500)) {
      retry = false;
      continue;
    }
    return fail(*a, "speech status");
  }
}

orim::Result<json::Obj> Client::speak(const base::Context& ctx, const std::string& token, const std::string& text,
                                      const std::string& voice, int64_t ceiling, bool charged,
                                      std::chrono::nanoseconds limit) {
  json::Obj body{{"max_credits", ceiling},
                 {"model_slug", "narrator"},
                 {"params", json::Obj{{"voice", voice}}},
                 {"prompt", text}};
  const std::string idem = newID();
  const auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(limit);

  const HTTP http = TRY(httpClient(ctx, kRequestLimit, kAnswerCap));
  outbound::Request req;
  req.Method = "POST";
  req.URL = base() + "/v1/media/generations";
  req.Body = TRY(json::Marshal(body));
  outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  outbound::HeaderSet(req.Header, "Authorization", "Bearer " + token);
  outbound::HeaderSet(req.Header, "Idempotency-Key", idem);

  auto sent = send(ctx, http, req, "speech", kAnswerCap, std::nullopt);
  if (!sent && Is(sent.error(), kProviderFailed)) sent = send(ctx, http, req, "speech", kAnswerCap, std::nullopt);
  if (!sent) return Fail(sent.error());
  if (sent->status == 409 && sent->code() == "price_exceeds_limit") {
    logf("media speech: price over max_credits {}", ceiling);
    return fresh(!charged || ceiling >= kReserveSpeech ? kTooLong : kBudgetReached);
  }
  if (sent->status != 200 && sent->status != 201 && sent->status != 202) return fail(*sent, "speech");
  auto [gen, wait] = TRY(generation(sent->body));

  auto loop = [&]() -> orim::Result<json::Obj> {
    for (;;) {
      std::string_view status = gen.Val("status").Str();
      if (!gen.Val("status").IsString() || (status != "pending" && status != "running")) {
        if (charged) spend(gen.Has("net_credits") ? gen.Val("net_credits") : gen.Val("charged_credits"));
        return gen;
      }
      if (base::Clock::now() + wait > deadline) {
        logf("media speech {}: no result in time", pyStr(gen.Get("id")));
        return with(kTimeout,
                    "Orim Media didn't finish the speech in time. It may still be made and charged, so don't "
                    "retry right away.");
      }
      TRY(base::Sleep(ctx, std::chrono::duration_cast<base::Clock::duration>(wait)));
      auto next = TRY(poll(ctx, http, token, pyStr(gen.Get("id")), base::Clock::now() < deadline));
      gen = std::move(next.first);
      wait = next.second;
    }
  };
  auto out = loop();
  if (!out && charged) spend(json::Value(ceiling));
  return out;
}

orim::Result<void> Client::download(const base::Context& ctx, const std::string& url, const std::string& path) const {
  const orim::Error too_large = with(kTooLarge, "The synthesized audio is larger than expected.");
  const int64_t cap = MaxDownload > 0 ? MaxDownload : kDefaultMaxDownload;
  const HTTP http = TRY(httpClient(ctx, kRequestLimit, cap));
  outbound::Request req;
  req.Method = "GET";
  req.URL = url;
  auto resp = http.Do(ctx, req);
  if (!resp) return transportErr(ctx, resp.error(), "download", too_large);
  struct Closer {
    outbound::Response& r;
    ~Closer() { r.Body.Close(); }
  } closer{*resp};
  if (resp->StatusCode != 200) {
    auto body = outbound::ReadCapped(*resp, kAnswerCap);
    return fail(answer{resp->StatusCode, body ? *body : std::string()}, "download");
  }
  if (resp->ContentLength > cap) {
    logf("media download: response too large");
    return too_large;
  }
  auto bytes = outbound::ReadCapped(*resp, cap);
  if (!bytes) return transportErr(ctx, bytes.error(), "download", too_large);
  if (!winacl::WriteFile(path, *bytes, 0600)) {
    ::unlink(path.c_str());
    return SaveFailed();
  }
  return Ok();
}

orim::Result<std::string> Client::Synthesize(const base::Context& ctx, const std::string& text,
                                             const std::string& folder, const std::string& voice, bool charged,
                                             std::chrono::nanoseconds limit) {
  const std::string said(base::TrimSpace(text));
  if (said.empty()) return Errorf("nothing to say");
  if (base::RuneCount(said) > kMaxSpeakChars) {
    return with(kTooLong, fmt::format("Too long to speak: at most {} characters.", kMaxSpeakChars));
  }
  const std::string token = TRY(key(ctx));

  std::string chosen = voice;
  if (chosen.empty() && Reg != nullptr) chosen = Reg->Str(ctx, "media.tts_voice").value_or("");
  const auto& voices = registry::TTSVoices();
  if (std::find(voices.begin(), voices.end(), chosen) == voices.end()) chosen = voices.front();

  int64_t grant = 0;
  if (charged) grant = TRY(reserve(kReserveSpeech));
  const int64_t ceiling = charged ? grant : kReserveSpeech;
  if (limit <= std::chrono::nanoseconds::zero()) {
    limit = PollTimeout > std::chrono::nanoseconds::zero() ? PollTimeout : kDefaultPollTimeout;
  }
  auto gen = speak(ctx, token, said, chosen, ceiling, charged, limit);
  release(grant);
  if (!gen) return Fail(gen.error());

  if (gen->Val("status").Str() == "completed" && gen->Val("status").IsString()) {
    const json::Value* out = nullptr;
    if (const json::List* list = gen->Val("outputs").IfList()) {
      for (const auto& o : *list) {
        if (o.IsObj() && o.Val("url").IsString()) {
          out = &o;
          break;
        }
      }
    }
    if (out == nullptr) return with(kProviderFailed, "Orim Media returned no audio.");
    const std::string url(out->Val("url").Str());
    if (!downloadOK(url)) {
      logf("media speech {}: output on a host that isn't Orim's, refused", pyStr(gen->Get("id")));
      return with(kProviderFailed, "Orim Media returned audio from an unexpected address; it was not downloaded.");
    }
    if (!winacl::MkdirAll(folder, 0700)) return SaveFailed();
    std::string file = folder;
    if (!file.ends_with('/')) file += '/';
    file += "speech-" + newID().substr(0, 8) + extOf(*out, url);
    TRY(download(ctx, url, file));
    return file;
  }
  logf("media speech {}: {} {} (request {})", pyStr(gen->Get("id")), pyStr(gen->Get("status")),
       pyStr(gen->Val("error").Get("code")), pyStr(gen->Get("request_id")));
  return with(kProviderFailed, "Orim Media couldn't synthesize the speech.");
}

}  // namespace orim::media
