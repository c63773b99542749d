// The Bot API client: method calls, the answer envelope, downloads, the
// streamed multipart upload and long-polled updates.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <variant>

#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "botapi/botapi.h"
#include "httpd/writer.h"

namespace orim::botapi {

namespace {

std::string StatusTextOf(int status) {
  std::string s(httpd::StatusText(status));
  if (s.find("unknown") != std::string::npos) return {};
  return s;
}

Error Invalid(std::string_view method, std::string_view why) {
  return Error(kErrGeneric, fmt::format("{}: invalid server response: {}", method, why),
               Error(kErrInvalidResponse, "invalid server response"));
}

// A parsed result as the text the text-returning calls give.
Result<std::string> TextOf(std::string_view method, const json::Value& v) {
  auto text = json::Marshal(v);
  if (!text) return Invalid(method, text.error().What());
  return std::move(*text);
}

// Forms the platforms answer with: a decoded envelope.
struct Reply {
  bool has_ok = false;
  bool ok = false;
  bool has_result = false;
  json::Value result;  // as parsed, taken out of the envelope
  json::Value error_code;
  std::string description;
  bool has_params = false;
  json::Value retry_after;
  json::Value migrate_to;
};

// The envelope of a body, or none when the body is no such object.
std::optional<Reply> DecodeReply(std::string_view body) {
  auto v = json::ParseJSON(body);
  if (!v || !v->IsObj()) return std::nullopt;
  Reply r;
  json::Obj& o = *v->IfObj();
  if (const json::Value* ok = o.Get("ok")) {
    if (ok->IsBool()) {
      r.has_ok = true;
      r.ok = ok->Bool();
    } else if (!ok->IsNull()) {
      return std::nullopt;
    }
  }
  if (json::Value* res = o.Get("result")) {
    r.has_result = true;
    r.result = std::move(*res);
  }
  if (const json::Value* c = o.Get("error_code")) r.error_code = *c;
  if (const json::Value* d = o.Get("description")) {
    if (d->IsString()) {
      r.description = std::string(d->Str());
    } else if (!d->IsNull()) {
      return std::nullopt;
    }
  }
  if (const json::Value* p = o.Get("parameters")) {
    if (p->IsObj()) {
      r.has_params = true;
      r.retry_after = p->Val("retry_after");
      r.migrate_to = p->Val("migrate_to_chat_id");
    } else if (!p->IsNull()) {
      return std::nullopt;
    }
  }
  return r;
}

std::optional<int64_t> IntOf(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return int64_t{0};
  if (auto i = v->Int()) return i;
  return std::nullopt;
}

Result<Chat> DecodeChat(const json::Value& v) {
  if (!v.IsObj()) return Errorf("chat is not an object");
  Chat c;
  auto id = IntOf(v.Get("id"));
  if (!id) return Errorf("chat id is not an integer");
  c.ID = *id;
  c.Type = std::string(v.Val("type").Str());
  c.Title = std::string(v.Val("title").Str());
  c.Username = std::string(v.Val("username").Str());
  c.IsForum = v.Val("is_forum").Bool();
  return c;
}

// A member that, when present and not null, must be an object.
bool ObjectOrAbsent(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  return v == nullptr || v->IsNull() || v->IsObj();
}

// Whether an update element decodes: an object with an integer id whose
// known members have their types.
bool UpdateDecodes(const json::Value& v) {
  if (!v.IsObj()) return false;
  const json::Value* id = v.Get("update_id");
  if (id == nullptr || !id->Int()) return false;
  for (std::string_view k : {"message", "edited_message", "channel_post", "edited_channel_post"}) {
    if (!ObjectOrAbsent(v, k)) return false;
    const json::Value* m = v.Get(k);
    if (m != nullptr && m->IsObj() && !DecodeMessageValue(*m)) return false;
  }
  for (std::string_view k : {"callback_query", "my_chat_member", "chat_member"}) {
    if (!ObjectOrAbsent(v, k)) return false;
  }
  return true;
}

// The multipart form, produced piece by piece while it is sent.
class Form {
 public:
  explicit Form(std::string boundary) : boundary_(std::move(boundary)) {}

