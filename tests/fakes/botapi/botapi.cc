/*
 * Answers bot API calls over HTTP with queued, standing or built-in replies, and logs what was
 * asked. Handle decodes a request into a BotCall, logs it and checks the token; Answer then picks
 * a queued reply, else a standing one, else falls to Default, which passes getUpdates on to
 * Updates. mu_ guards the queues, log, files, topics and counters, and cv_ wakes held polls,
 * delayed answers and waiting tests alike. mu_ is not recursive, so a method that takes it must
 * not be called with it held.
 */
#include "fakes/botapi/botapi.h"

#include <algorithm>
#include <thread>

#include "base/strings.h"
#include "fakes/poll.h"

namespace orim::fakes {

namespace {

// A value that cannot be encoded becomes the text "null", so the body is still valid JSON.
HttpReply JSONReply(int status, const json::Value& v) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::Marshal(v).value_or("null");
  return r;
}

// The code serves as both HTTP status and error_code, so it has to be a valid HTTP status;
// BotReply::Refuse is the one that takes other codes.
HttpReply Refusal(int code, std::string_view description) {
  return JSONReply(code, json::Obj{{"ok", false}, {"error_code", code}, {"description", description}});
}

// Finds name=value in a header, quoted or not, and gives "" when it is absent. The name is matched
// case-sensitively.
std::string HeaderParam(std::string_view header, std::string_view name) {
  const std::string key = std::string(name) + "=";
  size_t at = 0;
  while ((at = header.find(key, at)) != std::string_view::npos) {
    // A match counts only at the start or after a space or ';'. In form-data; filename="a.txt";
    // name="f" a search for "name" therefore passes over the tail of "filename=" and gives f.
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') break;
    at += key.size();
  }
  if (at == std::string_view::npos) return {};
  std::string_view v = header.substr(at + key.size());
  if (v.starts_with('"')) {
    std::string out;
    // Starts after the opening quote; a backslash is dropped and the character after it kept, so
    // an escaped quote does not end the value.
    for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v.substr(0, v.find(';')));
}

// Splits a multipart body into its parts: (headers, data).
void DecodeMultipart(std::string_view body, const std::string& boundary, BotCall& call) {
  const std::string delim = "--" + boundary;
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    at += delim.size();
    // Two dashes right after the delimiter mark the end of the whole body.
    if (body.substr(at, 2) == "--") return;
    at += 2;  // CRLF
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return;
    std::string_view head = body.substr(at, head_end - at);
    const size_t data_start = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, so it is part of the search and stays
    // out of the data. Data may itself contain line breaks.
    const size_t next = body.find("\r\n" + delim, data_start);
    // A part with no delimiter after it is dropped, while the parts decoded before it stay in the
    // call.
    if (next == std::string_view::npos) return;
    std::string_view data = body.substr(data_start, next - data_start);
    std::string disposition, ctype;
    for (auto& line : base::Split(head, "\r\n")) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = base::ToLowerASCII(line.substr(0, colon));
      std::string v(base::TrimSpace(line.substr(colon + 1)));
      if (k == "content-disposition") disposition = v;
      if (k == "content-type") ctype = v;
    }
    const std::string name = HeaderParam(disposition, "name");
    // The presence of filename=, even an empty one, makes a part a file; without it the part is a
    // text field.
    if (disposition.find("filename=") != std::string::npos) {
      call.Files.push_back(BotFilePart{name, HeaderParam(disposition, "filename"), ctype, std::string(data)});
    } else {
      call.Params.Add(name, std::string(data));
      call.FieldOrder.push_back(name);
    }
    // Steps over the CRLF only, so that at points to the delimiter again, as the top of the loop
    // expects.
    at = next + 2;
  }
}

}  // namespace

// Makes JSON and multipart calls look alike: the number 5 and the text field "5" both give "5",
// which callers can hand to ParseInt.
std::string BotCall::Param(std::string_view key) const {
  const json::Value* v = Params.Get(key);
  if (v == nullptr) return {};
  if (v->IsString()) return std::string(v->Str());
  return json::Marshal(*v).value_or("");
}

BotReply BotReply::OkWith(json::Value result) {
  BotReply r;
  r.Result = std::move(result);
  return r;
}

