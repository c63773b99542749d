/*
 * Drives the background job client against a local HTTP server that records each request and gives
 * back one canned reply. A test sets the reply, calls Execute, then compares the resulting status,
 * hint or JSON and, where it matters, the recorded request. Covered are the input refused before
 * sending, the rewriting of a submit and its answer, the status word for each kind of failure, and
 * the model list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "economy/economy.h"
#include "fakes/httpserver/server.h"

namespace orim::economy {
namespace {

class EconomyTest : public ::testing::Test {
 protected:
  // The handler reads reply_ at request time, so a test can change the reply between calls without
  // building a new server.
  EconomyTest() : srv_([this](const fakes::HttpRequest& r) {
    std::lock_guard l(mu_);
    log_.push_back(r);
    return reply_;
  }) {
    c_.BaseURL = [this] { return srv_.URL("/"); };
    c_.Token = [](const base::Context&) -> orim::Result<std::string> { return std::string("tok"); };
  }
  // A submit that passes the checks, as the base for cases that spoil it. max_tokens stays unset
  // so that the default shows in the sent body.
  Operation Submit() {
    Operation op;
    op.operation = "submit";
    op.key = "req-1";
    op.can_wait = true;
    op.input.messages = std::vector<Message>{{"user", "hello"}};
    op.input.max_credits = 5;
    return op;
  }
  // The handler uses mu_, log_ and reply_, so they are declared before srv_: they exist before the
  // server starts and are destroyed after it.
  std::mutex mu_;
  std::vector<fakes::HttpRequest> log_;
  fakes::HttpReply reply_;
  fakes::HttpServer srv_;
  Client c_;
  base::Context ctx_;
};

const std::string kID = "0b7e4a8c-1d2f-4e5a-9b6c-7d8e9f0a1b2c";
// The extra text goes in just before the closing brace, so it must be empty or begin with a comma.
// The creation time has a +02:00 offset on purpose: 05:04:05.500 there is 03:04:05.5 in UTC.
std::string Job(const std::string& extra) {
  return R"({"id":")" + kID + R"(","model":"kelmo-1.2-economy","status":"processing","reserved_credits":2,"charged_credits":1,)"
         R"("created_at":"2025-01-02T05:04:05.500+02:00","expires_at":"2025-01-03T03:04:05Z","result":{"text":"x"})" + extra + "}";
}

TEST_F(EconomyTest, InvalidSendsNothing) {
  std::vector<Operation> ops;
  auto add = [&](auto f) {
    Operation op = Submit();
    f(op);
    ops.push_back(op);
  };
  add([](Operation& o) { o.can_wait = false; });
  add([](Operation& o) { o.key = "-a"; });
  add([](Operation& o) { o.key = std::string(129, 'a'); });
  add([](Operation& o) { o.input.messages = std::vector<Message>(65, {"user", "x"}); });
  add([](Operation& o) { o.input.messages = std::vector<Message>{{"system", "x"}, {"assistant", "y"}}; });
  add([](Operation& o) { o.input.messages = std::vector<Message>{{"user", "  "}}; });
  add([](Operation& o) { o.input.messages = std::vector<Message>{{"user", "x"}, {"tool", "y"}}; });
  add([](Operation& o) { o.input.max_tokens = 8193; });
  add([](Operation& o) { o.input.max_tokens = -1; });
  // A missing, zero or infinite credit cap is refused.
  add([](Operation& o) { o.input.max_credits.reset(); });
  add([](Operation& o) { o.input.max_credits = 0; });
  add([](Operation& o) { o.input.max_credits = 1.0 / 0.0; });
  add([](Operation& o) { o.input.messages = std::vector<Message>{{"user", std::string(70000, 'x')}}; });
  // The id is kID in upper case, on a get that still carries the submit's other fields.
  add([](Operation& o) { o.operation = "get"; o.id = "0B7E4A8C-1D2F-4E5A-9B6C-7D8E9F0A1B2C"; });
  add([](Operation& o) { o.operation = "Get"; });
  Client signed_out;  // no hooks at all
  for (const auto& op : ops) {
    EXPECT_EQ(c_.Execute(ctx_, op).status, "invalid") << json::Marshal(op.ToJSON()).value_or("");
    // Without hooks the answer is still "invalid", so the input is checked before the hooks
    // matter. The valid submit below gets "unavailable" from the same client.
    EXPECT_EQ(signed_out.Execute(ctx_, op).status, "invalid");
  }
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(signed_out.Execute(ctx_, Submit()).status, "unavailable");
}

TEST_F(EconomyTest, SubmitAndNormalise) {
  // The server's error text and its retry delay of 5 must not reach the result: the expected JSON
  // has a fixed code and message and a delay of 60. The result text is left out too, as the job is
  // still processing.
  reply_.body = Job(R"(,"error":{"code":"boom","message":"secret detail"},"retry_after_seconds":5)");
  auto r = c_.Execute(ctx_, Submit());
  ASSERT_EQ(r.status, "ok") << r.hint;
  EXPECT_EQ(json::Marshal(r.ToJSON()).value_or(""),
            R"({"status":"ok","job":{"id":")" + kID + R"(","model":"kelmo-1.2-economy","name":"Kelmo 1.2 Economy","status":"processing",)"
            R"("reserved_credits":2,"charged_credits":1,"created_at":"2025-01-02T03:04:05.5Z","expires_at":"2025-01-03T03:04:05Z",)"
            R"("retry_after_seconds":60,"error":{"code":"job_failed","message":"The background job needs attention."}}})");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].target, "/v1/background/jobs");
  EXPECT_EQ(log_[0].Header("idempotency-key"), "req-1");
  EXPECT_EQ(log_[0].Header("authorization"), "Bearer tok");
  // max_tokens 2048, the model and defer are filled in by the client; the key travels only in the
  // header.
  EXPECT_EQ(log_[0].body,
            R"({"messages":[{"role":"user","content":"hello"}],"max_tokens":2048,"max_credits":5.0,"model":"kelmo-1.2-economy","defer":true})");
}

TEST_F(EconomyTest, StatusesAndBadJobs) {
  // The 200 rows are broken jobs: a body that is not JSON, another model, 3 credits charged of 2
  // reserved, an expiry equal to the creation time, and a success with empty text. In the last row
  // "succeeded" is one character shorter than "processing", hence the minus one on the position
  // found in the unchanged job.
  struct Case {
    int status;
    std::string body, word;
  } cases[] = {
      {400, "", "invalid"}, {401, "", "sign_in_required"}, {402, "", "credits_required"}, {403, "", "not_allowed"},
      {404, "", "not_found"}, {409, "", "request_conflict"}, {429, "", "rate_limited"}, {302, "", "unavailable"},
      {500, "", "unavailable"}, {502, "", "unavailable"},
      {200, "nope", "unavailable"},
      {200, Job(R"(,"x":1)").replace(Job("").find("kelmo-1.2-economy"), 17, "other"), "unavailable"},
      {200, Job("").replace(Job("").find("\"charged_credits\":1"), 19, "\"charged_credits\":3"), "unavailable"},
      {200, Job("").replace(Job("").find("2025-01-03T03:04:05Z"), 20, "2025-01-02T03:04:05.5Z"), "unavailable"},
      {200, Job("").replace(Job("").find("processing"), 10, "succeeded").replace(Job("").find("\"x\"") - 1, 3, "\"\""), "unavailable"},
  };
  for (const auto& c : cases) {
    reply_.status = c.status;
    reply_.body = c.body;
    auto r = c_.Execute(ctx_, Submit());
    EXPECT_EQ(r.status, c.word) << c.status << " " << c.body;
    EXPECT_EQ(r.hint, Advice(c.word));
  }
  EXPECT_EQ(Fail("not_found").hint, "Background job not found for this account.");
  // A word without advice leaves the hint out of the JSON.
  EXPECT_EQ(json::Marshal(Fail("other").ToJSON()).value_or(""), R"({"status":"other"})");
}

// The server's list only decides whether the entry appears. Its name "Theirs" is dropped, and
// without the known id the status stays "ok" with no models field.
TEST_F(EconomyTest, ModelsOnlyAsTheBuiltInEntry) {
  reply_.body = R"({"data":[{"id":"kelmo-1.2-economy","name":"Theirs"}]})";
  Operation op;
  op.operation = "models";
  EXPECT_EQ(json::Marshal(c_.Execute(ctx_, op).ToJSON()).value_or(""),
            R"({"status":"ok","models":[{"id":"kelmo-1.2-economy","name":"Kelmo 1.2 Economy","execution":"deferred","billing":"credits"}]})");
  reply_.body = R"({"data":[{"id":"other"}]})";
  EXPECT_EQ(json::Marshal(c_.Execute(ctx_, op).ToJSON()).value_or(""), R"({"status":"ok"})");
}

}  // namespace
}  // namespace orim::economy
