// The line protocol's pure parts: the input line, turns from stored
// messages, event flags, decoding and step kinds, text-block unwrapping,
// limit notices, tool glitches and the outcome of a last result.
#include <gtest/gtest.h>

#include "runner/runner.h"

namespace orim::runner {
namespace {

json::Value J(std::string_view text) {
  auto v = json::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

store::Message M(int64_t id, std::string text, std::string_view event = "") {
  store::Message m;
  m.ID = id;
  m.Text = std::move(text);
  if (!event.empty()) m.Event = J(event);
  return m;
}

TEST(UserLine, EscapesLikeThePythonWriterAndMasksTokens) {
  EXPECT_EQ(UserLine("a\"b\\c\n\u0633\u0644\u0627\u0645/"),
            "{\"type\": \"user\", \"message\": {\"role\": \"user\", \"content\": \"a\\\"b\\\\c\\n"
            "\u0633\u0644\u0627\u0645/\"}}\n");
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::string line = UserLine("token " + jwt);
  EXPECT_EQ(line.find(jwt), std::string::npos) << line;
  EXPECT_NE(line.find("***"), std::string::npos) << line;
}

TEST(InputTurns, GroupsOrdinaryMessagesAndKeepsSlashCommandsApart) {
  auto two = inputTurns({M(1, "hello"), M(2, "again")});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text, "hello\n\nagain");
  EXPECT_EQ(two[0].info.ids, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(two[0].info.quiet);
  EXPECT_FALSE(two[0].info.slash);

  auto three = inputTurns({M(1, "before"), M(2, "/compact", R"({"action": "compact"})"), M(3, "after")});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].text, "before");
  EXPECT_TRUE(three[1].info.slash);
  EXPECT_EQ(three[1].text, "/compact");
  EXPECT_EQ(three[1].info.ids, (std::vector<int64_t>{2}));
  EXPECT_EQ(three[2].text, "after");

  // A slash text without an action is an ordinary message.
  auto joined = inputTurns({M(1, "a"), M(2, "/plain"), M(3, "b")});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].text, "a\n\n/plain\n\nb");

  auto quiet = inputTurns({M(1, "reflect", R"({"auto": true})")});
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_TRUE(quiet[0].info.quiet);
  auto mixed = inputTurns({M(1, "reflect", R"({"auto": true})"), M(2, "owner")});
  EXPECT_FALSE(mixed[0].info.quiet);
}

TEST(EventFlags, Table) {
  struct Case {
    std::string_view event;
    bool is_auto, quiet, action;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"[1]", false, false, false},
      {R"({"auto": true})", true, false, false},
      {R"({"auto": "true"})", false, false, false},
      {R"({"auto": 1})", false, false, false},
      {R"({"quiet": true})", false, true, false},
      {R"({"quiet": 1})", false, false, false},
      {R"({"action": 0})", false, false, false},
      {R"({"action": ""})", false, false, false},
      {R"({"action": []})", false, false, false},
      {R"({"action": {}})", false, false, false},
      {R"({"action": null})", false, false, false},
      {R"({"action": "clear"})", false, false, true},
      {R"({"action": 2})", false, false, true},
      {R"({"action": true, "auto": true})", true, false, true},
  };
  for (const auto& c : cases) {
    const json::Value ev = c.event.empty() ? json::Value() : J(c.event);
    EXPECT_EQ(IsAuto(ev), c.is_auto) << c.event;
    EXPECT_EQ(IsQuiet(ev), c.quiet) << c.event;
    EXPECT_EQ(isAction(ev), c.action) << c.event;
  }
}

// The step kind handleLine gives a line; "-" for a line that is no event.
std::string KindOf(std::string_view line) {
  auto ev = decodeEvent(line);
  if (!ev) return "-";
  std::string kind = ev->Val("type").IsString() ? std::string(ev->Val("type").Str()) : "";
  if (const json::Value* sub = ev->Get("subtype"); truthy(sub)) kind += "/" + str(sub);
  return kind;
}

TEST(DecodeEvent, LinesAndStepKinds) {
  struct Case {
    std::string_view line, kind;
  };
  const Case cases[] = {
      {"not json", "-"},
      {R"({"a": 1} {"b": 2})", "-"},
      {R"([{"type": "result"}])", "-"},
      {"42", "-"},
      {"{}", ""},
      {R"({"type": "result", "subtype": "success"})", "result/success"},
      {R"({"type": "result", "subtype": ""})", "result"},
      {R"({"type": "system", "subtype": "init"})", "system/init"},
      {R"({"type": "x", "subtype": 7})", "x/7"},
      {R"({"type": "x", "subtype": 1.50})", "x/1.50"},
      {R"({"type": 3})", ""},
      {"  {\"type\": \"assistant\"}  ", "assistant"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.line), c.kind) << c.line;
  EXPECT_EQ(str(nullptr), "");
  const json::Value list = J(R"([1, "a"])");
  EXPECT_EQ(str(&list), R"([1,"a"])");
}

