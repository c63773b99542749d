#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "decide/decide.h"
#include "fakes/httpserver/server.h"
#include "kelmoauth/origins.h"

namespace orim::decide {
namespace {

using fakes::HttpReply;
using fakes::HttpRequest;

// A gateway stand-in: the next reply for every request, and the log.
class Gateway {
 public:
  Gateway() : srv_([this](const HttpRequest& r) { return Handle(r); }) {}
  HttpReply Reply;
  std::vector<HttpRequest> Log() {
    std::lock_guard l(mu_);
    return log_;
  }
  std::string URL() const { return srv_.URL(""); }

 private:
  HttpReply Handle(const HttpRequest& r) {
    std::lock_guard l(mu_);
    log_.push_back(r);
    return Reply;
  }
  std::mutex mu_;
  std::vector<HttpRequest> log_;
  fakes::HttpServer srv_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.BaseURL = [this] { return gw_.URL() + "/"; };
    c_.Token = [](const base::Context&) -> Result<std::string> { return std::string(" tok-1 "); };
    c_.SignedIn = [this](const base::Context&) { return signed_in_; };
    c_.Logf = [this](std::string_view l) {
      std::lock_guard g(mu_);
      logs_.emplace_back(l);
    };
  }
  std::string Logs() {
    std::lock_guard g(mu_);
    std::string s;
    for (auto& l : logs_) s += l + "\n";
    return s;
  }
  Gateway gw_;
  Client c_;
  bool signed_in_ = true;
  std::mutex mu_;
  std::vector<std::string> logs_;
  base::Context ctx_;
};

const std::string kReq = R"({"state":{"url":"https://u:p@x.org/a?b","password":"hunter2"},"questions":{"q":{"type":"yes_no","ask":"ok?"}}})";

TEST(DecideBase, TrailingSlashesCutAndTheBuiltinAPIOrigin) {
  Client c;
  EXPECT_EQ(c.base(), kelmoauth::BuiltinOrigins().API);
  c.BaseURL = [] { return std::string("http://127.0.0.1:9//"); };
  EXPECT_EQ(c.base(), "http://127.0.0.1:9");
}

TEST_F(ClientTest, DecideSendsAndConverts) {
  gw_.Reply.body = R"({"status":"ok","answers":{"q":{"yes":0.9}}})";
  auto a = c_.Decide(ctx_, kReq);
  EXPECT_EQ(Encode(a), R"({"status":"ok","answers":{"q":{"type":"yes_no","act":"confident_yes","yes":0.9}}})");
  auto log = gw_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/decide");
  EXPECT_EQ(log[0].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(log[0].Header("accept"), "application/json");
  EXPECT_EQ(log[0].body, R"({"state":{"url":"https://x.org/a"},"questions":{"q":{"type":"yes_no","ask":"ok?"}}})");
  EXPECT_NE(Logs().find("decision: ok, 1 question(s), "), std::string::npos) << Logs();
}

TEST_F(ClientTest, SignedOutAndRedirects) {
  signed_in_ = false;
  EXPECT_EQ(c_.Decide(ctx_, R"({"state":"s","mode":1})").Val("status").Str(), "invalid");
  EXPECT_EQ(Encode(c_.Decide(ctx_, kReq)), Encode(Fail("unavailable", "This agent is not signed in to an Orim account")));
  EXPECT_FALSE(c_.Features(ctx_).Definite);
  EXPECT_EQ(c_.Tier(ctx_, "t", "p").Status, "unavailable");
  EXPECT_TRUE(gw_.Log().empty());

  signed_in_ = true;
  gw_.Reply.status = 302;
  gw_.Reply.headers = {{"Location", gw_.URL() + "/elsewhere"}};
  EXPECT_EQ(Encode(c_.Decide(ctx_, kReq)), Encode(Fail("unavailable")));
  EXPECT_EQ(c_.Tier(ctx_, "t", "p").Status, "unavailable");
  EXPECT_EQ(gw_.Log().size(), 2u);  // not followed
  // Log lines carry status words and counts, never the request.
  EXPECT_EQ(Logs().find("hunter2"), std::string::npos);
  EXPECT_EQ(Logs().find("tok-1"), std::string::npos);
  EXPECT_NE(Logs().find("decision refused: HTTP 302 unavailable"), std::string::npos) << Logs();
}

TEST_F(ClientTest, Features) {
  struct Case {
    int status;
    std::string body;
    bool definite;
    std::string rules;
  } cases[] = {
      {200, R"({"rules":[1,3],"task_tier":true,"x":"y"})", true, "1,3"},
      {404, "nope", true, ""},
      {200, "not json", false, ""},
      {200, R"({"rules":["1"]})", false, ""},
      {500, "{}", false, ""},
  };
  for (const auto& c : cases) {
    gw_.Reply.status = c.status;
    gw_.Reply.body = c.body;
    auto f = c_.Features(ctx_);
    EXPECT_EQ(f.Definite, c.definite) << c.body;
    std::string rules;
    for (auto r : f.Rules) rules += (rules.empty() ? "" : ",") + std::to_string(r);
    EXPECT_EQ(rules, c.rules) << c.body;
  }
}

// The one reader of the features object, shared with the features file.
TEST(DecodeFeatures, FormsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    const char* rules;  // "-" for an absent list
    bool tier;
  } cases[] = {
      {R"({"rules":[1,3],"task_tier":true})", true, "1,3", true},
      {R"({"rules":[],"task_tier":false})", true, "", false},
      {R"({"rules":null})", true, "-", false},
      {"{}", true, "-", false},
      {"null", true, "-", false},
      {R"({"rules":[1.5]})", false, "-", false},
      {R"({"rules":1})", false, "-", false},
      {R"({"task_tier":"yes"})", false, "-", false},
      {"[]", false, "-", false},
      {"{", false, "-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = DecodeFeatures(c.text);
    ASSERT_EQ(f.has_value(), c.ok);
    if (!f) continue;
    std::string rules = "-";
    if (f->Rules) {
      rules.clear();
      for (auto r : *f->Rules) rules += (rules.empty() ? "" : ",") + std::to_string(r);
    }
    EXPECT_EQ(rules, c.rules);
    EXPECT_EQ(f->TaskTier, c.tier);
  }
}

TEST_F(ClientTest, Tier) {
  gw_.Reply.body = R"({"status":"ok","tier":"deep"})";
  auto t = c_.Tier(ctx_, "A <b> & c", "https://x.org/p?q=1");
  EXPECT_EQ(t.Tier, "deep");
  EXPECT_EQ(t.Status, "ok");
  auto log = gw_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, R"({"prompt":"https://x.org/p","title":"A \u003cb\u003e \u0026 c"})");
  EXPECT_EQ(log[0].Header("content-type"), "application/json");
  c_.Tier(ctx_, "  ", "p");
  EXPECT_EQ(gw_.Log().back().body, R"({"prompt":"p"})");
  struct Case {
    int status;
    std::string body, tier, word;
  } cases[] = {
      {200, R"({"status":"ok","tier":""})", "", "ok"},
      {200, R"({"status":"too_large"})", "", "too_large"},
      {200, R"({"status":"what"})", "", "unavailable"},
      {404, "", "", "not_found"},
      {429, "", "", "rate_limited"},
  };
  for (const auto& c : cases) {
    gw_.Reply.status = c.status;
    gw_.Reply.body = c.body;
    auto r = c_.Tier(ctx_, "", "p");
    EXPECT_EQ(r.Tier, c.tier);
    EXPECT_EQ(r.Status, c.word) << c.body;
  }
}

}  // namespace
}  // namespace orim::decide
