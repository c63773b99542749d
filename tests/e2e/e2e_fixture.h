// The end-to-end set-up: the fake account service (in this process) and the
// fake model gateway (a python child, passing every other request on to the
// account service so both share one origin), the pinned real engine, and
// `orim-agent-e2e serve` on a fresh data folder with ports 0.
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
  std::unique_ptr<fakes::LineProc> server_;
  daemon::Instance instance_;
};

}  // namespace orim::e2e
