// The media client's shared parts: failures, the access check, the HTTP
// client and the single request, and the mapping of failed answers.
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "media/ffmpeg.h"
#include "media/media.h"

namespace orim::media {

namespace {

// The kinds AsMedia recognises, compared by address. A new media kind has to be added here, or
// CodeOf gives "" for it.
const ErrorKind* const kCodes[] = {&kNoKey,     &kInvalidKey, &kOutOfCredit,  &kCreditCap,      &kTooLong,
                                   &kTooLarge,  &kNoSpeech,   &kBudgetReached, &kProviderFailed, &kTimeout};

std::string CreditCapMessage() {
  // The two joiners are zero-width non-joiners (U+200C).
  return fmt::format(
      "سقف اعتبار روزانه\u200Cای که خودت تعیین کرده\u200Cای پر شده "
      "(The daily credit cap you set for Orim AI on {} is reached: raise it on {}, Orim account › daily "
      "credit limit.)",
      kWebDomain, kWebDomain);
}

}  // namespace

// Kinds are told apart by address, and one without its own text gets the last line. The view stays
// valid after the call, as it points to literals or a static string.
std::string_view StandardMessage(const ErrorKind& code) {
  if (&code == &kNoKey) return "Voice and transcription are not enabled for this agent's Orim account yet.";
  if (&code == &kInvalidKey) return "Orim did not accept this agent's media access.";
  if (&code == &kOutOfCredit) return "The Orim Media account is out of credit: top it up in your Orim account.";
  if (&code == &kCreditCap) {
    static const std::string text = CreditCapMessage();
    return text;
  }
  if (&code == &kTooLong) return "Too long for Orim Media to process.";
  if (&code == &kTooLarge) return "The file is too large to send to Orim Media.";
  if (&code == &kNoSpeech) return "No speech was detected.";
  if (&code == &kBudgetReached) {
    return "Today's media budget for the agent is used up: raise it in Settings → Orim or wait until tomorrow.";
  }
  if (&code == &kTimeout) return "Orim Media took too long to answer.";
  return "Orim Media couldn't process this right now. Try again later.";
}

orim::Error fresh(const ErrorKind& code) { return with(code, std::string(StandardMessage(code))); }

// The message is stored twice, as the error's own text and in the detail that AsMedia hands out,
// so it may be moved only at the second use.
orim::Error with(const ErrorKind& code, std::string message) {
  orim::Error e(code, message);
  e.SetDetail(Error{code.name, std::move(message)});
  return e;
}

// Searches from the outermost error down its causes, and the first media kind wins, so a media
// error is still found after being wrapped. Use the result only while err lives.
const Error* AsMedia(const orim::Error& err) {
  for (const orim::Error* e = &err; e != nullptr; e = e->Cause()) {
    for (const ErrorKind* k : kCodes) {
      if (&e->Kind() == k) return e->Detail<Error>();
    }
  }
  return nullptr;
}

std::string CodeOf(const orim::Error& err) {
  const Error* m = AsMedia(err);
  return m ? m->Code : std::string();
}

json::Obj Transcript::ToJSON() const {
  return json::Obj{{"text", Text}, {"language", Language}, {"duration", Duration}, {"credits", Credits},
                   {"model", Model}};
}

// The registry stays the caller's and has to outlive the client. It may be null: requests then
// load the proxy settings without a reader, but Budget fails.
std::unique_ptr<Client> New(registry::Registry* reg, std::function<std::string()> base_url) {
  auto c = std::make_unique<Client>();
  c->Reg = reg;
  c->BaseURL = std::move(base_url);
  return c;
}

// Names an error for the log by its kinds alone, which keeps message texts out. Kinds a, a, b down
// the chain give "a/b"; generic and redacted ones are left out, and a chain of only those gives
// "error".
std::string typeName(const orim::Error* err) {
  if (err == nullptr) return "<nil>";
  std::vector<std::string> names;
  for (const orim::Error* e = err; e != nullptr; e = e->Cause()) {
    const ErrorKind& k = e->Kind();
    if (&k == &kErrGeneric || &k == &outbound::kErrRedacted) continue;
    if (names.empty() || names.back() != k.name) names.emplace_back(k.name);
  }
  if (names.empty()) return "error";
  return base::Join(names, "/");
}

// Follows Python's str for a few values: null, false and a number that isn't truthy give "", true
// gives "True", a string comes without quotes, and the rest is its JSON text.
std::string pyStr(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return {};
  if (const std::string* s = v->IfString()) return *s;
  if (const bool* b = v->IfBool()) return *b ? "True" : "";
  if (v->IsNumber() && !pyTruthy(*v)) return {};
  return json::Marshal(*v).value_or("");
}

std::string Client::base() const {
  // The default applies only when no function is set; an empty result of the function stays empty.
  // Trailing slashes go, so a path starting with one can be appended.
  std::string b = BaseURL ? BaseURL() : std::string(kDefaultOrigin);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool Client::HasKey(const base::Context& ctx) const { return SignedIn ? SignedIn(ctx) : false; }

// Two failures are kept apart: not being signed in is kNoKey, while a signed-in account whose
// token can't be read or is blank is kInvalidKey.
orim::Result<std::string> Client::key(const base::Context& ctx) const {
  if (!Token || !SignedIn || !SignedIn(ctx)) return fresh(kNoKey);
  auto tok = Token(ctx);
  if (tok) {
    auto t = base::TrimSpace(*tok);
    if (!t.empty()) return std::string(t);
  }
  // A blank token has no error to name, so the log shows "<nil>" for it.
  logf("no Orim access token for media ({})", typeName(tok ? nullptr : &tok.error()));
  return fresh(kInvalidKey);
}

// ---- HTTP

orim::Result<outbound::Response> Client::HTTP::Do(const base::Context& ctx, const outbound::Request& req) const {
  if (transport) {
    // A given transport knows nothing of the limit and cap, so they travel in the context; the
    // client of the other branch got them as options. The time limit has to run on after the
    // return, as send reads the body later.
    auto [tctx, cancel] = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(limit));
    (void)cancel;
    return transport->RoundTrip(outbound::WithLimit(tctx, cap), req);
  }
  return client->Do(ctx, req);
}

orim::Result<Client::HTTP> Client::httpClient(const base::Context& ctx, std::chrono::nanoseconds limit,
                                              int64_t cap) const {
  HTTP h{limit, cap, std::nullopt, std::nullopt};
  // A set transport is used as it is, and the proxy settings aren't even loaded.
  if (Transport) {
    h.transport = *Transport;
    return h;
  }
  registry::ProxyReader reader(Reg);
  // Loaded for each new client, so a changed proxy setting counts from the next one on.
  auto proxy = TRY(netproxy::Load(ctx, Reg ? &reader : nullptr));
  outbound::Options o;
  o.Proxy = proxy.Proxy;
  o.NoProxy = proxy.NoProxy;
  o.Timeout = limit;
  o.MaxResponse = cap;
  // A redirect comes back as an answer with its 3xx status.
  o.FollowRedirects = false;
  o.SSRFGuard = false;
  h.client = outbound::New(std::move(o));
  return h;
}

// Any HTTP status is a success here, and the caller turns a bad one into an error with fail. Only
// a failed exchange or an oversized body gives an error, the latter as too_large where the caller
// set one.
orim::Result<answer> Client::send(const base::Context& ctx, const HTTP& http, const outbound::Request& req,
                                  std::string_view call, int64_t cap,
                                  const std::optional<orim::Error>& too_large) const {
  auto resp = http.Do(ctx, req);
  if (!resp) return transportErr(ctx, resp.error(), call, too_large);
  // Closes the body on every return below, including the one that skips reading it.
  struct Closer {
    outbound::Response& r;
    ~Closer() { r.Body.Close(); }
  } closer{*resp};
  // A declared length over the cap saves the reading; ReadCapped still guards against a length
  // that is missing or wrong.
  if (resp->ContentLength > cap) {
    logf("media {}: response too large", call);
    return too_large ? *too_large : fresh(kProviderFailed);
  }
  auto body = outbound::ReadCapped(*resp, cap);
  if (!body) return transportErr(ctx, body.error(), call, too_large);
  return answer{resp->StatusCode, std::move(*body)};
}

orim::Error Client::transportErr(const base::Context& ctx, const orim::Error& err, std::string_view call,
                                 const std::optional<orim::Error>& too_large) const {
  // The caller's own cancellation or deadline goes back as it is, not as a media failure. It has
  // to be checked first, or a caller's deadline would be taken for the kTimeout below.
  if (ctx.Done() && (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded))) return ctx.Err().error();
  if (Is(err, outbound::kErrTooLarge)) {
    logf("media {}: response too large", call);
    return too_large ? *too_large : fresh(kProviderFailed);
  }
  // The caller's context is still good here or the error is of another sort, so the time ran out
  // on the request itself.
  if (Is(err, kErrDeadlineExceeded) || outbound::IsTimeout(err)) {
    logf("media {} timed out", call);
    return fresh(kTimeout);
  }
  logf("media {}: {}", call, typeName(&err));
  return with(kProviderFailed, "Couldn't reach Orim Media: check the server's network or proxy.");
}