  void Field(std::string_view name, std::string_view value) {
    Text(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_, Escape(name)));
    Text(std::string(value));
    Text("\r\n");
  }
  void FilePart(std::string_view field, std::string_view name, std::string_view data) {
    Text(fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary_, Escape(field), Escape(name)));
    parts_.emplace_back(data);
    Text("\r\n");
  }
  void Close() { Text(fmt::format("--{}--\r\n", boundary_)); }

  int64_t Length() const {
    int64_t n = 0;
    for (const auto& p : parts_) n += static_cast<int64_t>(View(p).size());
    return n;
  }
  size_t Read(std::span<char> out) {
    size_t n = 0;
    while (n < out.size() && part_ < parts_.size()) {
      std::string_view p = View(parts_[part_]);
      const size_t take = std::min(out.size() - n, p.size() - off_);
      std::memcpy(out.data() + n, p.data() + off_, take);
      n += take;
      off_ += take;
      if (off_ == p.size()) {
        ++part_;
        off_ = 0;
      }
    }
    return n;
  }
  void Rewind() {
    part_ = 0;
    off_ = 0;
  }

 private:
  using Part = std::variant<std::string, std::string_view>;
  static std::string_view View(const Part& p) {
    if (const auto* s = std::get_if<std::string>(&p)) return *s;
    return std::get<std::string_view>(p);
  }
  void Text(std::string s) { parts_.emplace_back(std::move(s)); }
  // Quotes and backslashes in a disposition's values are escaped, as
  // multipart writers do.
  static std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  std::string boundary_;
  std::vector<Part> parts_;
  size_t part_ = 0;
  size_t off_ = 0;
};

std::string RandomBoundary() {
  static constexpr char kAlphabet[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b += kAlphabet[rd() % 16];
  return b;
}

// The text of a form value: none for null, decimal numbers, true/false,
// texts unchanged, JSON for the rest.
Result<std::optional<std::string>> FormValue(const json::Value& v) {
  if (v.IsNull()) return std::optional<std::string>();
  if (const auto* s = v.IfString()) return std::optional<std::string>(*s);
  if (const auto* b = v.IfBool()) return std::optional<std::string>(*b ? "true" : "false");
  if (const auto* n = v.IfNumber()) return std::optional<std::string>(n->Text);
  std::string text = TRY(json::Marshal(v));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// ---- errors -----------------------------------------------------------------

std::string APIError::Text() const {
  std::string desc = Description.empty() ? fmt::format("HTTP {}", Code) : Description;
  if (RetryAfter.count() > 0) return fmt::format("{}: {} (retry after {})", Method, desc, base::DurationText(RetryAfter));
  return fmt::format("{}: {}", Method, desc);
}

std::string APIError::Message() const {
  std::string_view d = Description;
  for (std::string_view p : {"Error: ", "[Error]: ", "Bad Request: "}) {
    if (d.starts_with(p)) d.remove_prefix(p.size());
  }
  return std::string(d);
}

Error MakeAPIError(APIError e) {
  std::string text = e.Text();
  return Error(kErrAPI, std::move(text)).WithDetail(std::move(e));
}

const APIError* AsAPIError(const Error& err) { return orim::As<APIError>(err); }

bool Matches(const Error& err, const ErrorKind& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (&e->Kind() == &sentinel) return true;
    if (const APIError* a = e->Detail<APIError>()) {
      const bool wait = a->RetryAfter.count() > 0;
      if (&sentinel == &kErrRetryAfter) return wait;
      if (&sentinel == &kErrNetwork) return a->Code == 502;
      if (wait) return false;
      if (&sentinel == &kErrUnauthorized) return a->Code == 401 || a->Code == 404;
      if (&sentinel == &kErrForbidden) return a->Code == 403;
      if (&sentinel == &kErrConflict) return a->Code == 409;
      if (&sentinel == &kErrBadRequest) return a->Code == 400;
      return false;
    }
  }
  return false;
}

// ---- decoding ---------------------------------------------------------------

int64_t LenientInt(const json::Value& v) {
  std::string_view s;
  if (const auto* n = v.IfNumber()) {
    s = n->Text;
  } else if (const auto* t = v.IfString()) {
    s = *t;
  } else {
    return 0;
  }
  if (s.empty() || s == "null") return 0;
  if (auto i = base::ParseInt(s)) return *i;
  if (auto f = base::ParseFloat(s); f && std::isfinite(*f)) {
    // Truncated toward zero; only what lies outside [-2^63, 2^63) is clamped.
    constexpr double kTwo63 = 9223372036854775808.0;
    const double t = std::trunc(*f);
    if (t >= kTwo63) return INT64_MAX;
    if (t < -kTwo63) return INT64_MIN;
    return static_cast<int64_t>(t);
  }
  return 0;
}

Result<Message> DecodeMessageValue(const json::Value& v) {
  if (!v.IsObj()) return Errorf("message is not an object");
  Message m;
  auto id = IntOf(v.Get("message_id"));
  if (!id) return Errorf("message_id is not an integer");
  m.MessageID = *id;
  auto thread = IntOf(v.Get("message_thread_id"));
  if (!thread) return Errorf("message_thread_id is not an integer");
  m.MessageThreadID = *thread;
  if (const json::Value* c = v.Get("chat"); c != nullptr && !c->IsNull()) m.Chat = TRY(DecodeChat(*c));
  if (const json::Value* t = v.Get("text"); t != nullptr && !t->IsNull()) {
    if (!t->IsString()) return Errorf("text is not a string");
    m.Text = std::string(t->Str());
  }
  if (!ObjectOrAbsent(v, "from")) return Errorf("from is not an object");
  m.Raw = v;
  return m;
}

std::optional<Message> DecodeMessage(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "true" || t == "null" || t == "{}") return std::nullopt;
  auto v = json::ParseJSON(t);
  if (!v) return std::nullopt;
  auto m = DecodeMessageValue(*v);
  if (!m) return std::nullopt;
  return std::move(*m);
}

