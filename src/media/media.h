// The client of the maker's media API: transcription (speech to text) and
// speech synthesis (text to speech), the access check before every call,
// the translation of every failure into a media Error with a machine code
// and an English text for the owner, and the daily credit budget that caps
// what the agent spends on its own (charged) media calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "json/json.h"
#include "kelmoauth/origins.h"
#include "outbound/outbound.h"
#include "registry/registry.h"

namespace orim::media {

// The maker's web site, named in the credit-cap message. A placeholder
// until the real service's value is known; kept here only.
inline constexpr std::string_view kWebDomain = "orim.ai";
// The origin of the maker's API service used when no BaseURL hook is set:
// the built-in API origin, written once in kelmoauth.
inline const std::string kDefaultOrigin = kelmoauth::BuiltinOrigins().API;

// The failure codes. A media failure is an orim::Error whose kind is one of
// these, so `Is(err, kBudgetReached)` asks for the code; its message is
// the text for the owner and its detail an Error record.
inline constexpr ErrorKind kNoKey{"no_key"};
inline constexpr ErrorKind kInvalidKey{"invalid_key"};
inline constexpr ErrorKind kOutOfCredit{"out_of_credit"};
inline constexpr ErrorKind kCreditCap{"credit_cap"};
inline constexpr ErrorKind kTooLong{"too_long"};
inline constexpr ErrorKind kTooLarge{"too_large"};
inline constexpr ErrorKind kNoSpeech{"no_speech"};
inline constexpr ErrorKind kBudgetReached{"budget_reached"};
inline constexpr ErrorKind kProviderFailed{"provider_failed"};
inline constexpr ErrorKind kTimeout{"timeout"};

// A media failure: its code and the English text shown to the owner.
struct Error {
  std::string Code;
  std::string Message;
};

// The standard message of a code.
std::string_view StandardMessage(const ErrorKind& code);
// fresh: a failure with the code's standard message; with: another message.
orim::Error fresh(const ErrorKind& code);
orim::Error with(const ErrorKind& code, std::string message);
// The media failure an error is (along its causes), or nullptr.
const Error* AsMedia(const orim::Error& err);
// The code of a media failure, or the empty text.
std::string CodeOf(const orim::Error& err);

// The transcription of one recording.
struct Transcript {
  std::string Text;
  std::optional<std::string> Language;
  std::optional<double> Duration;
  json::Value Credits = json::Number{"0"};  // as the service sent it; 0 when none
  std::optional<std::string> Model;

  json::Obj ToJSON() const;
};

// One HTTP answer of the media API.
struct answer {
  int status = 0;
  std::string body;
  // The error code of the answer: error.code as text, or "".
  std::string code() const;
};

class Client {
 public:
  // Source of owner.timezone, media.daily_budget, media.spend,
  // media.tts_voice and the proxy settings.
  registry::Registry* Reg = nullptr;
  // The account's short-lived API access token.
  std::function<orim::Result<std::string>(const base::Context&)> Token;
  // Whether an account is signed in.
  std::function<bool(const base::Context&)> SignedIn;
  // The origin of the media API; without it kDefaultOrigin.
  std::function<std::string()> BaseURL;
  // When set, every request goes over it (no redirects); else a client
  // from the outbound factory with the proxy settings.
  std::optional<outbound::Transport> Transport;
  // Without it lines go to standard error with the prefix "media: ".
  base::LogFunc Logf;
  // Its wall clock gives the owner's day for the daily budget.
  const base::Clocks* Clocks = &base::RealClocks();
  // Speech polling: zero means 1 s, 5 s and 120 s; a negative PollMin
  // means no lower bound.
  std::chrono::nanoseconds PollMin{0}, PollMax{0}, PollTimeout{0};
  int64_t MaxUpload = 0;    // zero or less: 16,711,680 bytes
  int64_t MaxDownload = 0;  // zero or less: 20,971,520 bytes

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // May voice replies and transcription be offered at all.
  bool HasKey(const base::Context& ctx) const;
  // Credits left today for charged calls; 0 after a failure (logged).
  int64_t BudgetLeft(const base::Context& ctx);
  struct BudgetState {
    int64_t budget = 0, spent = 0;
    std::string day;
  };
  orim::Result<BudgetState> Budget(const base::Context& ctx) const;
  int64_t Reserved();

