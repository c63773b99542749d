// The media client over a fresh registry and the media stand-in.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/clocks.h"
#include "fakes/media/media.h"
#include "media/media.h"
#include "registry/registry_fixture.h"

namespace orim::media::testing {

inline constexpr const char* kToken = "tok-SECRET-7f3a9c";

class ClientTest : public registry::testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    client_.Reg = reg_.get();
    client_.Token = [](const base::Context&) -> orim::Result<std::string> { return std::string(kToken); };
    client_.SignedIn = [](const base::Context&) { return true; };
    client_.BaseURL = [this] { return fake_.URL(); };
    client_.Clocks = &clocks_;
    client_.Logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
  }

  void Set(std::string_view changes) {
    auto ev = reg_->Update(ctx_, registry::testing::ParseObj(changes));
    ASSERT_TRUE(ev) << ev.error().What();
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Every log line is free of the token, the service's address and any
  // answer body marker.
  void ExpectCleanLogs() {
    for (const auto& line : Logs()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
      EXPECT_EQ(line.find(std::to_string(fake_.Port())), std::string::npos) << line;
      EXPECT_EQ(line.find("BODY-MARK"), std::string::npos) << line;
    }
  }

  fakes::MediaFake fake_;
  // 2024-05-01 21:00 UTC: 2024-05-02 00:30 in the owner's default zone.
  fakes::ManualClocks clocks_{1714597200.0};
  Client client_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace orim::media::testing
