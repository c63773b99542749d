// A stand-in of the agent's MCP server for the stdio bridge's tests, on
// the program's own HTTP server (a unix socket or 127.0.0.1). It answers
// POSTs by the JSON-RPC method:
//   "initialize"  JSON, result {"protocolVersion": "2025-11-25"}
//   "sse"         an event stream: two progress notifications, a comment,
//                 an event named "other", then the answer (no final blank line)
//   "slow"        waits until the client goes away (records "gone:<id>")
//   "accepted"    202 with an empty body
//   "wrongid"     JSON answer carrying id 999
//   "teapot"      418 with the body "  no tea  "
//   "html"        200 text/html
//   anything else JSON, result {"method": M, "version": Mcp-Protocol-Version}
// Notifications (no id) answer 202. Every request is logged.
//
// Test helper tests/fakes/mcp: besides the stand-in of the agent's MCP server (mcp.*), two real MCP servers
// on the MCP SDK from npm (pinned in package.json and its lock file, installed by scripts/setup):
// stdio_server.mjs (modes for paged listings and an early exit) and http_server.mjs (streamable HTTP on a
// free loopback port that it prints, optionally behind a bearer check); the connector tests run them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpd/server.h"

namespace orim::fakes {

struct MCPRequest {
  std::string path, method, id, version, secret, legacy_secret;
};

class FakeMCP {
 public:
  FakeMCP();
  ~FakeMCP();
  httpd::Router Router();
  // Serves the router on a server of its own.
  void ListenUnix(const std::string& path);
  uint16_t ListenTCP();

  std::vector<MCPRequest> Requests();
  std::vector<std::string> Events();
  // Waits (at most 10 s) until an event is recorded.
  bool WaitEvent(const std::string& ev);

 private:
  void Record(MCPRequest r);
  void Event(const std::string& e);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MCPRequest> reqs_;
  std::vector<std::string> events_;
  std::unique_ptr<httpd::Server> srv_;
};

}  // namespace orim::fakes
