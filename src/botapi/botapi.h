// The client of the HTTP Bot API that Telegram and Bale share: one method
// call with a JSON body, uploads as a streamed multipart form, file
// downloads and long-polled updates. Every failure comes back classified
// (a refusal of the platform as an APIError detail, a transport failure as
// kErrNetwork) and the bot token never reaches an error text: transport
// errors go through the outbound redactor and then lose every copy of the
// token and of its secret half.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "outbound/outbound.h"

namespace orim::botapi {

// The sentinels. A refusal (APIError) or a transport failure matches them
// as botapi::Matches tells.
inline constexpr ErrorKind kErrUnauthorized{"unauthorized"};
inline constexpr ErrorKind kErrForbidden{"forbidden"};
inline constexpr ErrorKind kErrConflict{"conflict"};
inline constexpr ErrorKind kErrBadRequest{"bad request"};
inline constexpr ErrorKind kErrRetryAfter{"retry after"};
inline constexpr ErrorKind kErrNetwork{"network error"};
inline constexpr ErrorKind kErrInvalidResponse{"invalid server response"};
// The kind of an error that carries an APIError detail.
inline constexpr ErrorKind kErrAPI{"bot api refusal"};

inline constexpr int64_t kDefaultMaxJSON = 8 << 20;
inline constexpr int64_t kDefaultMaxDownload = 20 << 20;
inline constexpr std::string_view kTelegramBase = "https://api.telegram.org";

// A refusal of the platform, or a non-200 answer.
struct APIError {
  std::string Method;  // the method, or "download"
  int Code = 0;        // error_code, else the HTTP status
  std::string Description;
  std::chrono::seconds RetryAfter{0};
  int64_t MigrateToChatID = 0;
  // "method: description" (or "HTTP code"), with " (retry after 7s)".
  std::string Text() const;
  // The description without its "Error: ", "[Error]: " and "Bad Request: "
  // prefixes.
  std::string Message() const;
};
Error MakeAPIError(APIError e);
const APIError* AsAPIError(const Error& err);

// Whether err matches a sentinel: the kind along its cause chain, or the
// rules of an APIError (401/404, 403, 409, 400 only without a retry wait;
// a retry wait for kErrRetryAfter; 502 for kErrNetwork).
bool Matches(const Error& err, const ErrorKind& sentinel);

// The Bot API records the client decodes. Each keeps the whole decoded
// object in Raw for callers that need more of it.
struct User {
  int64_t ID = 0;
  bool IsBot = false;
  std::string FirstName;
  std::string Username;
  bool CanReadAllGroupMessages = false;
  json::Value Raw;
};
struct Chat {
  int64_t ID = 0;
  std::string Type;  // "private", "group", "supergroup", "channel"
  std::string Title;
  std::string Username;
  bool IsForum = false;
};
struct Message {
  int64_t MessageID = 0;
  int64_t MessageThreadID = 0;
  botapi::Chat Chat;
  std::string Text;
  json::Value Raw;
};
struct FileInfo {
  std::string FileID;
  std::string FilePath;
  int64_t FileSize = 0;
};
// One update: its id and the whole object (only the id for an element that
// did not decode).
struct Update {
  int64_t UpdateID = 0;
  json::Value Raw;
};

// One file of an upload: the form field, the file name sent (empty: the
// field) and the bytes, which the caller keeps alive during the call.
struct File {
  std::string Field;
  std::string Name;
  std::string_view Data;
};

struct GetUpdatesParams {
  int64_t Offset = 0;  // left out when 0
  int Limit = 0;       // left out when 0
  int Timeout = 0;     // seconds, always sent
  std::vector<std::string> AllowedUpdates;  // left out when empty
  json::Obj ToJSON() const;
};

// The parameters of an upload: name to value; a null value writes no field.
using FormParams = std::map<std::string, json::Value>;

// LenientInt reads a number the platforms write in several forms: 5, "5"
// and 5.0 are all 5; anything else is 0.
int64_t LenientInt(const json::Value& v);
// DecodeMessage: none for an empty text, true, null or {} and for a result
// that is no message.
std::optional<Message> DecodeMessage(std::string_view raw);
Result<Message> DecodeMessageValue(const json::Value& v);
Result<User> DecodeUser(const json::Value& v);
// ParseReply: the raw result of an answer, or its refusal.
Result<std::string> ParseReply(std::string_view method, int status, std::string_view body);
// The same result as parsed (true for an answer without one).
Result<json::Value> ParseReplyValue(std::string_view method, int status, std::string_view body);

class Client {
 public:
  // New checks the token and the base address ("" is Telegram's public
  // one); a missing HTTP client is a default outbound client; caps of 0
  // take the defaults.
  static Result<Client> New(std::string_view base, std::string token, std::optional<outbound::Client> http = {},
                            int64_t max_json = 0, int64_t max_download = 0);

  std::string MethodURL(std::string_view method) const;
  std::string FileURL(std::string_view path) const;

  // Call posts the parameters (none: no body) and gives the raw result.
  Result<std::string> Call(const base::Context& ctx, std::string_view method,
                           const std::optional<json::Value>& params = std::nullopt) const;
  // CallInto: Call, then the result decoded as a JSON value.
  Result<json::Value> CallInto(const base::Context& ctx, std::string_view method,
                               const std::optional<json::Value>& params = std::nullopt) const;
  Result<User> GetMe(const base::Context& ctx) const;
  Result<std::optional<Message>> SendMessage(const base::Context& ctx, const json::Value& params) const;
  Result<std::optional<Message>> EditMessageText(const base::Context& ctx, const json::Value& params) const;
  Result<std::optional<Message>> EditMessageReplyMarkup(const base::Context& ctx, const json::Value& params) const;
  Result<FileInfo> GetFile(const base::Context& ctx, std::string_view file_id) const;
  // Download writes the file to `write` and gives the bytes written;
  // `written` (when given) has them also on failure.
  using Writer = std::function<Result<void>(std::string_view chunk)>;
  Result<int64_t> Download(const base::Context& ctx, std::string_view path, const Writer& write,
                           int64_t* written = nullptr) const;
  // Upload posts a multipart form: the parameters in name order, then the
  // files in the given order.
  Result<std::string> Upload(const base::Context& ctx, std::string_view method, const FormParams& params,
                             const std::vector<File>& files) const;
  Result<std::optional<Message>> UploadMessage(const base::Context& ctx, std::string_view method,
                                               const FormParams& params, const std::vector<File>& files) const;
  Result<std::vector<Update>> GetUpdates(const base::Context& ctx, const GetUpdatesParams& p) const;

  const std::string& Base() const { return base_; }

 private:
  Client() = default;
  Error netErr(std::string_view method, const Error& err) const;
  Result<std::string> finish(std::string_view method, Result<outbound::Response> resp) const;
  Result<json::Value> finishValue(std::string_view method, Result<outbound::Response> resp) const;

  std::string base_;
  std::string token_;
  std::optional<outbound::Client> http_;
  int64_t max_json_ = kDefaultMaxJSON;
  int64_t max_download_ = kDefaultMaxDownload;
};

}  // namespace orim::botapi