// A code from 100 to 599 is also the HTTP status; another one is sent with status 400. So 429 goes
// out as 429, while 1000 gives status 400 with error_code 1000.
BotReply BotReply::Refuse(int code, std::string description, double retry_after) {
  BotReply r;
  r.Ok = false;
  r.ErrorCode = code;
  r.Description = std::move(description);
  r.RetryAfter = retry_after;
  r.Status = code >= 100 && code < 600 ? code : 400;
  return r;
}

// Raw makes Answer ignore Ok, Result and the error members; a Delay set on the reply still
// applies.
BotReply BotReply::Http(int status, std::string body, std::string content_type) {
  BotReply r;
  HttpReply h;
  h.status = status;
  h.headers.emplace_back("Content-Type", std::move(content_type));
  h.body = std::move(body);
  r.Raw = std::move(h);
  return r;
}

FakeBotAPI::FakeBotAPI(std::string token) : token_(std::move(token)) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return Handle(r); });
}

// closing_ is set under mu_ so that a waiter cannot test it and then miss the wake-up. Held polls
// and delayed answers are let go before the server is destroyed, while the members they use still
// exist.
FakeBotAPI::~FakeBotAPI() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

// The trailing slash is taken off because callers append paths that begin with one, such as
// "/bot...".
std::string FakeBotAPI::Base() const {
  std::string u = server_->URL("/");
  u.pop_back();
  return u;
}

// Replies queue up per method and each is used once; several calls to Script answer several
// requests in turn.
void FakeBotAPI::Script(const std::string& method, BotReply reply) {
  std::lock_guard lock(mu_);
  scripted_[method].push_back(std::move(reply));
}

void FakeBotAPI::Always(const std::string& method, BotReply reply) {
  std::lock_guard lock(mu_);
  always_[method] = std::move(reply);
}

void FakeBotAPI::Clear(const std::string& method) {
  std::lock_guard lock(mu_);
  scripted_.erase(method);
  always_.erase(method);
}

// A given id can raise the counter but not lower it: after id 7 the next one is 8, and a later
// given 3 leaves it at 8.
int64_t FakeBotAPI::Inject(json::Obj update) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (auto given = update.Val("update_id").Int()) {
      id = *given;
      next_update_ = std::max(next_update_, id + 1);
    } else {
      id = next_update_++;
      // The object is rebuilt so that update_id comes first, followed by the caller's members in
      // their order.
      json::Obj with{{"update_id", id}};
      for (auto& m : update) with.Add(m.Key, m.Val);
      update = std::move(with);
    }
    updates_.push_back(Held{id, json::Marshal(json::Value(std::move(update))).value_or("null")});
  }
  cv_.notify_all();
  return id;
}

void FakeBotAPI::SetNextUpdateID(int64_t id) {
  std::lock_guard lock(mu_);
  next_update_ = id;
}

void FakeBotAPI::AddFile(const std::string& file_id, const std::string& path, std::string data) {
  std::lock_guard lock(mu_);
  files_[file_id] = {path, std::move(data)};
}

// The id need not come from createForumTopic; Default refuses whatever call names it, unless a
// scripted reply answers first.
void FakeBotAPI::DeleteTopic(int64_t thread_id) {
  std::lock_guard lock(mu_);
  deleted_topics_.insert(thread_id);
}

std::vector<BotCall> FakeBotAPI::Calls() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<BotCall> FakeBotAPI::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<BotCall> out;
  for (const auto& c : log_) {
    if (c.Method == method) out.push_back(c);
  }
  return out;
}

size_t FakeBotAPI::Count(const std::string& method) const { return Calls(method).size(); }

// pred runs with mu_ held, so it must look only at the log it is given: calling Calls or Count
// from inside it would deadlock. It is tested once at the start, then after each wake-up.
bool FakeBotAPI::WaitFor(const std::function<bool(const std::vector<BotCall>&)>& pred,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, Scaled(limit), [&] { return pred(log_); });
}

// Holds at n or more calls, counted over the log since the last ClearLog, so calls made before the
// wait count too.
bool FakeBotAPI::WaitCount(const std::string& method, size_t n, std::chrono::milliseconds limit) const {
  return WaitFor(
      [&](const std::vector<BotCall>& log) {
        size_t k = 0;
        for (const auto& c : log) k += c.Method == method ? 1 : 0;
        return k >= n;
      },
      limit);
}