  // Transcription. known_as (empty: path) is the name the file goes by
  // when path is another name of it, such as an open file's; its last
  // element is the name the service is sent.
  orim::Result<Transcript> TranscribeFile(const base::Context& ctx, const std::string& path,
                                          const std::string& language, const std::string& model, bool charged,
                                          const std::string& known_as = {});
  orim::Result<Transcript> Transcribe(const base::Context& ctx, std::string_view bytes, const std::string& name,
                                      const std::string& language, const std::string& model, bool charged);

  // Speech: the path of the audio file written into folder. An empty voice
  // means media.tts_voice; a limit of zero or less means PollTimeout (120 s).
  orim::Result<std::string> Synthesize(const base::Context& ctx, const std::string& text, const std::string& folder,
                                       const std::string& voice, bool charged,
                                       std::chrono::nanoseconds limit = {});

  // ---- shared by the calls (open for the tests)

  orim::Result<std::string> key(const base::Context& ctx) const;
  // Sends one request with an overall limit and answer cap.
  struct HTTP {
    std::chrono::nanoseconds limit;
    int64_t cap;
    std::optional<outbound::Client> client;
    std::optional<outbound::Transport> transport;
    orim::Result<outbound::Response> Do(const base::Context& ctx, const outbound::Request& req) const;
  };
  orim::Result<HTTP> httpClient(const base::Context& ctx, std::chrono::nanoseconds limit, int64_t cap) const;
  orim::Result<answer> send(const base::Context& ctx, const HTTP& http, const outbound::Request& req,
                            std::string_view call, int64_t cap, const std::optional<orim::Error>& too_large) const;
  orim::Error fail(const answer& a, std::string_view call) const;
  orim::Error transportErr(const base::Context& ctx, const orim::Error& err, std::string_view call,
                           const std::optional<orim::Error>& too_large) const;
  orim::Result<int64_t> reserve(int64_t want);
  void release(int64_t grant);
  void spend(const json::Value& credits);
  std::string base() const;

  // The generation answer of speech and the wait before the next query.
  orim::Result<std::pair<json::Obj, std::chrono::nanoseconds>> generation(std::string_view body) const;
  orim::Result<json::Obj> speak(const base::Context& ctx, const std::string& token, const std::string& text,
                                const std::string& voice, int64_t ceiling, bool charged,
                                std::chrono::nanoseconds limit);
  orim::Result<std::pair<json::Obj, std::chrono::nanoseconds>> poll(const base::Context& ctx, const HTTP& http, const std::string& token,
                               const std::string& id, bool retry) const;
  orim::Result<void> download(const base::Context& ctx, const std::string& url, const std::string& path) const;
  bool downloadOK(std::string_view url) const;

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    if (Logf) {
      Logf(line);
    } else {
      base::StderrLine("media: " + line);
    }
  }

 private:
  orim::Result<int64_t> leftLocked() const;

  std::mutex mu_;
  int64_t reserved_ = 0;
};

// New: a client over the registry and the base-address hook.
std::unique_ptr<Client> New(registry::Registry* reg, std::function<std::string()> base_url);

// The text of a JSON value: "" for missing, null, false and 0; a text
// itself; true "True"; other numbers, lists and objects their compact JSON.
std::string pyStr(const json::Value* v);
// The date of `now` in a zone as YYYY-MM-DD; "", "Local" and unknown names
// mean UTC.
std::string today(const std::string& tz, base::WallTime now);
// A name for a failure's kind in the log (never its text).
std::string typeName(const orim::Error* err);

// Transcription helpers.
std::string guessType(std::string_view name);
std::string escapeQuotes(std::string_view s);
// Speech helpers.
std::string extOf(const json::Value& output, std::string_view url);
std::string newID();
// The first extension the system MIME table lists for a type, and the
// type it lists for an extension (both "" when none).
std::string systemExtension(std::string_view type);
std::string systemType(std::string_view ext);

}  // namespace orim::media