Result<User> DecodeUser(const json::Value& v) {
  if (!v.IsObj()) return Errorf("user is not an object");
  User u;
  auto id = IntOf(v.Get("id"));
  if (!id) return Errorf("id is not an integer");
  u.ID = *id;
  u.IsBot = v.Val("is_bot").Bool();
  u.FirstName = std::string(v.Val("first_name").Str());
  u.Username = std::string(v.Val("username").Str());
  u.CanReadAllGroupMessages = v.Val("can_read_all_group_messages").Bool();
  u.Raw = v;
  return u;
}

Result<std::string> ParseReply(std::string_view method, int status, std::string_view body) {
  return TextOf(method, TRY(ParseReplyValue(method, status, body)));
}

Result<json::Value> ParseReplyValue(std::string_view method, int status, std::string_view body) {
  if (auto r = DecodeReply(body); r && r->has_ok) {
    if (r->ok) return r->has_result ? std::move(r->result) : json::Value(true);
    APIError e;
    e.Method = std::string(method);
    e.Code = static_cast<int>(LenientInt(r->error_code));
    if (e.Code == 0) e.Code = status;
    e.Description = r->description;
    if (r->has_params) {
      if (int64_t w = LenientInt(r->retry_after); w > 0) e.RetryAfter = std::chrono::seconds(w);
      e.MigrateToChatID = LenientInt(r->migrate_to);
    }
    return MakeAPIError(std::move(e));
  }
  if (status == 200) {
    return Error(kErrGeneric, fmt::format("{}: invalid server response", method),
                 Error(kErrInvalidResponse, "invalid server response"));
  }
  APIError e;
  e.Method = std::string(method);
  e.Code = status;
  e.Description = StatusTextOf(status);
  return MakeAPIError(std::move(e));
}

json::Obj GetUpdatesParams::ToJSON() const {
  json::Obj o;
  if (Offset != 0) o.Add("offset", Offset);
  if (Limit != 0) o.Add("limit", Limit);
  o.Add("timeout", Timeout);
  if (!AllowedUpdates.empty()) o.Add("allowed_updates", AllowedUpdates);
  return o;
}

// ---- the client -------------------------------------------------------------

