// The route tests' fixture with the daemon's domain services over the
// core fixture, and the owner signed in by password.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/routes_fixture.h"
#include "auth/secret.h"
#include "daemon/domain.h"

namespace orim::api::testing {

inline constexpr char kOwnerPassword[] = "correct horse battery";

class DomainRoutesTest : public RoutesTest {
 public:
  void TearDown() override {
    Stop();
    dom_.reset();
    RoutesTest::TearDown();
  }
  // The domain services, handed to the server as its bundle.
  void MakeDomain(base::LogFunc logf = [](std::string_view) {}) {
    dom_ = daemon::NewDomain({.Cfg = cfg_,
                              .Store = st_.get(),
                              .Reg = reg_.get(),
                              .Runner = runner_.get(),
                              .Core = {core_->Env(), core_->Chats(), core_->Tasks(), core_->Files()},
                              .Owner = face_.get(),
                              .Logf = std::move(logf)});
    api_->UseDomain(dom_->Bundle());
  }
  // Makes the owner and signs in: no same-user trust from here on.
  void SignInOwner() {
    same_user_ = false;
    auto h = auth::HashPassword(kOwnerPassword);
    ASSERT_TRUE(h);
    ASSERT_TRUE(*st_->CreateOwner(ctx_, *h, api_clocks_.UnixSeconds()));
    cookie_ = Login();
    ASSERT_FALSE(cookie_.empty());
  }
  // One more sign-in (another session): its cookie header.
  std::string Login() {
    auto a = Do("POST", "/api/login", std::string(R"({"password": ")") + kOwnerPassword + R"("})");
    EXPECT_EQ(a.status, 200) << a.body;
    for (const std::string& c : a.All("Set-Cookie")) {
      if (c.starts_with("orim_agent_session=")) return "Cookie: " + c.substr(0, c.find(';'));
    }
    return "";
  }
  CurlAnswer As(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::string> extra = {}) {
    extra.push_back(cookie_);
    if (!body.empty()) extra.push_back("Content-Type: application/json");
    return Do(method, target, body, extra);
  }
  // Lets the sign-in's re-authentication window pass.
  void Stale() { api_clocks_.AdvanceSeconds(700); }
  void Reauth() {
    auto a = As("POST", "/api/reauth", std::string(R"({"password": ")") + kOwnerPassword + R"("})");
    ASSERT_EQ(a.status, 200) << a.body;
  }

  std::unique_ptr<daemon::Domain> dom_;
  std::string cookie_;
};

}  // namespace orim::api::testing
