// A stand-in of the MCP server's "/token" endpoint for the token helpers'
// tests, on the program's own HTTP server: it answers every GET with the
// status and body it was given and logs each request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpd/server.h"

namespace orim::fakes {

struct TokenRequest {
  std::string method, target, secret, legacy_secret;
};

class FakeToken {
 public:
  FakeToken();
  ~FakeToken();
  // The next answers.
  void Answer(int status, std::string body);
  void ListenUnix(const std::string& path);
  uint16_t ListenTCP();
  std::vector<TokenRequest> Log();

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<TokenRequest> log_;
  std::unique_ptr<httpd::Server> srv_;
  httpd::Router Router();
};

}  // namespace orim::fakes
