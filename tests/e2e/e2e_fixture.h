// The end-to-end set-up: the fake account service (in this process) and the
// fake model gateway (a python child, passing every other request on to the
// account service so both share one origin), the pinned real engine, and
// `orim-agent-e2e serve` on a fresh data folder with ports 0.
//
// Test helper tests/e2e: the main road as a black box, in the same loopback-only namespace: orim-agent-e2e
// serve (the entry with the end-to-end override policy) on a fresh folder against the account-service fake in
// the test process and the gateway fake passing every other request on to it, the pinned real engine (extra_env_
// adds to the server's environment: telegram_test.cc points the Telegram bridge at tests/fakes/botapi); sign-in
// over ops.sock, the chat over HTTP followed on /ws by the test's own websocket client (EventFeed in
// e2e_fixture.h: frames read on a thread of its own, waited on by predicate), each frame checked against the
// bus's encoding of what GET /api/chat then holds; SIGTERM while an answer streams slowly and the restart on
// the same folder (lifecycle_test.cc: exit 0 within the shutdown budget, none of the run's group left by its
// record under run/groups, a new instance, the chat resumed once with --resume and the message the engine had
// not taken up); orim-e2e-other-user, the API's client as another operating-system user (the test runs it as
// root and it gives root up first: refused, signs in with the password, then carries the cookie, /ws
// included).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/instance.h"
#include "fakes/gateway/gateway.h"
#include "fakes/kelmo/kelmo.h"
#include "fakes/proc/proc.h"
#include "json/json.h"

namespace orim::e2e {

// One HTTP answer.
struct Answer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  json::Value JSON() const;
};

// The event websocket as the test's own client on the loopback address (the
// same user as the server, so no cookie is needed): opened when made, its
// text frames read on a thread of its own and kept in the order they came.
class EventFeed {
 public:
  explicit EventFeed(int port);
  ~EventFeed();  // closes the socket and joins the reader
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // The handshake's HTTP status (101 once open).
  int Status() const { return status_; }
  // Waits until a frame at or after `from` satisfies pred and returns its
  // index; nullopt when the socket ended or `limit` passed first.
  std::optional<size_t> WaitFor(const std::function<bool(const json::Value&)>& pred, size_t from = 0,
                                std::chrono::seconds limit = std::chrono::seconds(120));
  std::vector<std::string> Frames();
  void Close();

 private:
  void Read();

  struct Conn;
  std::unique_ptr<Conn> conn_;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  bool ended_ = false;
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts serve on the data folder (again, after a stop) and waits until
  // it serves.
  void StartServer();
  void StopServer();

  // An API call on the loopback address, as the same-user local principal.
  Answer API(const std::string& method, const std::string& path, const std::string& body = "",
             const std::vector<std::string>& headers = {});
  // A call on the operator socket.
  Answer Ops(const std::string& method, const std::string& path, const std::string& body = "");
  // Signs the agent in over the operator socket as `orim-agent login` does.
  void SignIn();

  testing::RealEngine engine_;
  std::string dir_, data_;
  std::unique_ptr<fakes::FakeKelmo> kelmo_;
  std::unique_ptr<testing::FakeGateway> gateway_;
  std::string script_ = "[]";
  // More NAME=value entries of the server's environment.
  std::vector<std::string> extra_env_;
  std::unique_ptr<fakes::LineProc> server_;
  daemon::Instance instance_;
};

}  // namespace orim::e2e