TEST(UnwrapBlockText, Table) {
  std::string deep = "innermost";
  for (int i = 0; i < 17; ++i) {
    deep = *json::Marshal(json::Value(json::List{json::Obj{{"type", "text"}, {"text", deep}}}));
  }
  std::string level16 = "innermost";
  for (int i = 0; i < 1; ++i) {
    level16 = *json::Marshal(json::Value(json::List{json::Obj{{"type", "text"}, {"text", level16}}}));
  }
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"([{"type": "text", "text": "a"}, {"type": "text", "text": "b"}])", "a\nb"},
      {R"([{"type": "text", "text": "[{\"type\": \"text\", \"text\": \"inner\"}]"}])", "inner"},
      {deep, level16},
      {"[1, 2, 3]", "[1, 2, 3]"},
      {R"([{"type": "image", "text": "x"}])", R"([{"type": "image", "text": "x"}])"},
      {R"([{"type": "text", "text": "x", "extra": 1}])", R"([{"type": "text", "text": "x", "extra": 1}])"},
      {"[]", "[]"},
      {R"([{"type": "text", "text": "smile \\u{1F600}"}])", "smile \U0001F600"},
      {R"([{"type": "text", "text": "\\u{D800} \\u{110000}"}])", "\\u{D800} \\u{110000}"},
      {R"([{"type": "text", "text": "e\u{e9}"}])", "e\u00e9"},
      {"plain \\u{1F600}", "plain \\u{1F600}"},
      {"  [{\"type\": \"text\", \"text\": \"t\"}]  ", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapBlockText(c.in), c.out) << c.in;
  EXPECT_EQ(braceRune("\\u{41}"), "A");
  EXPECT_EQ(braceRune("\\u{DFFF}"), "\\u{DFFF}");
}

TEST(LimitNotice, PatternAndLength) {
  struct Case {
    std::string text;
    bool limit;
  };
  std::string padded = "usage limit reached|1767225600";
  padded += std::string(301 - padded.size(), ' ');
  const Case cases[] = {
      {"usage limit reached|1767225600", true},
      {"You've hit your usage limit \u00b7 resets 5pm", true},
      {"5-hour limit reached \u2014 resets 3am", true},
      {"Weekly limit reached. Your limit will reset Monday", true},
      {"the limit is fine", false},
      {padded, false},
  };
  for (const auto& c : cases) EXPECT_EQ(limitNotice(c.text), c.limit) << c.text;
  EXPECT_EQ(ParseReset("usage limit reached|1767225600", "UTC", Time{}), 1767225600.0);
  EXPECT_EQ(ParseReset("limit reached", "UTC", Time{} + std::chrono::seconds(100)), 3700.0);
}

TEST(ToolGlitch, Table) {
  const std::map<std::string, std::string> tools{{"tu_1", "Write"}};
  struct Case {
    std::string_view line, tool;
  };
  const Case cases[] = {
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "tu_1", "is_error": true,
          "content": "InputValidationError: the required parameter `path` is missing"}]}})",
       "Write"},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "tu_9", "is_error": true,
          "content": [{"text": "InputValidationError: Edit failed"}, {"text": "required parameter"}]}]}})",
       "Edit"},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "tu_9", "is_error": 1,
          "content": "InputValidationError: x is missing"}]}})",
       "a tool"},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "tu_1", "is_error": false,
          "content": "InputValidationError: required parameter"}]}})",
       ""},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "tu_1", "is_error": true,
          "content": "InputValidationError: bad type"}]}})",
       ""},
  };
  for (const auto& c : cases) {
    auto ev = decodeEvent(c.line);
    ASSERT_TRUE(ev) << c.line;
    EXPECT_EQ(toolGlitch(*ev, tools), c.tool) << c.line;
  }
}

TEST(Outcome, Table) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("line " + std::to_string(i));
  struct Case {
    std::string_view last;
    std::vector<std::string> tail;
    int code;
    std::string status;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"", {}, 1, "failed", "exit 1"},
      {"", twelve, 1, "failed", "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12"},
      {R"({"type": "result", "subtype": "success", "result": "fine"})", {}, 0, "done", "fine"},
      {R"({"type": "result", "subtype": "success"})", {}, 0, "done", std::nullopt},
      {R"({"type": "result", "subtype": "success", "result": null})", {}, 0, "done", std::nullopt},
      {R"({"type": "result", "subtype": "success", "result": "[{\"type\": \"text\", \"text\": \"x\"}]"})", {}, 0,
       "done", "x"},
      {R"({"type": "result", "subtype": "success", "is_error": true, "result": "API Error: 529"})", {}, 0, "failed",
       "API Error: 529"},
      {R"({"type": "result", "subtype": "error_max_turns", "result": ""})", {"x"}, 1, "failed", "error_max_turns"},
      {R"({"type": "result", "subtype": "success", "result": 12})", {}, 0, "done", "12"},
  };
  for (const auto& c : cases) {
    std::optional<json::Obj> last;
    if (!c.last.empty()) last = *decodeEvent(c.last);
    auto [status, result] = outcome(last, c.tail, c.code);
    EXPECT_EQ(status, c.status) << c.last;
    EXPECT_EQ(result, c.result) << c.last;
  }
}

TEST(Questions, DecisionTitle) {
  store::Question q;
  q.Text = "the text";
  EXPECT_EQ(DecisionTitle(q), "the text");
  q.Payload = J(R"({"title": ""})");
  EXPECT_EQ(DecisionTitle(q), "the text");
  q.Payload = J(R"({"title": "Pick one"})");
  EXPECT_EQ(DecisionTitle(q), "Pick one");
  q.Payload = J(R"(["title"])");
  EXPECT_EQ(DecisionTitle(q), "the text");
}

}  // namespace
}  // namespace orim::runner
