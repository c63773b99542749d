// Whole runs of the pinned real engine through the runner, offline: the
// runner's own command line, environment, settings file and key helper,
// against the fake gateway (reached through the end-to-end override) and a
// fake "/token" endpoint (account mode).
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/core.h"
#include "core/enginecheck.h"
#include "engine/engine.h"
#include "fakes/gateway/gateway.h"
#include "fakes/token/token.h"
#include "fakes/waitfor.h"
#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using orim::testing::FakeGateway;
using orim::testing::RealEngine;
using testing::RunnerPtr;
using testing::RunnerTest;

constexpr const char* kLLMToken = "llm-e2e-token";


class RealFlow : public RunnerTest {
 public:
  void SetUp() override {
    RunnerTest::SetUp();
    engine_ = orim::testing::SharedRealEngine();
    if (!engine_.skip.empty()) return;
    // The real engine where the fixture put the fake one.
    std::filesystem::remove(claude_);
    std::filesystem::create_symlink(engine_.path, claude_);
    token_.Answer(200, fmt::format(R"({{"token": "{}"}})", kLLMToken));
    cfg_.MCPPort = token_.ListenTCP();
    cfg_.IdleClose = 1;  // a chat's run ends soon after its answer
    std::filesystem::create_directories(dir_.File("tmp"));
    ::chmod(dir_.File("tmp").c_str(), 0700);
    // The owner's variables every run here needs: no outside traffic, no
    // retries, a private temporary folder.
    auto up = reg_->Update(ctx_, json::Obj{{"claude.extra_env", json::Obj{{"DISABLE_TELEMETRY", "1"},
                                                                          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                                          {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                                                          {"TMPDIR", dir_.File("tmp")}}}});
    ASSERT_TRUE(up) << up.error().What();
  }

  void Gateway(const std::string& script) {
    gw_ = std::make_unique<FakeGateway>(dir_.path(), script);
    ASSERT_TRUE(gw_->Ok());
  }

  // A runner as the end-to-end build's server makes it: the gateway
  // override, the helper program, root's sandbox note.
  RunnerPtr Real() {
    auto r = NewRunner();
    const std::string url = gw_ ? gw_->URL() : std::string();
    r->Getenv = [url](const std::string& name) -> std::string {
      if (name == "PATH") return "/usr/local/bin:/usr/bin:/bin";
      if (name == "USER") return "tester";
      if (name == "ORIM_AGENT_E2E") return "1";
      if (name == "ORIM_AGENT_GATEWAY_URL") return url;
      return "";
    };
    r->HelperPath = ORIM_AGENT_PROGRAM;
    r->Root = [] { return ::geteuid() == 0; };
    return r;
  }

  RunnerPtr Start() {
    auto r = Real();
    auto pass = RunnerAccess::schedule(*r, ctx_);
    EXPECT_TRUE(pass) << pass.error().What();
    return r;
  }

  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = base::Clock::now() + fakes::Scaled(limit);
    while (base::Clock::now() < until) {
      if (cond()) return true;
      (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(100));
    }
    return cond();
  }
  bool WaitStatus(int64_t id, const std::string& status) {
    return WaitFor([&] { return Task(id).Status == status; });
  }
  bool WaitIdle(Runner& r) {
    return WaitFor([&] {
      if (!r.LiveIDs().empty()) return false;
      std::lock_guard lock(RunnerAccess::mu(r));
      return RunnerAccess::finishing(r).empty();
    });
  }

