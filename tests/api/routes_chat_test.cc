// The route conventions (the adaptor, the shared readers and error
// mapping, the route index) and the chat, task and question routes, served
// over a real listener to the core and the runner on the fake engine.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/routes.h"
#include "api/routes_fixture.h"
#include "api/server_access.h"
#include "core/errors.h"
#include "runner/runner.h"

namespace orim::api::testing {
namespace {

// ---- conventions ---------------------------------------------------------------------------

TEST_F(RoutesTest, TheAdaptorAnswersValuesErrorsAndGzip) {
  // A route whose answer has exactly n bytes: a JSON text of n - 2 letters.
  api_->Register("GET /api/test/size/{n}", Access::kSession,
                 testing::ServerAccess::route(*api_, [](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                   // The result is used unchecked, so the test must pass a number of at least 2.
                   // The two missing bytes are the quotes of the JSON string: 4096 gives 4094
                   // letters.
                   const int64_t n = *pathInt(r, "n");
                   return json::Value(std::string(static_cast<size_t>(n - 2), 'a'));
                 }));
  api_->Register("GET /api/test/both", Access::kSession,
                 testing::ServerAccess::route(*api_, [](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
                   // A value that also carries an error answers the error.
                   return Fail(errDetail(418, "the error wins"));
                 }));
  // NaN has no form in JSON. The handler succeeds here, and the failure comes only when its value
  // is encoded.
  api_->Register("GET /api/test/nan", Access::kSession,
                 testing::ServerAccess::route(*api_, [](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
                   return json::Value(json::Obj{{"x", Float(std::nan(""))}});
                 }));
  // The log may be written from a server thread while the test reads it, so the mutex guards both
  // sides.
  std::vector<std::string> lines;
  std::mutex mu;
  api_->Logf = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };

  // Compression starts at 4096 bytes, so 4095 stays plain whatever the client accepts. The name is
  // matched without regard to case, a q of 0 refuses it, and a later "*" does not bring it back.
  struct Case {
    int n;
    const char* accept;
    bool gzip;
  } cases[] = {
      {4095, "gzip", false},
      {4096, "gzip", true},
      {4096, "", false},
      {4096, "br, GZIP;q=0.5", true},
      {4096, "gzip;q=0, gzip", false},  // the first gzip entry decides
      {4096, "br, gzip;q=0, *", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> h;
    // An empty string sends no Accept-Encoding header at all.
    if (*c.accept) h.push_back(std::string("Accept-Encoding: ") + c.accept);
    auto a = Do("GET", "/api/test/size/" + std::to_string(c.n), "", h);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.Header("Content-Encoding"), c.gzip ? "gzip" : "") << c.n << " " << c.accept;
    // Vary appears only on compressed answers; a plain one has neither header.
    EXPECT_EQ(a.Header("Vary"), c.gzip ? "Accept-Encoding" : "") << c.n << " " << c.accept;
    if (!c.gzip) {
      EXPECT_EQ(a.body.size(), static_cast<size_t>(c.n));
    }
  }

  auto both = Do("GET", "/api/test/both");
  EXPECT_EQ(both.status, 418);
  EXPECT_EQ(both.body, R"({"detail":"the error wins"})");

  // The client gets a plain text without the cause, which goes only to the log.
  auto nan = Do("GET", "/api/test/nan");
  EXPECT_EQ(nan.status, 500);
  EXPECT_EQ(nan.body, "Internal Server Error");
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("api: response not encodable: ")) << lines.back();
}