Result<Client> Client::New(std::string_view base, std::string token, std::optional<outbound::Client> http,
                           int64_t max_json, int64_t max_download) {
  if (token.empty()) return Errorf("no bot token");
  for (unsigned char c : token) {
    if (c <= 32 || c == 127 || c == '/' || c == '?' || c == '#' || c == '%') {
      return Errorf("the bot token has characters a token can't have");
    }
  }
  std::string b = base.empty() ? std::string(kTelegramBase) : std::string(base);
  auto u = boost::urls::parse_uri(b);
  const std::string scheme = u ? base::ToLowerASCII(u->scheme()) : std::string();
  if (!u || (scheme != "https" && scheme != "http") || !u->has_authority() || u->host().empty()) {
    return Errorf("invalid Bot API base URL {}", base::Quote(outbound::RedactURL(b)));
  }
  while (!b.empty() && b.back() == '/') b.pop_back();
  Client c;
  c.base_ = std::move(b);
  c.token_ = std::move(token);
  c.http_ = http ? std::move(http) : outbound::New(outbound::Options{});
  c.max_json_ = max_json > 0 ? max_json : kDefaultMaxJSON;
  c.max_download_ = max_download > 0 ? max_download : kDefaultMaxDownload;
  return c;
}

std::string Client::MethodURL(std::string_view method) const {
  return fmt::format("{}/bot{}/{}", base_, token_, method);
}

std::string Client::FileURL(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/file/bot{}/{}", base_, token_, path);
}

Error Client::netErr(std::string_view method, const Error& err) const {
  std::string text = outbound::Redact(err.What());
  base::ReplaceAll(text, token_, "***");
  if (auto colon = token_.find(':'); colon != std::string::npos && token_.size() - colon - 1 > 3) {
    base::ReplaceAll(text, std::string_view(token_).substr(colon + 1), "***");
  }
  return Error(kErrNetwork, fmt::format("{}: {}", method, text), err);
}

Result<std::string> Client::finish(std::string_view method, Result<outbound::Response> resp) const {
  return TextOf(method, TRY(finishValue(method, std::move(resp))));
}

Result<json::Value> Client::finishValue(std::string_view method, Result<outbound::Response> resp) const {
  if (!resp) return netErr(method, resp.error());
  auto body = outbound::ReadCapped(*resp, max_json_);
  if (!body) return netErr(method, body.error());
  return ParseReplyValue(method, resp->StatusCode, *body);
}

Result<std::string> Client::Call(const base::Context& ctx, std::string_view method,
                                 const std::optional<json::Value>& params) const {
  return TextOf(method, TRY(CallInto(ctx, method, params)));
}

Result<json::Value> Client::CallInto(const base::Context& ctx, std::string_view method,
                                     const std::optional<json::Value>& params) const {
  outbound::Request req;
  req.Method = "POST";
  req.URL = MethodURL(method);
  if (params) {
    auto body = json::Marshal(*params);
    if (!body) return Wrap(body.error(), fmt::format("{}: encoding the parameters", method));
    req.Body = std::move(*body);
    outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  }
  return finishValue(method, http_->Do(outbound::WithLimit(ctx, max_json_), std::move(req)));
}

Result<User> Client::GetMe(const base::Context& ctx) const {
  json::Value v = TRY(CallInto(ctx, "getMe"));
  auto u = DecodeUser(v);
  if (!u) return Invalid("getMe", u.error().What());
  return std::move(*u);
}

Result<std::optional<Message>> Client::SendMessage(const base::Context& ctx, const json::Value& params) const {
  return DecodeMessage(TRY(Call(ctx, "sendMessage", params)));
}

Result<std::optional<Message>> Client::EditMessageText(const base::Context& ctx, const json::Value& params) const {
  return DecodeMessage(TRY(Call(ctx, "editMessageText", params)));
}

Result<std::optional<Message>> Client::EditMessageReplyMarkup(const base::Context& ctx,
                                                             const json::Value& params) const {
  return DecodeMessage(TRY(Call(ctx, "editMessageReplyMarkup", params)));
}

Result<FileInfo> Client::GetFile(const base::Context& ctx, std::string_view file_id) const {
  json::Value v = TRY(CallInto(ctx, "getFile", json::Value(json::Obj{{"file_id", file_id}})));
  if (!v.IsObj()) return Invalid("getFile", "file is not an object");
  FileInfo f;
  f.FileID = std::string(v.Val("file_id").Str());
  f.FilePath = std::string(v.Val("file_path").Str());
  f.FileSize = LenientInt(v.Val("file_size"));
  if (f.FilePath.empty()) {
    return Error(kErrGeneric, "getFile: invalid server response: no file_path",
                 Error(kErrInvalidResponse, "invalid server response"));
  }
  return f;
}

