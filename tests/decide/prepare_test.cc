#include <gtest/gtest.h>

#include <string>

#include "decide/decide.h"
#include "fakes/small_stack.h"

namespace orim::decide {
namespace {

std::string Text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// The refusal of a request, or "" when it passes.
std::string Refusal(const std::string& req) {
  auto r = Prepare(req, {});
  if (auto* o = std::get_if<json::Obj>(&r)) return Text(*o);
  return "";
}

std::string Invalid(const std::string& msg) {
  return Text(json::Obj{{"status", "invalid"}, {"hint", msg + ". " + std::string(Hint("invalid"))}});
}

const std::string kQ = R"({"q":{"type":"yes_no","ask":"Is it?"}})";

TEST(Prepare, MessagesInOrder) {
  struct Case {
    std::string req, msg;
  } cases[] = {
      {"", "The request is not valid JSON"},
      {"{} x", "The request is not valid JSON"},
      {"[]", "The request must be a JSON object with state and questions"},
      {R"({"state":{},"mode":1,"questions":)" + kQ + "}", "mode: unknown field (allowed: state, instructions, questions)"},
      {R"({"questions":)" + kQ + "}", "state: required (an object, array or string)"},
      {R"({"state":null,"questions":)" + kQ + "}", "state: required (an object, array or string)"},
      {R"({"state":1,"questions":)" + kQ + "}", "state: must be an object, array or string"},
      {R"({"state":"s","instructions":3,"questions":)" + kQ + "}", "instructions: must be a string"},
      {R"({"state":"s","instructions":")" + std::string(4001, 'i') + R"(","questions":)" + kQ + "}",
       "instructions: at most 4000 characters"},
      {R"({"state":"s"})", "questions: required (an object of 1 to 16 questions keyed by id)"},
      {R"({"state":"s","questions":null})", "questions: must be an object keyed by question id"},
      {R"({"state":"s","questions":{}})", "questions: 1 to 16 questions, got 0"},
      {R"({"state":"s","questions":{"Bad":{}}})", "questions.Bad: a question id is 1 to 40 of a-z, 0-9 and _"},
      {R"({"state":"s","questions":{"q":[]}})", "questions.q: must be an object"},
      {R"({"state":"s","questions":{"q":{"type":"x"}}})", "questions.q.type: must be yes_no, choice or score"},
      {R"({"state":"s","questions":{"q":{"type":"score","ask":"a","options":{}}}})",
       "questions.q.options: unknown field for a score question"},
      {R"({"state":"s","questions":{"q":{"type":"yes_no","ask":"  "}}})", "questions.q.ask: required, 1 to 1000 characters"},
      {R"({"state":"s","questions":{"q":{"type":"score","ask":"a"}}})",
       "questions.q.levels: required, a list of 2 to 10 strings"},
      {R"({"state":"s","questions":{"q":{"type":"score","ask":"a","levels":["x"]}}})",
       "questions.q.levels: 2 to 10 levels, got 1"},
      {R"({"state":"s","questions":{"q":{"type":"score","ask":"a","levels":["x",2]}}})",
       "questions.q.levels.1: a string of at most 300 characters"},
      {R"({"state":"s","questions":{"q":{"type":"choice","ask":"a"}}})",
       "questions.q.options: required, an object of option name -> description (or null)"},
      {R"({"state":"s","questions":{"q":{"type":"choice","ask":"a","options":{"a":null}}}})",
       "questions.q.options: 2 to 32 options, got 1"},
      {R"({"state":"s","questions":{"q":{"type":"choice","ask":"a","options":{"a":null,"b c":null}}}})",
       "questions.q.options.b c: an option name is 1 to 40 of A-Z, a-z, 0-9, _ and -"},
      {R"({"state":"s","questions":{"q":{"type":"choice","ask":"a","options":{"a":null,"b":1}}}})",
       "questions.q.options.b: a string of at most 300 characters, or null"},
      {R"({"state":"s","questions":{"q":{"type":"yes_no","ask":"a","false_when":1}}})",
       "questions.q.false_when: a string of at most 1000 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.req), Invalid(c.msg)) << c.req.substr(0, 120);
}

TEST(Prepare, Limits) {
  auto questions = [](int n) {
    std::string q = "{";
    for (int i = 0; i < n; ++i) q += (i ? "," : "") + fmt::format(R"("q{}":{{"type":"yes_no","ask":"a"}})", i);
    return q + "}";
  };
  EXPECT_EQ(Refusal(R"({"state":"s","questions":)" + questions(16) + "}"), "");
  EXPECT_EQ(Refusal(R"({"state":"s","questions":)" + questions(17) + "}"), Invalid("questions: 1 to 16 questions, got 17"));
  // A state string whose JSON text is exactly 49,152 bytes, then one more.
  auto with_state = [](size_t n) { return R"({"state":")" + std::string(n - 2, 'x') + R"(","questions":{"q":{"type":"yes_no","ask":"a"}}})"; };
  EXPECT_EQ(Refusal(with_state(49152)), "");
  EXPECT_EQ(Refusal(with_state(49153)),
            Text(Fail("too_large", "state: over 49152 bytes as JSON")));
  EXPECT_EQ(Refusal(std::string(kMaxRequest + 1, ' ')), Text(Fail("too_large", "The request is over 1 MiB")));
}

TEST(Prepare, CleanAndStripURL) {
  auto cleaned = Clean(*json::ParseJSON(
      R"({"Password":1,"a":{"new-password":2,"PWD":3,"input-value":4,"Input Value":5,"pass":6,"secret":7},"l":[{"value":1,"k":2}]})"));
  EXPECT_EQ(Text(cleaned), R"({"a":{"pass":6,"secret":7},"l":[{"k":2}]})");
  EXPECT_EQ(StripURL("  https://user:pw@example.com/a/b?x=1#frag  "), "https://example.com/a/b");
  EXPECT_EQ(StripURL("see https://example.com/?q"), "see https://example.com/?q");
  EXPECT_EQ(StripURL("ftp://example.com/?q"), "ftp://example.com/?q");
  // Credentials in the state's text are masked before they leave.
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abcdefghijklmnop";
  EXPECT_EQ(Text(Clean(json::Value("token " + jwt))).find(jwt), std::string::npos);
}

// A state nested as deep as the reader takes is cleaned on a small stack.
TEST(Prepare, CleanOfDeepNesting) {
  const std::string inner = R"({"password":1,"k":"https://u:p@example.com/a?q","l":[{"value":2},3]})";
  const std::string want = Text(Clean(*json::ParseJSON(inner)));
  EXPECT_EQ(want, R"({"k":"https://example.com/a","l":[{},3]})");
  const size_t depth = json::kMaxDepth - 3;
  auto deep = json::ParseJSON(std::string(depth, '[') + inner + std::string(depth, ']'));
  ASSERT_TRUE(deep) << deep.error().What();
  json::Value cleaned;
  fakes::OnSmallStack([&] { cleaned = Clean(*deep); });
  EXPECT_EQ(Text(cleaned), std::string(depth, '[') + want + std::string(depth, ']'));
}

TEST(Prepare, OptionOrderFollowsPerm) {
  const std::string req = R"({"state":"s","questions":{"q":{"type":"choice","ask":"a","options":{"a":null,"b":"B","c":null}}}})";
  auto p = Prepare(req, [](int) { return std::vector<int>{2, 0, 1}; });
  ASSERT_TRUE(std::holds_alternative<Prepared>(p));
  EXPECT_EQ(std::get<Prepared>(p).Body,
            R"({"state":"s","questions":{"q":{"type":"choice","ask":"a","options":{"c":null,"a":null,"b":"B"}}}})");
  for (auto bad : {std::vector<int>{0, 1}, std::vector<int>{0, 0, 1}}) {
    auto q = Prepare(req, [bad](int) { return bad; });
    ASSERT_TRUE(std::holds_alternative<Prepared>(q));  // ignored: a random order is used
  }
  const auto& prep = std::get<Prepared>(p);
  auto a = prep.Answer(200, "",
                       R"({"status":"ok","answers":{"q":{"choice":"b","confidence":0.70,"probabilities":{"c":0.1,"b":0.70,"a":0.2}}}})",
                       {});
  EXPECT_EQ(Text(a),
            R"({"status":"ok","answers":{"q":{"type":"choice","act":"b","choice":"b","confidence":0.70,"probabilities":{"a":0.2,"b":0.70,"c":0.1}}}})");
}

Prepared Three() {
  auto p = Prepare(
      R"({"state":"s","questions":{"y":{"type":"yes_no","ask":"a"},"s":{"type":"score","ask":"a","levels":["l","m","h"]},"t":{"type":"score","ask":"a","levels":["l","h"]}}})",
      {});
  return std::get<Prepared>(p);
}

TEST(Answer, Rules) {
  const Prepared p = Three();
  auto ans = [&](const std::string& y, const std::string& s, const std::string& t) {
    return Text(p.Answer(200, "",
                         R"({"status":"ok","answers":{"y":)" + y + R"(,"s":)" + s + R"(,"t":)" + t + "}}", {}));
  };
  const std::string s_ok = R"({"level":"m","score":2,"probabilities":[0.35,0.35,0.3]})";
  const std::string t_ok = R"({"level":"h","score":1,"probabilities":[0.8,0.8],"confidence":"x"})";
  const std::string unavailable = Text(Fail("unavailable"));
  EXPECT_EQ(ans(R"({"yes":0.7})", s_ok, t_ok),
            R"({"status":"ok","answers":{"y":{"type":"yes_no","act":"confident_yes","yes":0.7},)"
            R"("s":{"type":"score","act":"unsure","level":"m","score":2,"probabilities":[0.35,0.35,0.3]},)"
            R"("t":{"type":"score","act":"l","level":"h","score":1,"probabilities":[0.8,0.8]}}})");
  EXPECT_NE(ans(R"({"yes":0.3})", s_ok, t_ok).find("confident_no"), std::string::npos);
  EXPECT_NE(ans(R"({"yes":0.31})", s_ok, t_ok).find("\"unsure\",\"yes\":0.31"), std::string::npos);
  EXPECT_NE(ans(R"({"yes":0.70})", s_ok, t_ok).find("\"yes\":0.70"), std::string::npos);
  for (const std::string y : {R"({"yes":"0.9"})", R"({"yes":1.2})", R"({"type":"score","yes":0.5})"}) {
    EXPECT_EQ(ans(y, s_ok, t_ok), unavailable) << y;
  }
  // One asked question missing voids the batch.
  EXPECT_EQ(Text(p.Answer(200, "", R"({"status":"ok","answers":{"y":{"yes":0.9},"s":)" + s_ok + "}}", {})), unavailable);
}

TEST(Answer, Refusals) {
  const Prepared p = Three();
  std::vector<std::string> logs;
  base::LogFunc log = [&](std::string_view l) { logs.emplace_back(l); };
  auto rate = [&](int status, const std::string& ra, const std::string& body = "") {
    return Text(p.Answer(status, ra, body, log));
  };
  const std::string limited = R"({"status":"rate_limited","hint":")" + std::string(Hint("rate_limited")) + "\"";
  EXPECT_EQ(rate(429, " 30 "), limited + R"(,"retry_after":30})");
  for (const std::string ra : {"0", "3601", "Wed, 21 Oct 2015 07:28:00 GMT", ""}) EXPECT_EQ(rate(429, ra), limited + "}");
  EXPECT_EQ(rate(200, "5", R"({"status":"rate_limited"})"), limited + R"(,"retry_after":5})");
  EXPECT_EQ(rate(400, ""), Text(json::Obj{{"status", "invalid"}, {"hint", Hint("invalid")}}));
  EXPECT_EQ(rate(413, ""), Text(json::Obj{{"status", "too_large"}, {"hint", Hint("too_large")}}));
  for (int s : {302, 500}) EXPECT_EQ(rate(s, ""), Text(Fail("unavailable")));
  EXPECT_EQ(rate(200, "", R"({"status":"weird"})"), Text(Fail("unavailable")));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front(), "decision refused: HTTP 429 rate_limited");
}

TEST(Fail, UnknownStatusBecomesUnavailable) {
  EXPECT_EQ(Text(Fail("nope", "m")), Text(json::Obj{{"status", "unavailable"}, {"hint", "m. " + std::string(Hint("unavailable"))}}));
  EXPECT_EQ(HTMLEscaped(R"({"prompt":"<a>&b"})"), R"({"prompt":"\u003ca\u003e\u0026b"})");
}

}  // namespace
}  // namespace orim::decide