// These helpers are called directly, without a server, so each rule can be checked on its own.
TEST(RouteHelpers, PathIntCoreErrTextOrLinesNumOrStr) {
  // pathInt over the lax integer rule.
  struct PathCase {
    // An empty type marks an accepted text. Spaces around the number, a plus sign, single
    // underscores between digits and a fraction of zeros are all allowed. The value of twenty
    // nines is a proper integer but does not fit in 64 bits, so it has an error type of its own.
    const char* text;
    std::optional<int64_t> want;
    const char* type;
  } paths[] = {
      {"7", 7, ""},        {"+7", 7, ""},          {" 7 ", 7, ""},
      {"1_000", 1000, ""}, {"7.00", 7, ""},        {"abc", {}, "int_parsing"},
      {"7.5", {}, "int_parsing"}, {"1__0", {}, "int_parsing"},
      {"99999999999999999999", {}, "int_parsing_size"},
  };
  for (const auto& c : paths) {
    httpd::Request r;
    // The path value is set by hand, in the place where the router would put it.
    r.path_values["task_id"] = c.text;
    auto v = pathInt(r, "task_id");
    if (c.want) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.want);
      continue;
    }
    ASSERT_FALSE(v) << c.text;
    const ValidationError* e = AsValidation(v.error());
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->Items.size(), 1u);
    EXPECT_EQ(e->Items[0].Type, c.type) << c.text;
    EXPECT_EQ(json::Value(e->Items[0].Loc), json::Value(json::List{"path", "task_id"}));
    // The refusal carries the text as it was sent.
    EXPECT_EQ(e->Items[0].Input, json::Value(c.text));
  }

  // coreErr: (error, status) -> answer, or unchanged (-1).
  struct ErrCase {
    // A status of 0 means that the caller chose none. A state error then becomes 409, while a
    // value error passes through unchanged. A chosen status replaces the 409 and turns value
    // errors into answers, whether they come from the core or the runner. Not-found errors become
    // 404 even when wrapped, and an ordinary error such as "disk full" is left alone even with
    // 400.
    orim::Error err;
    int status;
    int want;
    const char* detail;
  } errs[] = {
      {core::MakeAgentNotFoundError("sara"), 0, 404, "agent not found"},
      {core::MakeNotFoundError(7), 0, 404, "not found"},
      {core::MakeAgentStateError("sara is paused"), 0, 409, "sara is paused"},
      {core::MakeAgentStateError("sara is paused"), 400, 400, "sara is paused"},
      {core::MakeAgentStateError("sara is paused"), 409, 409, "sara is paused"},
      {core::MakeValueError("bad model"), 0, -1, ""},
      {core::MakeValueError("bad model"), 400, 400, "bad model"},
      {runner::MakeValueError("question 7 is not open"), 409, 409, "question 7 is not open"},
      {runner::MakeValueError("task 9 not found"), 0, -1, ""},
      {Wrap(core::MakeNotFoundError(7), "reading"), 0, 404, "not found"},
      {orim::Error("disk full"), 400, -1, ""},
  };
  for (const auto& c : errs) {
    orim::Error out = coreErr(c.err, c.status);
    const Error* e = AsError(out);
    // Unchanged means two things: the result is still not an API error, and its text is the one
    // that went in.
    if (c.want < 0) {
      EXPECT_EQ(e, nullptr) << c.err.What();
      EXPECT_EQ(out.What(), c.err.What());
      continue;
    }
    ASSERT_NE(e, nullptr) << c.err.What();
    EXPECT_EQ(e->Status, c.want) << c.err.What();
    EXPECT_EQ(e->Body, json::Value(json::Obj{{"detail", c.detail}}));
  }

  // The field checks, as the model reports their refusals.
  auto check = [](auto fn, json::Value v) -> std::string {
    // The kind accepts any value, so a refusal can come only from the check function under test.
    Field f;
    f.name = "x";
    f.kind = Kind::kAny;
    f.check = fn;
    auto r = checkField(f, v);
    // The prefix keeps an accepted value from being mistaken for an error message.
    if (r) return "ok " + *r->MarshalJSON();
    return r.error().Msg;
  };
  struct CheckCase {
    // True runs textOrLines and false runs numOrStr. The first has two messages, one for a list
    // with a wrong item and one for a value that is neither string nor list. The second turns
    // booleans into numbers. 1e400 gets through the parser but is beyond the range of a double, so
    // the check refuses it.
    bool lines;
    const char* in;
    const char* want;
  } checks[] = {
      {true, R"("a")", R"(ok "a")"},
      {true, R"(["a","b"])", R"(ok ["a","b"])"},
      {true, "null", "ok null"},
      {true, R"(["a",2])", "Value error, Input should be a valid string"},
      {true, "5", "Value error, Input should be a valid string or list of strings"},
      {false, "true", "ok 1"},  // the double 1.0, written in its shortest form
      {false, "false", "ok 0"},
      {false, "null", "ok null"},
      {false, "1.5", "ok 1.5"},
      {false, "12", "ok 12"},
      {false, R"("tomorrow 9:00")", R"(ok "tomorrow 9:00")"},
      {false, "[1]", "Value error, Input should be a valid number or string"},
      {false, "1e400", "Value error, Input should be a valid number or string"},
  };
  for (const auto& c : checks) {
    auto v = json::ParseJSON(c.in);
    ASSERT_TRUE(v) << c.in;
    if (c.lines) {
      EXPECT_EQ(check(textOrLines, *v), c.want) << c.in;
    } else {
      EXPECT_EQ(check(numOrStr, *v), c.want) << c.in;
    }
  }
}

