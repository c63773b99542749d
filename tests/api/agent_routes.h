// The fixture of the sub-agent, move, inbox and work route tests: the
// route fixture with the daemon's domain services over its store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/routes_fixture.h"
#include "daemon/domain.h"

namespace orim::api::testing {

// A PNG of the given size: the signature and the header chunk, padded.
inline std::string PNG(uint32_t w, uint32_t h, size_t size = 64) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += std::string("\x00\x00\x00\x0dIHDR", 8);
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  }
  out += std::string("\x08\x06\x00\x00\x00", 5);
  out += std::string(4, '\0');  // the chunk's checksum
  if (out.size() < size) out += std::string(size - out.size(), '\0');
  return out;
}

class DomainRoutesTest : public RoutesTest {
 public:
  void SetUp() override {
    RoutesTest::SetUp();
    Scenario(R"({"turn": [[{"init": "s1"}, {"text": "ok"}, {"result": {"result": "ok"}}]]})");
    dom_ = daemon::NewDomain({.Cfg = cfg_,
                              .Store = st_.get(),
                              .Reg = reg_.get(),
                              .Runner = runner_.get(),
                              .Core = {core_->Env(), core_->Chats(), core_->Tasks(), core_->Files()},
                              .Owner = face_.get(),
                              .Logf = [](std::string_view) {},
                              .Clocks = domain_clocks_});
    api_->UseDomain(dom_->Bundle());
  }
  void TearDown() override {
    Stop();
    if (runner_) WaitIdle(*runner_);
    dom_.reset();
    RoutesTest::TearDown();
  }
  // A new agent made through the API (a draft when asked); its view.
  json::Value Make(const std::string& name, bool draft = false) {
    const std::string body =
        R"({"name":")" + name + R"(","goal":"g")" + (draft ? R"(,"draft":true)" : "") + "}";
    auto a = Do("POST", "/api/agents", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return JSON(a);
  }
  static std::string Path(const json::Value& agent, const std::string& rest = "") {
    return "/api/agents/" + std::string(agent["slug"].Str()) + rest;
  }

  // The clocks of the domain services; a test sets them before SetUp.
  base::Clocks* domain_clocks_ = &base::RealClocks();
  std::unique_ptr<daemon::Domain> dom_;
};

}  // namespace orim::api::testing
