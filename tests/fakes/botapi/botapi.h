// A stand-in for the Telegram and Bale Bot API on 127.0.0.1, over the test
// HTTP server: /bot<token>/<method> with JSON or multipart bodies (decoded
// into the request log), /file/bot<token>/<path> for downloads.
//
// Test helper tests/fakes/botapi: FakeBotAPI with default answers for every method the bridges call
// (getMe, setMyCommands, the send and edit methods with growing message ids, createForumTopic, getFile,
// answerCallbackQuery, ...), answers scripted per method (a result, an ok:false refusal with code,
// description and retry_after, or raw HTTP bytes), getUpdates held until an update is injected or its
// timeout passes (updates are kept until an offset passes them), forum topics that can be deleted (a send
// into one is refused "message thread not found"), and a request log waitable by predicate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/httpserver/server.h"
#include "json/json.h"

namespace orim::fakes {

// One file part of a multipart request.
struct BotFilePart {
  std::string Field;
  std::string Name;
  std::string ContentType;
  std::string Data;
};

// One request as the fake saw it.
struct BotCall {
  std::string Method;  // "getMe", or "download" for /file/...
  std::string Token;
  std::string ContentType;
  // The JSON body's object, or the multipart text fields as strings (in
  // the order sent); empty without a body.
  json::Obj Params;
  std::vector<std::string> FieldOrder;  // multipart: the text fields, in order
  std::vector<BotFilePart> Files;       // multipart: the file parts, in order
  std::string Path;                     // download: the file path
  // The param's text ("" when missing): a string as it is, else its JSON.
  std::string Param(std::string_view key) const;
  bool Has(std::string_view key) const { return Params.Has(key); }
};

// A scripted answer of one call.
struct BotReply {
  // ok:true with this result (absent: no "result" member at all).
  std::optional<json::Value> Result;
  bool Ok = true;
  // ok:false members: error_code (null leaves the member out), description,
  // parameters.retry_after (0: no parameters).
  json::Value ErrorCode;
  std::string Description;
  double RetryAfter = 0;
  int Status = 200;
  // Raw HTTP: used as it stands when set (status, headers, body).
  std::optional<HttpReply> Raw;
  // Hold the answer this long before sending it (a slow platform).
  std::chrono::milliseconds Delay{0};

  static BotReply OkWith(json::Value result);
  static BotReply Refuse(int code, std::string description, double retry_after = 0);
  static BotReply Http(int status, std::string body, std::string content_type = "text/html");
};

class FakeBotAPI {
 public:
  explicit FakeBotAPI(std::string token = "123456:SECRETpart_abcdef");
  ~FakeBotAPI();
  FakeBotAPI(const FakeBotAPI&) = delete;
  FakeBotAPI& operator=(const FakeBotAPI&) = delete;

  // "http://127.0.0.1:PORT": the base address for the client.
  std::string Base() const;
  const std::string& Token() const { return token_; }

  // The bot's own user record (getMe's default answer).
  json::Obj Me{{"id", 42},
               {"is_bot", true},
               {"first_name", "Orim"},
               {"username", "orim_test_bot"},
               {"can_read_all_group_messages", false}};

  // Answers given to the next calls of a method, in order, before the
  // default answer; Always answers every call of the method from now on.
  void Script(const std::string& method, BotReply reply);
  void Always(const std::string& method, BotReply reply);
  void Clear(const std::string& method);

  // An update for getUpdates; an "update_id" is given when absent. Gives
  // the id.
  int64_t Inject(json::Obj update);
  // The next update id Inject gives.
  void SetNextUpdateID(int64_t id);

  // A file served at /file/bot<token>/<path> and named by getFile.
  void AddFile(const std::string& file_id, const std::string& path, std::string data);

  // Forum topics: createForumTopic makes one; a deleted one refuses sends.
  void DeleteTopic(int64_t thread_id);

  // The request log.
  std::vector<BotCall> Calls() const;
  std::vector<BotCall> Calls(const std::string& method) const;
  size_t Count(const std::string& method) const;
  // Waits until pred holds for the log (30 s at most); false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<BotCall>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool WaitCount(const std::string& method, size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void ClearLog();

  HttpServer& Server() { return *server_; }

 private:
  HttpReply Handle(const HttpRequest& req);
  HttpReply Answer(const BotCall& call, const std::string& method);
  HttpReply Default(const BotCall& call, const std::string& method);
  HttpReply Updates(const BotCall& call);
  json::Obj MessageFor(const BotCall& call);

  std::string token_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::string, std::deque<BotReply>> scripted_;
  std::map<std::string, BotReply> always_;
  // The updates held, each with its id and its JSON text (encoded once, as
  // it comes in, so that polls of a large backlog cost little).
  struct Held {
    int64_t id = 0;
    std::string text;
  };
  std::vector<Held> updates_;
  int64_t next_update_ = 1;
  int64_t next_message_ = 100;
  int64_t next_topic_ = 500;
  std::set<int64_t> deleted_topics_;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // id -> (path, data)
  std::vector<BotCall> log_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace orim::fakes
