// A stand-in for the maker's media API on 127.0.0.1: transcription,
// speech generations and their status, and result downloads. Each route
// answers from a script (status, headers, body, a delay, or raw bytes);
// the last scripted answer repeats. Every request is logged.
//
// Test helper tests/fakes/media: the media API's routes on tests/fakes/httpserver, scripted answers and a
// request log.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/httpserver/server.h"

namespace orim::fakes {

struct MediaReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::string raw;             // written as it stands, then the connection closes
  long long stream_bytes = 0;  // a chunked body of that many bytes
};

class MediaFake {
 public:
  // Routes: "POST /v1/media/transcriptions", "POST /v1/media/generations",
  // "GET /v1/media/generations/" (any id) and "GET /files/" (any file).
  static constexpr const char* kTranscribe = "POST /v1/media/transcriptions";
  static constexpr const char* kGenerate = "POST /v1/media/generations";
  static constexpr const char* kStatus = "GET /v1/media/generations/";
  static constexpr const char* kFiles = "GET /files/";

  MediaFake();
  // "http://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path = "") const;
  int Port() const { return server_->Port(); }

  void Script(const std::string& route, std::vector<MediaReply> replies);
  // Called on the server's thread before a route answers (to look at the
  // client while a request is in flight).
  void OnRequest(std::function<void(const std::string& route)> fn);
  // The requests of one route, or of all routes, in order.
  std::vector<HttpRequest> Log(const std::string& route = "") const;

 private:
  HttpReply Answer(const HttpRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<MediaReply>> scripts_;
  std::vector<std::pair<std::string, HttpRequest>> log_;
  std::function<void(const std::string&)> on_request_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace orim::fakes