TEST_F(RoutesTest, EveryRouteIsIndexedAtItsLevelInRegistrarOrder) {
  const auto& index = RouteIndex();
  // The exact count makes an added or removed route fail here until the number is changed with it.
  EXPECT_EQ(index.size(), 149u);
  // Maps each pattern to its place in the index, for the check of the mounted routes below. A
  // failed emplace means that the pattern is listed twice.
  std::map<std::string_view, size_t> at;
  for (size_t i = 0; i < index.size(); ++i) {
    EXPECT_TRUE(at.emplace(index[i].pattern, i).second) << "twice: " << index[i].pattern;
  }
  // The registrars appear in the order of the groups' table: New's groups
  // first, then those the wiring enables; each group has routes.
  std::vector<std::string_view> order;
  // Neighbouring rows of one registrar are merged into one entry. Rows a, a, b give a, b; but a,
  // b, a stays as it is and fails the comparison, so each registrar's rows must stand together.
  for (const auto& row : index) {
    if (order.empty() || order.back() != row.registrar) order.push_back(row.registrar);
  }
  std::vector<std::string_view> groups;
  bool wiring = false;
  // A group without a make function is one that the wiring enables. Once one has been seen, no
  // later group may have a make function.
  for (const Server::RouteGroup& g : Server::RouteGroups()) {
    groups.push_back(g.name);
    EXPECT_FALSE(g.routes.empty()) << g.name;
    if (g.make == nullptr) wiring = true;
    EXPECT_TRUE(g.make == nullptr || !wiring) << "mounted after the wiring's groups: " << g.name;
  }
  EXPECT_EQ(order, groups);

  // This mounts the legacy claim route, so that it is held against the index too.
  api_->EnableLegacyClaim();
  // The position may only move forward. Gaps are fine, because the index also lists routes of
  // groups that are not enabled here; a step back means that the order of mounting differs from
  // the index.
  size_t last = 0;
  for (const Route& r : api_->Routes()) {
    auto it = at.find(r.Pattern);
    ASSERT_NE(it, at.end()) << "not indexed: " << r.Pattern;
    EXPECT_EQ(index[it->second].access, r.access) << r.Pattern;
    EXPECT_GE(it->second, last) << "out of order: " << r.Pattern;
    last = it->second;
  }
}

// ---- chat, tasks and questions ---------------------------------------------------------------