  std::vector<store::Step> StepsOf(int64_t id, const std::string& type) {
    std::vector<store::Step> out;
    for (auto& s : st_->Steps(ctx_, id, 0).value_or(std::vector<store::Step>{})) {
      if (s.Type == type) out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> Texts(int64_t id, const std::string& role) {
    std::vector<std::string> out;
    for (auto& m : st_->Messages(ctx_, id).value_or(std::vector<store::Message>{})) {
      if (m.Role == role) out.push_back(m.Text);
    }
    return out;
  }
  static json::Value Payload(const store::Step& s) { return json::ParseJSON(s.Payload).value_or(json::Value()); }
  // The runner's log lines and every stored step, for failure messages.
  std::string Logged() {
    std::string out;
    for (const auto& l : Logs()) out += l + "\n";
    for (int64_t id = 1; id <= 3; ++id) {
      for (auto& s : st_->Steps(ctx_, id, 0).value_or(std::vector<store::Step>{})) {
        out += fmt::format("task {} {} {}\n", id, s.Type, s.Payload.substr(0, 300));
      }
    }
    return out;
  }

  RealEngine engine_;
  fakes::FakeToken token_;
  std::unique_ptr<FakeGateway> gw_;
};

TEST_F(RealFlow, ChatTurnThenResumeCarriesTheConversation) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"text": "first answer"}, {"text": "second answer"}])");
  const int64_t id = AddTask("chat", "hello one");
  auto r = Start();
  ASSERT_TRUE(WaitFor([&] { return !StepsOf(id, "result/success").empty(); })) << Logged();
  ASSERT_TRUE(WaitIdle(*r)) << Logged();

  auto init = StepsOf(id, "system/init");
  ASSERT_FALSE(init.empty());
  const std::string session(Payload(init[0])["session_id"].Str());
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(Task(id).SessionID.value_or(""), session);
  auto assistant = StepsOf(id, "assistant");
  ASSERT_FALSE(assistant.empty());
  EXPECT_EQ(Payload(assistant[0])["message"]["content"].IfList()->at(0)["text"].Str(), "first answer");
  EXPECT_EQ(Texts(id, "assistant"), std::vector<std::string>{"first answer"});
  auto result = StepsOf(id, "result/success");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_FALSE(Payload(result[0])["is_error"].Bool());
  EXPECT_EQ(Payload(result[0])["session_id"].Str(), session);
  auto start = StepsOf(id, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_FALSE(Payload(start[0])["resume"].Bool());

  // Account mode: the key came from the helper, which asked "/token" with
  // the run's secret; the run id header is that secret's digest.
  auto calls = gw_->MessageCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["x-api-key"].Str(), kLLMToken);
  auto asked = token_.Log();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].target, "/token?kind=llm");
  EXPECT_EQ(calls[0]["headers"]["x-kelmo-run-id"].Str(), engine::SHA256Hex(asked[0].secret));
  EXPECT_TRUE(calls[0]["headers"]["user-agent"].Str().starts_with("claude-cli/"));

  // The next message starts a new run that resumes the session; the gateway
  // gets the earlier turns.
  ASSERT_TRUE(r->Send(ctx_, id, "hello two"));
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  ASSERT_TRUE(WaitFor([&] { return StepsOf(id, "result/success").size() == 2; })) << Logged();
  ASSERT_TRUE(WaitIdle(*r));
  start = StepsOf(id, "start");
  ASSERT_EQ(start.size(), 2u);
  EXPECT_TRUE(Payload(start[1])["resume"].Bool());
  EXPECT_EQ(Task(id).SessionID.value_or(""), session);
  EXPECT_EQ(Texts(id, "assistant"), (std::vector<std::string>{"first answer", "second answer"}));
  calls = gw_->MessageCalls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string body = *calls[1]["body"].MarshalJSON();
  for (const char* seen : {"hello one", "first answer", "hello two"}) {
    EXPECT_NE(body.find(seen), std::string::npos) << seen;
  }
}