Result<int64_t> Client::Download(const base::Context& ctx, std::string_view path, const Writer& write,
                                 int64_t* written) const {
  int64_t n = 0;
  if (written != nullptr) *written = 0;
  outbound::Request req;
  req.URL = FileURL(path);
  auto resp = http_->Do(outbound::WithLimit(ctx, max_download_), std::move(req));
  if (!resp) return netErr("download", resp.error());
  if (resp->StatusCode != 200) {
    auto body = outbound::ReadCapped(*resp, 64 << 10);
    std::string text = body ? std::move(*body) : std::string();
    auto parsed = ParseReply("download", resp->StatusCode, text);
    if (!parsed && AsAPIError(parsed.error()) != nullptr) return parsed.error();
    return MakeAPIError(APIError{"download", resp->StatusCode, StatusTextOf(resp->StatusCode)});
  }
  std::string buf(64 << 10, '\0');
  while (true) {
    auto r = resp->Body.Read(std::span<char>(buf.data(), buf.size()));
    if (!r) {
      resp->Body.Close();
      return netErr("download", r.error());
    }
    if (*r == 0) break;
    if (auto w = write(std::string_view(buf.data(), *r)); !w) {
      resp->Body.Close();
      return netErr("download", w.error());
    }
    n += static_cast<int64_t>(*r);
    if (written != nullptr) *written = n;
  }
  resp->Body.Close();
  return n;
}

Result<std::string> Client::Upload(const base::Context& ctx, std::string_view method, const FormParams& params,
                                   const std::vector<File>& files) const {
  const std::string boundary = RandomBoundary();
  Form form(boundary);
  for (const auto& [name, value] : params) {
    auto text = FormValue(value);
    if (!text) return netErr(method, Wrap(text.error(), name));
    if (*text) form.Field(name, **text);
  }
  for (const File& f : files) form.FilePart(f.Field, f.Name.empty() ? f.Field : f.Name, f.Data);
  form.Close();

  outbound::Request req;
  req.Method = "POST";
  req.URL = MethodURL(method);
  outbound::HeaderSet(req.Header, "Content-Type", "multipart/form-data; boundary=" + boundary);
  req.BodyLength = form.Length();
  req.BodyReader = [&form](std::span<char> out) -> Result<size_t> { return form.Read(out); };
  req.BodyRewind = [&form] {
    form.Rewind();
    return true;
  };
  return finish(method, http_->Do(outbound::WithLimit(ctx, max_json_), std::move(req)));
}

Result<std::optional<Message>> Client::UploadMessage(const base::Context& ctx, std::string_view method,
                                                     const FormParams& params, const std::vector<File>& files) const {
  return DecodeMessage(TRY(Upload(ctx, method, params, files)));
}

Result<std::vector<Update>> Client::GetUpdates(const base::Context& ctx0, const GetUpdatesParams& p) const {
  base::Context ctx = ctx0;
  base::Canceller cancel;
  if (!ctx0.Deadline()) std::tie(ctx, cancel) = ctx0.WithTimeout(std::chrono::seconds(p.Timeout + 10));
  auto v = CallInto(ctx, "getUpdates", json::Value(p.ToJSON()));
  cancel();
  if (!v) return v.error();
  if (!v->IsList()) return Invalid("getUpdates", "result is not a list");
  std::vector<Update> out;
  out.reserve(v->IfList()->size());
  for (json::Value& el : *v->IfList()) {
    if (UpdateDecodes(el)) {
      const int64_t id = *el.Val("update_id").Int();
      if (id != 0) out.push_back(Update{id, std::move(el)});
      continue;
    }
    const int64_t id = el.IsObj() ? LenientInt(el.Val("update_id")) : 0;
    if (id != 0) out.push_back(Update{id, json::Value(json::Obj{{"update_id", id}})});
  }
  return out;
}

}  // namespace orim::botapi