TEST_F(RoutesTest, AFreshChatThenAMessageThroughTheEngine) {
  auto fresh = Do("GET", "/api/chat");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  json::Value chat = JSON(fresh);
  EXPECT_EQ(chat["kind"].Str(), "chat");
  // The store keeps every task's prompt as its first message; a fresh chat
  // has nothing else.
  ASSERT_EQ(chat["messages"].IfList()->size(), 1u);
  EXPECT_EQ((*chat["messages"].IfList())[0]["text"], chat["prompt"]);
  EXPECT_EQ(chat["steps"], json::Value(json::List{}));
  EXPECT_EQ(chat["questions"], json::Value(json::List{}));
  // The key is left out when no older messages remain; it is not sent as false.
  EXPECT_EQ(chat.Get("earlier"), nullptr);
  // The comparison covers the order of the keys too, so adding or moving a field changes this
  // list.
  EXPECT_EQ(Keys(chat), (std::vector<std::string>{"id", "kind", "title", "prompt", "status", "batch", "session_id",
                                                  "result", "created", "updated", "retry_of", "agent_id", "model",
                                                  "agent_slug", "cost_usd", "turns", "duration_ms", "messages",
                                                  "steps", "questions", "effective_model"}));
  // Kept to show that the posted message goes into this same chat and does not open another.
  const int64_t id = *chat["id"].Int();

  // The script must be in place before the engine starts. It reports session s1, one text and a
  // result, which the chat is checked for afterwards.
  Scenario(R"({"turn": [[{"init": "s1"}, {"text": "hello back"}, {"result": {"result": "hello back"}}]]})");
  auto posted = Do("POST", "/api/chat", R"({"text":"hi"})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(*JSON(posted)["id"].Int(), id);
  // The runner is told to schedule directly, so the test does not depend on when it would do so by
  // itself.
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitStatus(id, "done"));
  bool saw = false;
  // The engine's own input log shows that the message reached it, which the stored chat alone
  // could not prove.
  for (const auto& line : EngineLog("stdin")) saw = saw || line.Str().find("hi") != std::string::npos;
  EXPECT_TRUE(saw);

  json::Value after = JSON(Do("GET", "/api/chat"));
  // Role and text are joined so that one search checks both. Only presence is tested, as the chat
  // also holds its prompt.
  std::vector<std::string> texts;
  for (const auto& m : *after["messages"].IfList()) {
    texts.push_back(std::string(m["role"].Str()) + ":" + std::string(m["text"].Str()));
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "user:hi"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "assistant:hello back"), texts.end());
  EXPECT_EQ(after["session_id"].Str(), "s1");
}

TEST_F(RoutesTest, QueryAndBodyValidation) {
  const int64_t task = AddTask("task", "a task");
  const std::string t = "/api/tasks/" + std::to_string(task);
  // A bad path and a bad body are reported together in one answer, with the path first.
  auto both = Do("POST", "/api/tasks/abc/messages", "{}");
  EXPECT_EQ(both.status, 422);
  EXPECT_EQ(both.body,
            R"({"detail":[{"type":"int_parsing","loc":["path","task_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},{"type":"missing","loc":["body","text"],"msg":"Field required","input":{}}]})");
  // A body too large drops the path item.
  auto big = Do("POST", "/api/tasks/abc/messages", "\"" + std::string(1 << 20, 'a') + "\"");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"detail":"request body too large"})");

  // The limit runs from 1 to 1000 on both the task and the list. When a parameter is repeated the
  // last value counts, so "abc" then 5 passes while 5 then "abc" is refused. A malformed id is a
  // 422, and a well-formed id without a task is a 404.
  struct Case {
    std::string target;
    int status;
    std::string has;
  } cases[] = {
      {t + "?limit=0", 422, R"("type":"greater_than_equal","loc":["query","limit"])"},
      {t + "?limit=1001", 422, R"("ctx":{"le":1000})"},
      {t + "?limit=abc&limit=5", 200, R"("id":)" + std::to_string(task)},
      {t + "?limit=5&limit=abc", 422, R"("input":"abc")"},
      {"/api/tasks?limit=1001", 422, R"("ctx":{"le":1000})"},
      {"/api/tasks?before=x", 422, R"("loc":["query","before"])"},
      {"/api/tasks/abc", 422, R"("loc":["path","task_id"])"},
      {"/api/tasks/999999", 404, R"({"detail":"not found"})"},
      {"/api/chat?limit=0", 422, R"("greater_than_equal")"},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_NE(a.body.find(c.has), std::string::npos) << c.target << " " << a.body;
  }
  // A number is not turned into a string for the text field.
  auto text = Do("POST", t + "/messages", R"({"text": 5})");
  EXPECT_EQ(text.status, 422);
  EXPECT_NE(text.body.find(R"("type":"string_type","loc":["body","text"])"), std::string::npos) << text.body;
  // The body is valid here, so the answer concerns the missing task alone.
  EXPECT_EQ(Do("POST", "/api/tasks/999999/messages", R"({"text":"x"})").body, R"({"detail":"not found"})");
  EXPECT_EQ(Do("POST", "/api/tasks/999999/stop").status, 404);
}