TEST_F(RealFlow, ABashToolCallGivesBothSteps) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"tool_use": {"id": "toolu_e2e_1", "name": "Bash",
                            "input": {"command": "echo orim-tool-ran", "description": "Print a word"}}},
              {"text": "the tool ran"}])");
  const int64_t id = AddTask("task", "run the tool");
  auto r = Start();
  ASSERT_TRUE(WaitStatus(id, "done")) << Logged();
  ASSERT_TRUE(WaitIdle(*r));
  bool called = false;
  for (const auto& s : StepsOf(id, "assistant")) {
    const json::Value v = Payload(s);
    for (const auto& b : *v["message"]["content"].IfList()) {
      if (b["type"].Str() == "tool_use" && b["name"].Str() == "Bash") called = true;
    }
  }
  EXPECT_TRUE(called) << Logged();
  auto user = StepsOf(id, "user");
  ASSERT_FALSE(user.empty());
  const std::string tool_result = *Payload(user[0])["message"].MarshalJSON();
  EXPECT_NE(tool_result.find("tool_result"), std::string::npos) << tool_result;
  EXPECT_NE(tool_result.find("orim-tool-ran"), std::string::npos) << tool_result;
  EXPECT_EQ(Task(id).Result.value_or(""), "the tool ran");
  // The second model call carried the tool's output back.
  auto calls = gw_->MessageCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1]["body"].MarshalJSON()->find("orim-tool-ran"), std::string::npos);
}

TEST_F(RealFlow, AnErrorAnswerFailsTheTask) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"status": 500, "body": {"type": "error", "error": {"type": "api_error", "message": "boom"}}}])");
  const int64_t id = AddTask("task", "go");
  auto r = Start();
  ASSERT_TRUE(WaitStatus(id, "failed")) << Logged();
  ASSERT_TRUE(WaitIdle(*r));
  // The engine's own text ("<synthetic>" as the model, which the stored
  // step leaves out) is the reply and the task's result.
  auto texts = Texts(id, "assistant");
  ASSERT_EQ(texts.size(), 1u) << Logged();
  EXPECT_TRUE(texts[0].starts_with("API Error: 500 boom")) << texts[0];
  bool error_result = false;
  for (const auto& s : st_->Steps(ctx_, id, 0).value_or(std::vector<store::Step>{})) {
    if (s.Type.starts_with("result/") && Payload(s)["is_error"].Bool()) error_result = true;
  }
  EXPECT_TRUE(error_result);
  EXPECT_NE(Task(id).Result.value_or("").find("API Error: 500"), std::string::npos) << Task(id).Result.value_or("");
  EXPECT_EQ(Ends(id), 1);
}

TEST_F(RealFlow, ALimitNoticeLimitsTheRunAndRequeuesTheTask) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  // 2100-01-01T00:00:00Z, in the epoch form of the notice.
  Gateway(R"([{"text": "usage limit reached|4102444800"}])");
  const int64_t id = AddTask("task", "go");
  auto r = Start();
  ASSERT_TRUE(WaitFor([&] { return !StepsOf(id, "rate_limit").empty(); })) << Logged();
  ASSERT_TRUE(WaitIdle(*r)) << Logged();
  auto limit = StepsOf(id, "rate_limit");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(json::PyDumps(Payload(limit[0]), false).value_or(""),
            R"({"text": "usage limit reached|4102444800", "until": 4102444800.0})");
  EXPECT_EQ(r->PausedUntil(), 4102444800.0);
  // The limited run keeps its input for later and is not announced.
  EXPECT_EQ(Task(id).Status, "queued");
  EXPECT_TRUE(*st_->HasPending(ctx_, id));
  EXPECT_EQ(Ends(id), 0);
}

TEST_F(RealFlow, StopMidStreamCancelsTheTask) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"text": "a long answer", "hold": 60}])");
  const int64_t id = AddTask("task", "go");
  auto r = Start();
  // The model call is under way and held by the gateway.
  ASSERT_TRUE(WaitFor([&] { return gw_->MessageCalls().size() == 1; })) << Logged();
  ASSERT_TRUE(WaitStatus(id, "running"));
  ASSERT_TRUE(r->Stop(ctx_, id));
  EXPECT_EQ(Task(id).Status, "cancelled");
  ASSERT_TRUE(WaitIdle(*r));  // the engine's end was seen, long before the gateway lets go
  EXPECT_FALSE(r->Live(id));
  EXPECT_EQ(Task(id).Status, "cancelled");
  EXPECT_FALSE(*st_->HasPending(ctx_, id));
  EXPECT_EQ(Ends(id), 1);
  EXPECT_TRUE(StepsOf(id, "result/success").empty());
}

