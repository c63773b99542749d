// The Google connector tests' fixture: a registry over a fresh store, an
// OAuth client that lets loopback through, a Google record pointed at the
// local fake of Google's endpoints, and helpers for settings and sign-ins.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "connectors/google.h"
#include "connectors/hooks_recorder.h"
#include "fakes/clocks.h"
#include "fakes/google/google.h"
#include "registry/registry_fixture.h"

namespace orim::connectors::testing {

inline constexpr const char* kClientID = "123456-abc.apps.googleusercontent.com";

// base64url without padding.
inline std::string B64(std::string_view s) {
  std::string out = base::Base64URLEncode(s);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// An ID token whose payload is the given JSON text.
inline std::string IDToken(std::string_view payload) { return B64(R"({"alg":"none"})") + "." + B64(payload) + ".sig"; }

// The full scopes of service ids (no base scopes).
inline std::string Scopes(const std::vector<std::string>& ids) {
  auto all = ScopesFor(ids);
  all.erase(all.begin(), all.begin() + 3);
  return base::Join(all, " ");
}

class GoogleTest : public registry::testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    oauth_.Store = st_.get();
    oauth_.Reg = reg_.get();
    oauth_.Hooks = &hooks_;
    oauth_.AllowInsecureLoopback = true;
    oauth_.Logf = [this](std::string_view line) {
      std::lock_guard<std::mutex> g(log_mu_);
      logs_.emplace_back(line);
    };
    g_.OAuth = &oauth_;
    g_.TokenURL = fake_.TokenURL();
    g_.RevokeURL = fake_.RevokeURL();
    g_.UserinfoURL = fake_.UserinfoURL();
    g_.Path = [this] { return path_; };
  }

  // Client ID, secret and services set, the connector on.
  void Configure(const std::string& services = R"(["gmail","calendar"])", bool enabled = true) {
    std::string r = Apply(R"({"google.client_id":")" + std::string(kClientID) +
                          R"(","google.client_secret":"s3cret","google.services":)" + services +
                          R"(,"google.enabled":)" + (enabled ? "true" : "false") + "}");
    ASSERT_EQ(r.rfind("error", 0), std::string::npos) << r;
  }

  // Stores the "@google" row with the tokens object.
  void SignIn(const json::Obj& tokens, double expires_at, const std::string& client = kClientID) {
    store::NewOAuthToken t;
    t.Name = std::string(kGoogleName);
    t.Tokens = *reg_->Secrets->Encrypt(ctx_, json::Value(tokens));
    t.URL = g_.TokenURL;
    t.TokenEndpoint = g_.TokenURL;
    t.Issuer = std::string(kGoogleIssuer);
    t.ClientID = client;
    t.ExpiresAt = expires_at;
    ASSERT_TRUE(st_->SetOAuthToken(ctx_, t));
  }

  json::Obj Tokens() {
    auto row = g_.tokenRow(ctx_);
    EXPECT_TRUE(row && *row && (*row)->Tokens);
    return row && *row && (*row)->Tokens ? *(*row)->Tokens : json::Obj{};
  }

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> g(log_mu_);
    return logs_;
  }

  fakes::FakeGoogle fake_;
  Recorder hooks_;
  fakes::ManualClocks clock_{1'700'000'000};
  OAuth oauth_{&clock_};
  Google g_;
  std::string path_ = "/nonexistent";
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

}  // namespace orim::connectors::testing