TEST_F(RoutesTest, TaskListAndPages) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(AddTask("task", "job " + std::to_string(i)));
  // The messages go to the oldest task, m0 to m4, so the pages below have known ends.
  for (int i = 0; i < 5; ++i) Post(ids[0], "user", "m" + std::to_string(i));
  json::Value list = JSON(Do("GET", "/api/tasks"));
  ASSERT_TRUE(list.IsList());
  ASSERT_EQ(list.IfList()->size(), 3u);
  EXPECT_EQ(*(*list.IfList())[0]["id"].Int(), ids[2]);  // newest first
  EXPECT_EQ(Keys((*list.IfList())[0]).back(), "duration_ms");
  EXPECT_EQ(JSON(Do("GET", "/api/tasks?limit=1")).IfList()->size(), 1u);
  // The bound is exclusive: the task named by before is left out, and the two older ones remain.
  EXPECT_EQ(JSON(Do("GET", "/api/tasks?before=" + std::to_string(ids[2]))).IfList()->size(), 2u);
  EXPECT_EQ(JSON(Do("GET", "/api/tasks?status=queued,running")).IfList()->size(), 3u);
  EXPECT_EQ(JSON(Do("GET", "/api/tasks?status=done")).IfList()->size(), 0u);
  // A lone comma names no status and acts as no filter, instead of matching nothing.
  EXPECT_EQ(JSON(Do("GET", "/api/tasks?status=,")).IfList()->size(), 3u);

  const std::string t = "/api/tasks/" + std::to_string(ids[0]);
  json::Value whole = JSON(Do("GET", t));
  const size_t all = whole["messages"].IfList()->size();
  // A lower bound is enough, since the task's prompt is stored as a message besides the five
  // posted here.
  EXPECT_GE(all, 5u);
  EXPECT_EQ(whole.Get("earlier"), nullptr);
  // The page holds the newest two messages, oldest first: m3 and then m4. The older ones left out
  // are announced by "earlier".
  json::Value page = JSON(Do("GET", t + "?limit=2"));
  ASSERT_EQ(page["messages"].IfList()->size(), 2u);
  EXPECT_EQ((*page["messages"].IfList())[1]["text"].Str(), "m4");
  EXPECT_EQ(page["earlier"], json::Value(true));
  const int64_t m4 = *(*page["messages"].IfList())[1]["id"].Int();
  // Going back from m4 leaves it out, so this page is m2 and m3, and index 1 is m3.
  json::Value before = JSON(Do("GET", t + "?limit=2&before=" + std::to_string(m4)));
  EXPECT_EQ((*before["messages"].IfList())[1]["text"].Str(), "m3");
}

TEST_F(RoutesTest, StopEndsTheRunAndTheEngine) {
  // The engine writes its pid at the start and then sleeps for 60 seconds, so the turn cannot end
  // by itself before the stop arrives.
  Scenario(R"({"start": [{"pidfile": "engine.pid"}, {"init": "s1"}], "turn": [[{"sleep": 60}]]})");
  const int64_t id = AddTask("task", "long work");
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitStatus(id, "running"));
  // The status can be "running" before the engine has written its pid file, so the file needs a
  // wait of its own.
  ASSERT_TRUE(WaitFor([&] { return ReadPid(id, "engine.pid") > 0; }));
  const int pid = ReadPid(id, "engine.pid");
  auto a = Do("POST", "/api/tasks/" + std::to_string(id) + "/stop");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  // The status is read without waiting, so the task must be cancelled by the time the answer
  // arrives. The process itself gets up to 10 seconds to disappear.
  EXPECT_EQ(Task(id).Status, "cancelled");
  EXPECT_TRUE(runner::testing::WaitGone(pid, std::chrono::seconds(10)));
}

