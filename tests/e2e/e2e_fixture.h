// The end-to-end set-up: the fake account service (in this process) and the
// fake model gateway (a python child, passing every other request on to the
// account service so both share one origin), the pinned real engine, and
// `orim-agent-e2e serve` on a fresh data folder with ports 0.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
