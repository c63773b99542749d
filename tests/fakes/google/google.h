// A stand-in of Google's OAuth token, revoke and userinfo endpoints on the
// program's own HTTP server (loopback only): each route answers from its
// script of answers (then its standing answer) and every request is logged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpd/server.h"

namespace orim::fakes {

struct GoogleRequest {
  std::string method, path, body, authorization, content_type;
};

struct GoogleAnswer {
  int status = 200;
  std::string body = "{}";
};

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // The base URL, "http://127.0.0.1:<port>".
  std::string URL() const { return url_; }
  std::string TokenURL() const { return url_ + "/token"; }
  std::string RevokeURL() const { return url_ + "/revoke"; }
  std::string UserinfoURL() const { return url_ + "/v1/userinfo"; }

  // The standing answer of a route ("/token", "/revoke", "/v1/userinfo").
  void Answer(const std::string& path, int status, std::string body);
  // One answer given before the standing one (in the order queued).
  void Queue(const std::string& path, int status, std::string body);
  // Called with each request before it is answered, off the lock.
  void OnRequest(std::function<void(const GoogleRequest&)> fn);
  std::vector<GoogleRequest> Log();
  size_t Count(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, GoogleAnswer> standing_;
  std::map<std::string, std::deque<GoogleAnswer>> queued_;
  std::function<void(const GoogleRequest&)> on_request_;
  std::vector<GoogleRequest> log_;
  std::unique_ptr<httpd::Server> srv_;
  std::string url_;
  void serve(httpd::Request& req, httpd::ResponseWriter& w);
};

}  // namespace orim::fakes