void FakeBotAPI::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Routes by prefix: "/bot1:a/getMe?x=1" loses its query and gives token "1:a" and method "getMe".
// Paths that fit neither prefix, or lack a slash after the token, are refused before they reach
// the log.
HttpReply FakeBotAPI::Handle(const HttpRequest& req) {
  std::string_view path = req.target;
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  BotCall call;
  call.ContentType = req.Header("content-type");
  bool download = false;
  if (path.starts_with("/file/bot")) {
    download = true;
    path.remove_prefix(9);
  } else if (path.starts_with("/bot")) {
    path.remove_prefix(4);
  } else {
    return Refusal(404, "Not Found");
  }
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return Refusal(404, "Not Found");
  call.Token = std::string(path.substr(0, slash));
  // Only the first slash splits, so a download path may hold further slashes.
  const std::string rest(path.substr(slash + 1));
  if (download) {
    call.Method = "download";
    call.Path = rest;
  } else {
    call.Method = rest;
    // The type is compared in lower case, but the boundary is read from the original header
    // because its case matters.
    if (base::HasPrefix(base::ToLowerASCII(call.ContentType), "multipart/form-data")) {
      DecodeMultipart(req.body, HeaderParam(call.ContentType, "boundary"), call);
    } else if (!req.body.empty()) {
      // A body that is not a JSON object leaves Params empty; the call is still logged and
      // answered.
      if (auto v = json::ParseJSON(req.body); v && v->IsObj()) call.Params = *v->IfObj();
    }
  }
  {
    std::lock_guard lock(mu_);
    // Logging comes before the token check, so tests can see calls with a wrong token. Such calls
    // use up no scripted reply.
    log_.push_back(call);
  }
  // Waiters wake before the answer is made, so a call seen in the log does not mean that the
  // client has its reply.
  cv_.notify_all();
  if (call.Token != token_) return Refusal(401, "Unauthorized");
  return Answer(call, call.Method);
}

// The reply is taken out under mu_ and the lock dropped before Default runs, since Default takes
// it again.
HttpReply FakeBotAPI::Answer(const BotCall& call, const std::string& method) {
  std::optional<BotReply> pick;
  {
    std::lock_guard lock(mu_);
    if (auto it = scripted_.find(method); it != scripted_.end() && !it->second.empty()) {
      pick = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto a = always_.find(method); a != always_.end()) {
      pick = a->second;
    }
  }
  if (!pick) return Default(call, method);
  if (pick->Delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Waiting on cv_ frees mu_ for other calls and lets the destructor cut the delay short.
    cv_.wait_for(lock, pick->Delay, [&] { return closing_; });
  }
  if (pick->Raw) return *pick->Raw;
  if (pick->Ok) {
    json::Obj o{{"ok", true}};
    if (pick->Result) o.Add("result", *pick->Result);
    return JSONReply(pick->Status, o);
  }
  json::Obj o{{"ok", false}};
  if (!pick->ErrorCode.IsNull()) o.Add("error_code", pick->ErrorCode);
  o.Add("description", pick->Description);
  if (pick->RetryAfter > 0) o.Add("parameters", json::Obj{{"retry_after", pick->RetryAfter}});
  return JSONReply(pick->Status, o);
}

// Builds the message a send would return. chat_id may be a number or text; text that is no number
// gives chat 0, and a negative id such as -100 is shown as a supergroup.
json::Obj FakeBotAPI::MessageFor(const BotCall& call) {
  int64_t chat = 0;
  if (const json::Value* c = call.Params.Get("chat_id")) {
    chat = c->Int().value_or(0);
    if (c->IsString()) chat = base::ParseInt(c->Str()).value_or(0);
  }
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_message_++;
  }
  json::Obj m{{"message_id", id},
              {"date", 1700000000},
              {"chat", json::Obj{{"id", chat}, {"type", chat < 0 ? "supergroup" : "private"}}}};
  if (call.Has("message_thread_id")) m.Add("message_thread_id", base::ParseInt(call.Param("message_thread_id")).value_or(0));
  if (call.Has("text")) m.Add("text", call.Param("text"));
  if (call.Has("caption")) m.Add("caption", call.Param("caption"));
  return m;
}