// The code inside the answer's error object: {"error":{"code":"invalid_audio"}} gives
// "invalid_audio". A body that isn't JSON or has another shape gives "", and fail then goes by the
// status.
std::string answer::code() const {
  auto doc = json::ParseJSON(body);
  if (!doc || !doc->IsObj()) return {};
  const json::Value& e = doc->Val("error");
  if (!e.IsObj()) return {};
  const json::Value* c = e.Get("code");
  if (c == nullptr || c->IsNull()) return {};
  if (const std::string* s = c->IfString()) return *s;
  if (c->IsNumber()) {
    if (auto d = json::PyFloatLenient(*c)) return fmt::format("{}", *d);
  }
  return json::Marshal(*c).value_or("");
}

// The order of the checks decides: 401 and 403 win over any code, then codes and statuses
// alternate from the specific to the general, and what matches nothing is kProviderFailed.
orim::Error Client::fail(const answer& a, std::string_view call) const {
  const std::string code = a.code();
  logf("media {} failed: HTTP {} {}", call, a.status, code);
  if (a.status == 401) return fresh(kInvalidKey);
  if (a.status == 403) return with(kInvalidKey, "This agent's media access isn't allowed to do that on your Orim account.");
  // Has to stand before the 402 check: a 402 with this code means the owner's daily cap, not an
  // empty account.
  if (code == "credit_budget_exceeded") return fresh(kCreditCap);
  if (a.status == 402) return fresh(kOutOfCredit);
  if (code == "insufficient_credits") return fresh(kOutOfCredit);
  if (a.status == 413) return fresh(kTooLarge);
  // A 422 alone isn't enough, since it can have other causes; with another code it goes on to the
  // checks below.
  if (a.status == 422 && (code.find("too_long") != std::string::npos || code.find("duration") != std::string::npos)) {
    return fresh(kTooLong);
  }
  if (code == "no_speech_detected") return fresh(kNoSpeech);
  if (code == "invalid_audio") return with(kProviderFailed, "Orim Media couldn't read this audio.");
  if (a.status == 404 && call == "transcription") {
    return with(kProviderFailed, "Orim Media transcription isn't available yet.");
  }
  if (a.status == 429) return with(kProviderFailed, "Orim Media is busy: try again in a minute.");
  return fresh(kProviderFailed);
}

