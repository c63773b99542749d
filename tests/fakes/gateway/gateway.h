// The fake model gateway (gateway.py) run from a test, and the pinned real
// engine installed from npm.
//
// Test helper tests/fakes/gateway: the model gateway's stand-in (gateway.py, python3 standard library on
// 127.0.0.1: POST …/v1/messages streams scripted server-sent events — text, a tool_use, an error status with
// headers, a stream held open (hold) or held until a file exists (hold_until), a slow text block of chunks
// sent apart (chunks, delay), a connection dropped unanswered — picks replies by a marker in the last user
// text, logs every request, and as an HTTPS_PROXY logs and refuses every CONNECT), mcp_stdio.py (a stdio MCP
// server with a slow tool sending progress and a tool answering text blocks) and real-engine.sh, which
// installs the pinned @anthropic-ai/claude-code (version in tests/data/realengine/claude-code-version) from
// npm into a cache keyed by it and prints the platform binary; gateway.h runs both from a test
// (SharedRealEngine, FakeGateway, OfflineEngineEnv); netns.cc, linked into a real-engine test program,
// installs the engine first and then moves the program into a loopback-only network namespace where unshare
// is permitted (InLoopbackNamespace). Without npm the real-engine tests skip; ORIM_REQUIRE_REAL_ENGINE=1 (set
// by .ci/run) makes that a failure.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "json/json.h"

namespace orim::testing {

// Where the pinned real engine is, or why it is not available.
struct RealEngine {
  std::string path;
  std::string skip;  // non-empty: the reason it could not be found or installed
};

// Installs the version named in tests/data/realengine/claude-code-version into
// the test cache when needed and returns its binary.
RealEngine FindRealEngine();

// FindRealEngine's answer, found once per test program.
const RealEngine& SharedRealEngine();

// True once the test program runs in its own loopback-only network
// namespace (tests/fakes/gateway/netns.cc).
bool& InLoopbackNamespace();

// True when the environment says the engine must be there
// (ORIM_REQUIRE_REAL_ENGINE=1, set by CI): a missing engine is then a failure.
bool RealEngineRequired();

// The fake gateway as a child process on 127.0.0.1. `script_json` is its
// reply script (a JSON list; see gateway.py), written to `dir`; with an
// `upstream` every request but the model calls is passed on to it.
class FakeGateway {
 public:
  FakeGateway(const std::string& dir, const std::string& script_json, const std::string& upstream = "");
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string URL() const;
  // Every request the gateway saw, in order: {"path","method","headers","body"}.
  std::vector<json::Value> Requests() const;
  // Only the model calls (POST …/v1/messages).
  std::vector<json::Value> MessageCalls() const;
  // Waits until the log holds at least n model calls (false after `limit`).
  bool WaitForCalls(size_t n, std::chrono::seconds limit = std::chrono::seconds(120)) const;

 private:
  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
};

// The environment every real-engine run in the tests gets: no outside
// traffic, no retries, its own HOME and TMPDIR under `dir`.
std::vector<std::string> OfflineEngineEnv(const std::string& dir, const std::string& gateway_url);

}  // namespace orim::testing

// Skips the test when the real engine is not available, or fails it when the
// environment requires the engine.
#define ORIM_REAL_ENGINE_OR_SKIP(engine)                                          \
  do {                                                                            \
    if (!(engine).skip.empty()) {                                                 \
      if (::orim::testing::RealEngineRequired()) FAIL() << (engine).skip;         \
      GTEST_SKIP() << (engine).skip;                                              \
    }                                                                             \
  } while (0)