TEST_F(RoutesTest, ChatControls) {
  // No engine session yet: nothing to compact, with or without a body.
  for (const std::string body : {"", R"({"focus": null})", R"({"focus": "the plan"})"}) {
    // A missing body, a null focus and a given focus are all accepted, and each gets as far as the
    // check for a session.
    auto c = Do("POST", "/api/chat/compact", body);
    EXPECT_EQ(c.status, 409) << body;
    EXPECT_EQ(c.body, R"({"detail":"nothing to compact: the chat has no session yet"})");
  }
  // The type of the focus is checked first: this gives 422 although there is still no session to
  // compact.
  EXPECT_EQ(Do("POST", "/api/chat/compact", R"({"focus": 5})").status, 422);

  // The fake list of models holds the one id that the next request chooses.
  models_->ids = {"claude-opus-4"};
  json::Value models = JSON(Do("GET", "/api/models"));
  EXPECT_EQ(Keys(models), (std::vector<std::string>{"default", "models", "source", "stale"}));
  auto set = Do("PUT", "/api/chat/model", R"({"model":"claude-opus-4"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(JSON(set)["model"].Str(), "claude-opus-4");
  // Leaving the model out clears the choice, so an empty object is a valid request and not an
  // error.
  auto cleared = Do("PUT", "/api/chat/model", "{}");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(JSON(cleared)["model"].IsNull() || JSON(cleared)["model"].Str().empty()) << cleared.body;
  // The body is well formed, so this is a 400 about the value and not a 422 about its shape.
  auto bad = Do("PUT", "/api/chat/model", R"({"model":"no such model!"})");
  EXPECT_EQ(bad.status, 400) << bad.body;

  // The route pays no heed to the body, so neither text that is not JSON nor another content type
  // makes it fail.
  auto seen = Do("POST", "/api/chat/seen", "not even json", {"Content-Type: text/plain"});
  EXPECT_EQ(seen.body, R"({"ok":true})");
  auto mark = st_->Meta(ctx_, "chat.last_seen");
  ASSERT_TRUE(mark && *mark);
  // The mark is stored as text. Exact equality holds because the server stamps it from the
  // fixture's clock, which the test does not move in between.
  EXPECT_EQ(std::stod(**mark), api_clocks_.UnixSeconds());

  auto clear = Do("POST", "/api/chat/clear");
  ASSERT_EQ(clear.status, 200) << clear.body;
  // Clearing keeps the chat but drops its engine session, and the status is "done" at once.
  EXPECT_EQ(JSON(clear)["status"].Str(), "done");
  EXPECT_TRUE(JSON(clear)["session_id"].IsNull());
}

TEST_F(RoutesTest, QuestionsAndAnswers) {
  const int64_t task = AddTask("task", "asks");
  // The question is put straight into the store, so no engine has to run and ask it.
  auto q = st_->AddQuestion(ctx_, task, "question", "which colour?", json::Value(), json::Value());
  ASSERT_TRUE(q);
  json::Value open = JSON(Do("GET", "/api/questions"));
  ASSERT_EQ(open.IfList()->size(), 1u);
  EXPECT_EQ(Keys((*open.IfList())[0]), (std::vector<std::string>{"id", "task_id", "kind", "text", "options", "payload",
                                                                  "answer", "status", "created", "updated"}));
  const std::string path = "/api/questions/" + std::to_string(q->ID) + "/answer";
  auto answered = Do("POST", path, R"({"text":"blue"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(JSON(answered)["answer"].Str(), "blue");
  EXPECT_EQ(JSON(answered)["status"].Str(), "answered");
  // The first answer closes the question. A second one is refused with 409 and must not replace
  // "blue".
  auto again = Do("POST", path, R"({"text":"red"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"detail":"question )" + std::to_string(q->ID) + R"( is not open"})");
  // The list shows open questions only, so the answered one has left it.
  EXPECT_EQ(JSON(Do("GET", "/api/questions")).IfList()->size(), 0u);
  // An empty list is valid JSON but not an object, so the body fails along with the path, and both
  // errors appear in one answer.
  auto both = Do("POST", "/api/questions/x/answer", "[]");
  EXPECT_EQ(both.status, 422);
  EXPECT_NE(both.body.find(R"("loc":["path","qid"])"), std::string::npos);
  EXPECT_NE(both.body.find(R"("model_attributes_type")"), std::string::npos);
}

}  // namespace
}  // namespace orim::api::testing