// ---- the system MIME table

namespace {

struct MimeTable {
  std::map<std::string, std::string> type_of;              // "mp3" -> "audio/mpeg"
  std::map<std::string, std::vector<std::string>> exts_of;  // "audio/mpeg" -> {"mpga", ...}
};

const MimeTable& SystemMime() {
  // Read once, at first use; later changes to the file aren't seen. Without the file the table is
  // empty and both lookups give "".
  static const MimeTable table = [] {
    MimeTable t;
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      type = base::ToLowerASCII(type);
      while (words >> ext) {
        ext = base::ToLowerASCII(ext);
        // The first type listed for an extension stays; emplace ignores later ones.
        t.type_of.emplace(ext, type);
        // Kept in file order and with a dot: the line "audio/mpeg mpga mp2 mp3" makes ".mpga" the
        // extension systemExtension gives for that type.
        t.exts_of[type].push_back("." + ext);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string systemType(std::string_view ext) {
  std::string e = base::ToLowerASCII(ext);
  // The table's keys have no dot, so ".MP3" and "mp3" find the same entry.
  if (e.starts_with('.')) e.erase(0, 1);
  const auto& t = SystemMime().type_of;
  auto it = t.find(e);
  return it == t.end() ? std::string() : it->second;
}

std::string systemExtension(std::string_view type) {
  const auto& t = SystemMime().exts_of;
  // The type must be bare: with a parameter after a semicolon it isn't found.
  auto it = t.find(base::ToLowerASCII(type));
  return it == t.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace orim::media
