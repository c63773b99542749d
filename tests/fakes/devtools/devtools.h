// A scripted DevTools server on 127.0.0.1 for the browser client's tests
// and benchmarks: /json (also as /json/list), /json/version and
// /json/close/<id> (logged; SetStatus("/json/close", …) fails them) over
// HTTP, page and browser
// WebSockets, scripted answers (delayed, missing, errors) and events, a
// screencast that answers each acknowledgement with the next frame, and a
// log of every message it receives (connection, id, method, params) in
// order.
//
// Test helper tests/fakes/devtools: a scripted DevTools server on httpd (/json, /json/version, page and
// browser WebSockets, per-method answers that may be delayed, missing or errors, hooks, events, dropped
// connections, a screencast that answers each acknowledgement with the next frame, and a log of every message
// with connection, id, method and params in order).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpd/server.h"
#include "json/json.h"

namespace orim::fakes {

struct CDPRecord {
  std::string conn;  // "page/<id>" or "browser/<id>"
  int64_t id = 0;
  std::string method;
  json::Value params;
};

// How the fake answers one method.
struct CDPAnswer {
  std::optional<json::Value> result;  // the "result" (none: the key is left out)
  std::string error;                  // when set: an error answer with this message
  bool none = false;                  // never answer
  std::chrono::milliseconds delay{0};
};

class FakeDevTools {
 public:
  FakeDevTools();
  ~FakeDevTools();
  FakeDevTools(const FakeDevTools&) = delete;
  FakeDevTools& operator=(const FakeDevTools&) = delete;

  int Port() const { return port_; }
  std::string Base() const;  // "http://127.0.0.1:PORT"

  // The /json target list and the /json/version document.
  void SetTargets(json::Value list);
  void SetVersion(json::Value doc);
  // Answers an HTTP path with this status (and an empty body).
  void SetStatus(const std::string& path, int status);

  // How a method is answered (the default: {"result":{}}).
  void On(const std::string& method, CDPAnswer a);
  // A hook that sees every logged message first; returning true means it
  // answered (or ignored) the message itself.
  using Hook = std::function<bool(FakeDevTools& f, const CDPRecord& rec)>;
  void SetHook(Hook h);

  // Frames: once a page asks for the screencast, send frame 1 and, on each
  // acknowledgement of frame k, frame k+1 (up to count; 0: no end), each
  // with `bytes` bytes of base64 text.
  void StreamFrames(int64_t count, size_t bytes);
  // The most frames that were ever sent and not yet acknowledged.
  int MaxUnacked() const;
  int64_t FramesSent() const;
  // When each frame was sent (frame k at index k - 1).
  std::vector<std::chrono::steady_clock::time_point> FrameTimes() const;

  // Sends a message to every open connection of the page (an event, or an
  // answer written by a hook). False when none is open.
  bool Emit(const std::string& page, const json::Obj& msg);
  // Answers a logged call of a hook with this result.
  void Reply(const CDPRecord& rec, const json::Value& result);
  // Drops every connection of the page without a close handshake.
  void DropPage(const std::string& page);

  std::vector<CDPRecord> Log() const;
  // The logged messages of one method, in order.
  std::vector<CDPRecord> Calls(const std::string& method) const;
  // Waits (at most `limit`) until pred holds over the log.
  bool WaitLog(const std::function<bool(const std::vector<CDPRecord>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the method was received n times.
  bool WaitCalls(const std::string& method, size_t n = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The HTTP paths and WebSocket paths requested, in order.
  std::vector<std::string> Requests() const;
  // The number of open WebSocket connections.
  int OpenSockets() const;

  struct Socket;

 private:
  void ServeSocket(const std::string& conn, const std::string& page, httpd::ResponseWriter& w, const base::Context& ctx);
  void Handle(const std::shared_ptr<Socket>& s, const CDPRecord& rec);
  void Answer(const std::shared_ptr<Socket>& s, const CDPRecord& rec, const CDPAnswer& a);
  void SendFrame(const std::shared_ptr<Socket>& s, int64_t n);

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  json::Value targets_;
  json::Value version_;
  std::map<std::string, int> status_;
  std::map<std::string, CDPAnswer> answers_;
  Hook hook_;
  std::vector<CDPRecord> log_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> delayed_;
  int64_t frame_count_ = -1;  // -1: no frames
  size_t frame_bytes_ = 0;
  int unacked_ = 0, max_unacked_ = 0;
  int64_t frames_sent_ = 0;
  std::vector<std::chrono::steady_clock::time_point> frame_times_;
  std::unique_ptr<httpd::Server> server_;
  int port_ = 0;
};

}  // namespace orim::fakes