TEST_F(RealFlow, TheEngineCheckSaysOk) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway("[]");  // the gateway's default answer is the text "ok"
  auto r = Real();
  core::EngineLogin login;
  auto check = core::ClaudeCheck(ctx_, r.get(), login, std::chrono::system_clock::now());
  ASSERT_TRUE(check) << check.error().What();
  const json::Value got(*check);
  EXPECT_EQ(got["result"].Str(), core::kCheckOK) << *got.MarshalJSON();
  EXPECT_EQ(got["auth"].Str(), "account");
  EXPECT_TRUE(got["found"].Bool());
  EXPECT_TRUE(got["version"].Str().ends_with("(Claude Code)")) << got["version"].Str();
  auto calls = gw_->MessageCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["x-api-key"].Str(), kLLMToken);
}

// The owner's chat through core: the message goes in through Core::Chat,
// the run gets the main chat prompt, the reply comes back as the chat's
// message; the next message resumes the session.
TEST_F(RealFlow, AChatThroughCoreResumesItsSession) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"text": "core answer one"}, {"text": "core answer two"}])");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  auto r = Real();
  core::Deps deps;
  deps.Cfg = cfg_;
  deps.Store = st_.get();
  deps.Reg = reg_.get();
  deps.Runner = r.get();
  deps.Logf = r->Logf;
  deps.Clients = core::CloudClients(reg_.get(), r.get(), deps.Logf);
  auto c = core::New(std::move(deps));
  auto chat = c->Chats().Chat(ctx_, "hello core", "user", json::Value(), std::nullopt, true);
  ASSERT_TRUE(chat) << chat.error().What();
  const int64_t id = chat->ID;
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  ASSERT_TRUE(WaitFor([&] { return Texts(id, "assistant").size() == 1; })) << Logged();
  ASSERT_TRUE(WaitIdle(*r)) << Logged();
  EXPECT_EQ(Texts(id, "assistant"), std::vector<std::string>{"core answer one"});
  const std::string session = Task(id).SessionID.value_or("");
  ASSERT_FALSE(session.empty());
  auto calls = gw_->MessageCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The main chat prompt, with the owner's name, went in as the appended
  // system prompt.
  const std::string prompt = core::MainChatPrompt("Sara");
  const std::string head = prompt.substr(0, std::min<size_t>(prompt.size(), 60));
  std::string quoted = *json::Value(head).MarshalJSON();
  quoted = quoted.substr(1, quoted.size() - 2);  // as it stands inside the body's JSON
  EXPECT_NE(calls[0]["body"]["system"].MarshalJSON()->find(quoted), std::string::npos) << head;

  auto again = c->Chats().Chat(ctx_, "hello again", "user", json::Value(), std::nullopt, true);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->ID, id);  // the one main chat
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  ASSERT_TRUE(WaitFor([&] { return Texts(id, "assistant").size() == 2; })) << Logged();
  ASSERT_TRUE(WaitIdle(*r)) << Logged();
  EXPECT_EQ(Task(id).SessionID.value_or(""), session);
  EXPECT_TRUE(Payload(StepsOf(id, "start").back())["resume"].Bool());
  calls = gw_->MessageCalls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string body = *calls[1]["body"].MarshalJSON();
  for (const char* seen : {"hello core", "core answer one", "hello again"}) {
    EXPECT_NE(body.find(seen), std::string::npos) << seen;
  }
  c->Shutdown(ctx_);
}

}  // namespace
}  // namespace orim::runner