HttpReply FakeBotAPI::Default(const BotCall& call, const std::string& method) {
  // This comes before the method is looked at, so it covers every call with a message_thread_id
  // that gets a default answer.
  if (call.Has("message_thread_id")) {
    const int64_t thread = base::ParseInt(call.Param("message_thread_id")).value_or(0);
    std::lock_guard lock(mu_);
    if (deleted_topics_.count(thread) > 0) return Refusal(400, "Bad Request: message thread not found");
  }
  auto ok = [](json::Value result) { return JSONReply(200, json::Obj{{"ok", true}, {"result", std::move(result)}}); };
  if (method == "getMe") return ok(Me);
  if (method == "getUpdates") return Updates(call);
  if (method == "download") {
    std::lock_guard lock(mu_);
    // files_ is keyed by file id while a download names the path, hence the search through all
    // entries.
    for (const auto& [id, f] : files_) {
      if (f.first == call.Path) {
        HttpReply r;
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.body = f.second;
        return r;
      }
    }
    return Refusal(404, "Not Found");
  }
  if (method == "getFile") {
    std::lock_guard lock(mu_);
    auto it = files_.find(call.Param("file_id"));
    if (it == files_.end()) return Refusal(400, "Bad Request: invalid file_id");
    return ok(json::Obj{{"file_id", it->first},
                        {"file_size", static_cast<int64_t>(it->second.second.size())},
                        {"file_path", it->second.first}});
  }
  if (method == "createForumTopic") {
    int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_topic_++;
    }
    return ok(json::Obj{{"message_thread_id", id}, {"name", call.Param("name")}});
  }
  // Every name that begins with "send" gets a message, known or not; sendChatAction is left out
  // because it answers a plain true below.
  if (method.starts_with("send") && method != "sendChatAction") return ok(MessageFor(call));
  if (method == "editMessageText" || method == "editMessageReplyMarkup") {
    json::Obj m = MessageFor(call);
    // MessageFor has already drawn a new id, which is replaced by the edited one. After a send
    // with id 100 and an edit of it, the next send gets 102.
    m.Set("message_id", base::ParseInt(call.Param("message_id")).value_or(0));
    return ok(m);
  }
  // These change no state here: deleteForumTopic answers true, but only DeleteTopic makes a topic
  // refuse calls.
  static const std::set<std::string> kTrue = {"setMyCommands",      "sendChatAction", "answerCallbackQuery",
                                              "setMessageReaction", "leaveChat",      "deleteMessage",
                                              "deleteForumTopic",   "editForumTopic"};
  if (kTrue.count(method) > 0) return ok(true);
  return Refusal(404, "Not Found: method not found");
}

// A poll with offset 6 and limit 1 over updates 5, 6 and 7 drops 5 and returns 6. Both 6 and 7
// stay held, and offset 7 on the next poll confirms 6.
HttpReply FakeBotAPI::Updates(const BotCall& call) {
  const int64_t offset = base::ParseInt(call.Param("offset")).value_or(0);
  // As the platform: 100 updates at most, and 100 when the call names none.
  const int64_t limit = std::clamp<int64_t>(base::ParseInt(call.Param("limit")).value_or(100), 1, 100);
  const int64_t timeout = base::ParseInt(call.Param("timeout")).value_or(0);
  std::unique_lock lock(mu_);
  auto ready = [&] {
    if (closing_) return true;
    return std::any_of(updates_.begin(), updates_.end(), [&](const Held& u) { return u.id >= offset; });
  };
  // A positive offset confirms everything below it for good. Without an offset nothing is dropped,
  // so the same updates are returned again.
  if (offset > 0) std::erase_if(updates_, [&](const Held& u) { return u.id < offset; });
  // The wait releases mu_ so that Inject can add updates. Its result is not needed: on a time-out
  // the loop below finds nothing and the list is empty. A timeout of 0 answers at once.
  cv_.wait_for(lock, std::chrono::seconds(timeout), ready);
  HttpReply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json");
  // The updates are already JSON text, so the list is joined by hand instead of being parsed and
  // encoded again.
  r.body = R"({"ok":true,"result":[)";
  int64_t n = 0;
  for (const auto& u : updates_) {
    if (u.id < offset) continue;
    if (n >= limit) break;
    if (n++ > 0) r.body += ',';
    r.body += u.text;
  }
  r.body += "]}";
  return r;
}

}  // namespace orim::fakes
