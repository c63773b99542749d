// The main road end to end: serve, sign-in over the operator socket, the
// real engine against the fake gateway, the turn followed on the event
// websocket, and another user of the machine signing in with the password.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "e2e_fixture.h"

namespace orim::e2e {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(E2ETest, SignInOverTheOperatorSocketKeepsTheRefreshTokenSecret) {
  SignIn();
  const auto issued = kelmo_->IssuedRefresh();
  ASSERT_FALSE(issued.empty());
  StopServer();
  const std::string db = Slurp(data_ + "/orim-agent.db") + Slurp(data_ + "/orim-agent.db-wal");
  for (const auto& token : issued) {
    EXPECT_EQ(db.find(token), std::string::npos) << "a refresh token is stored in the clear";
  }
  StartServer();
  for (const auto& l : server_->Lines()) {
    for (const auto& token : issued) EXPECT_EQ(l.find(token), std::string::npos) << l;
  }
}

// The server (and so every engine it starts) lives in the test's network
// namespace: the loopback interface alone, and no route out.
TEST_F(E2ETest, TheServerSeesOnlyTheLoopbackInterface) {
  if (!testing::InLoopbackNamespace()) GTEST_SKIP() << "no network namespace here (unshare -n not permitted)";
  std::vector<std::string> interfaces;
  std::istringstream dev(Slurp("/proc/" + std::to_string(server_->Pid()) + "/net/dev"));
  std::string line;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // the two heading lines
    interfaces.push_back(std::string(base::TrimSpace(line.substr(0, line.find(':')))));
  }
  EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(80);
  outside.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, a documentation address
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&outside), sizeof outside), 0);
  EXPECT_EQ(errno, ENETUNREACH);
  ::close(fd);
}

// ---- reading the event websocket

bool Settled(std::string_view status) { return status != "queued" && status != "running"; }

// What one frame of the chat's task is, for the order checks: "task
// running", "task settled", "message user", "message notify", "message
// assistant", or the step's kind ("start", "system/init", "tool use", "tool
// result", "text", "result/success"; other steps by their type). Frames of
// other tasks and other events are "".
std::string Kind(const json::Value& f, int64_t task) {
  const std::string_view type = f["type"].Str();
  if (type == "task" && f["task"]["id"].Int() == task) {
    const std::string_view status = f["task"]["status"].Str();
    return Settled(status) ? "task settled" : "task " + std::string(status);
  }
  if (type == "message" && f["message"]["task_id"].Int() == task) {
    const json::Value& m = f["message"];
    if (m["notify"].Int() == 1) return "message notify";
    return "message " + std::string(m["role"].Str());
  }
  if (type != "step" || f["task_id"].Int() != task) return "";
  const json::Value& step = f["step"];
  const std::string_view st = step["type"].Str();
  if (st == "assistant" || st == "user") {
    const json::Value& content = step["payload"]["message"]["content"];
    if (const json::List* blocks = content.IfList(); blocks && !blocks->empty()) {
      const std::string_view block = blocks->front()["type"].Str();
      if (block == "tool_use") return "tool use";
      if (block == "tool_result") return "tool result";
      if (block == "text") return "text";
    }
  }
  return std::string(st);
}

// One turn of the chat as the websocket showed it: the kinds of the chat's
// frames from the owner's message `text` (at or after frame `from`) up to
// and including the task settling after the result step, with their frames.
struct Turn {
  std::vector<std::string> kinds;
  std::vector<std::string> frames;
  size_t end = 0;  // the index after the settling frame
  size_t At(std::string_view kind) const {
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i] == kind) return i;
    }
    return kinds.size();
  }
};

Turn WaitTurn(EventFeed& feed, int64_t task, const std::string& text, size_t from = 0) {
  Turn t;
  auto posted = feed.WaitFor(
      [&](const json::Value& f) { return Kind(f, task) == "message user" && f["message"]["text"].Str() == text; },
      from);
  if (!posted) return t;
  from = *posted;
  auto result = feed.WaitFor([&](const json::Value& f) { return Kind(f, task) == "result/success"; }, from);
  if (!result) return t;
  auto settled = feed.WaitFor([&](const json::Value& f) { return Kind(f, task) == "task settled"; }, *result);
  if (!settled) return t;
  const auto frames = feed.Frames();
  for (size_t i = from; i <= *settled; ++i) {
    auto f = json::ParseJSON(frames[i]);
    if (!f) {
      ADD_FAILURE() << "a frame that is not JSON: " << frames[i];
      continue;
    }
    std::string kind = Kind(*f, task);
    if (kind.empty()) continue;
    t.kinds.push_back(std::move(kind));
    t.frames.push_back(frames[i]);
  }
  t.end = *settled + 1;
  return t;
}

// The steps of a turn, in order.
std::vector<std::string> Steps(const Turn& t) {
  std::vector<std::string> out;
  for (const auto& k : t.kinds) {
    if (!k.starts_with("task ") && !k.starts_with("message ")) out.push_back(k);
  }
  return out;
}

// The order of a turn on the websocket: each pair's first kind arrives
// before its second (pairs whose kinds the turn lacks are skipped: a turn
// without a tool has no notification), and the task settling ends it.
void ExpectOrder(const Turn& t) {
  const struct {
    const char* before;
    const char* after;
  } order[] = {
      {"message user", "task running"},
      {"task running", "start"},
      {"message notify", "tool result"},
      {"message assistant", "result/success"},
      {"result/success", "task settled"},
  };
  for (const auto& o : order) {
    if (t.At(o.after) == t.kinds.size()) continue;
    EXPECT_LT(t.At(o.before), t.At(o.after))
        << o.before << " before " << o.after << ": " << ::testing::PrintToString(t.kinds);
  }
  EXPECT_EQ(t.kinds.back(), "task settled");
}

// The bus's encoding of an event (compact, members in order), built from
// the objects GET /api/chat shows: what the websocket must have sent for
// them byte for byte.
std::string EventText(json::Obj event) { return *json::Marshal(event); }

json::Value ByID(const json::Value& list, const json::Value& id) {
  if (const json::List* l = list.IfList()) {
    for (const auto& v : *l) {
      if (v["id"] == id) return v;
    }
  }
  return json::Value();
}

// Every frame of the turn is the bus's event for what the chat now holds:
// each step as it is; each message as it was added (a run's claim of the
// owner's pending turns clears "pending" later and announces nothing); the
// task's last frame as the task is now (its earlier frames showed older
// states).
void ExpectFramesAreTheStoredObjects(const Turn& turn, const json::Value& chat) {
  const json::Value task_id = chat["id"];
  json::Obj task = *chat.IfObj();
  for (const char* view : {"cost_usd", "turns", "duration_ms", "messages", "steps", "questions",
                           "effective_model", "earlier"}) {
    task.Remove(view);
  }
  bool last_task = true;
  for (size_t i = turn.frames.size(); i-- > 0;) {
    const std::string& frame = turn.frames[i];
    json::Value f = *json::ParseJSON(frame);
    EXPECT_EQ(*json::Marshal(f), frame) << "not in the bus's compact encoding";
    const std::string_view type = f["type"].Str();
    if (type == "step") {
      json::Value step = ByID(chat["steps"], f["step"]["id"]);
      EXPECT_EQ(EventText(json::Obj{{"type", "step"}, {"task_id", task_id}, {"step", step}}), frame);
    } else if (type == "message") {
      json::Value m = ByID(chat["messages"], f["message"]["id"]);
      ASSERT_TRUE(m.IsObj()) << frame;
      json::Obj added = *m.IfObj();
      if (f["message"]["pending"].Int() == 1) {
        EXPECT_EQ(m["pending"].Int(), 0) << "a pending turn the run did not claim: " << frame;
        added.Set("pending", 1);
      }
      EXPECT_EQ(EventText(json::Obj{{"type", "message"}, {"message", added}}), frame);
    } else if (last_task) {
      last_task = false;
      EXPECT_EQ(EventText(json::Obj{{"type", "task"}, {"task", task}}), frame);
    }
  }
}

class ChatE2E : public E2ETest {
 protected:
  ChatE2E() {
    script_ = R"([
      {"when": "hello agent", "tool_use": {"name": "mcp__agent__notify_owner", "input": {"text": "Hello owner"}}},
      {"when": "\"sent\"", "text": "First turn done."},
      {"when": "second message", "text": "Second turn done."}
    ])";
  }
};

TEST_F(ChatE2E, AChatTurnWaitsForSignInThenRunsTheRealEngine) {
  // The websocket is open before the message goes in.
  EventFeed feed(instance_.APIPort);
  ASSERT_EQ(feed.Status(), 101);
  Answer posted = API("POST", "/api/chat", R"({"text":"hello agent"})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  Answer status = API("GET", "/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.JSON()["blocked"].Str(),
            "Sign in with your Orim account to start tasks (Settings \u203a Orim account).");
  EXPECT_TRUE(gateway_->MessageCalls().empty());
  const int64_t task = *API("GET", "/api/chat").JSON()["id"].Int();

  SignIn();
  const Turn first = WaitTurn(feed, task, "hello agent");
  ASSERT_FALSE(first.kinds.empty()) << ::testing::PrintToString(feed.Frames()) << "\n"
                                    << ::testing::PrintToString(server_->Lines());
  EXPECT_EQ(Steps(first),
            (std::vector<std::string>{"start", "system/init", "tool use", "tool result", "text", "result/success"}))
      << ::testing::PrintToString(first.kinds);
  ExpectOrder(first);

  Answer a = API("GET", "/api/chat");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value chat = a.JSON();
  const std::string session(chat["session_id"].Str());
  EXPECT_FALSE(session.empty());
  ExpectFramesAreTheStoredObjects(first, chat);
  // The chat holds the same messages and steps the websocket showed, the
  // notification in the chat's own task.
  size_t shown_steps = Steps(first).size();
  EXPECT_EQ(chat["steps"].IfList()->size(), shown_steps);
  std::set<std::string> shown;
  for (const auto& f : first.frames) {
    json::Value v = *json::ParseJSON(f);
    if (v["type"].Str() == "message") shown.insert(*json::Marshal(v["message"]["id"]));
  }
  for (const auto& m : *chat["messages"].IfList()) {
    if (m["text"].Str() == "Hello owner") {
      EXPECT_EQ(m["notify"].Int(), 1);
    }
    if (m["role"].Str() != "user" || m["text"].Str() == "hello agent") {
      EXPECT_TRUE(shown.contains(*json::Marshal(m["id"]))) << *json::Marshal(m);
    }
  }

  // Every model call carried a live access token of the account service,
  // never a refresh token.
  const auto refresh = kelmo_->IssuedRefresh();
  ASSERT_EQ(gateway_->MessageCalls().size(), 2u);
  for (const auto& call : gateway_->MessageCalls()) {
    std::string key(call["headers"]["x-api-key"].Str());
    if (key.empty()) {
      key = std::string(call["headers"]["authorization"].Str());
      if (key.starts_with("Bearer ")) key = key.substr(7);
    }
    EXPECT_TRUE(kelmo_->ValidAccess(key)) << key;
    for (const auto& r : refresh) EXPECT_NE(key, r);
  }

  // The second message continues the same session with the first turn.
  ASSERT_EQ(API("POST", "/api/chat", R"({"text":"second message"})").status, 200);
  const Turn second = WaitTurn(feed, task, "second message", first.end);
  ASSERT_FALSE(second.kinds.empty()) << ::testing::PrintToString(feed.Frames());
  EXPECT_EQ(Steps(second), (std::vector<std::string>{"start", "system/init", "text", "result/success"}))
      << ::testing::PrintToString(second.kinds);
  ExpectOrder(second);
  const json::Value again = API("GET", "/api/chat").JSON();
  EXPECT_EQ(again["session_id"].Str(), session);
  ExpectFramesAreTheStoredObjects(second, again);
  ASSERT_EQ(gateway_->MessageCalls().size(), 3u);
  const std::string last = *gateway_->MessageCalls().back()["body"].MarshalJSON();
  EXPECT_NE(last.find("hello agent"), std::string::npos);
  EXPECT_NE(last.find("second message"), std::string::npos);
}

// The frames after the "ws 101" line of the other user's client.
std::vector<std::string> OtherFrames(fakes::LineProc& other) {
  std::vector<std::string> out;
  for (const auto& l : other.Lines()) {
    if (l.starts_with("frame ")) out.push_back(l.substr(6));
  }
  return out;
}

TEST_F(ChatE2E, AnotherUserSignsInWithThePasswordAndFollowsTheChat) {
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root: there is no other user to run a client as";
  constexpr const char* kPassword = "lantern-orchard-47-quietly";
  constexpr int kNobody = 65534;
  EventFeed feed(instance_.APIPort);
  ASSERT_EQ(feed.Status(), 101);
  // The same-user local principal may set the password without one.
  Answer set = API("POST", "/api/password", std::string(R"({"new_password":")") + kPassword + "\"}");
  ASSERT_EQ(set.status, 200) << set.body;

  fakes::LineProc other({std::string(ORIM_BINARY_DIR) + "/tests/e2e/orim-e2e-other-user",
                         std::to_string(instance_.APIPort), std::to_string(kNobody), kPassword},
                        {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(other.WaitFor("ws 101")) << ::testing::PrintToString(other.Lines());
  // Refused until it signs in, then the cookie admits it everywhere.
  EXPECT_EQ(other.Lines(), (std::vector<std::string>{"user " + std::to_string(kNobody), "chat 401", "ws 403",
                                                     "login 200 1", "chat 200", "ws 101"}));

  ASSERT_EQ(API("POST", "/api/chat", R"({"text":"hello agent"})").status, 200);
  const int64_t task = *API("GET", "/api/chat").JSON()["id"].Int();
  SignIn();
  const Turn turn = WaitTurn(feed, task, "hello agent");
  ASSERT_FALSE(turn.kinds.empty()) << ::testing::PrintToString(feed.Frames());
  ASSERT_TRUE(other.WaitFor("frame " + turn.frames.back())) << ::testing::PrintToString(other.Lines());

  // The other user's socket carried the same frames, in the same order, from
  // the moment it opened: a run of the owner's frames ending, as both
  // reached it, at the task settling (a frame no other is equal to).
  const auto mine = feed.Frames();
  auto theirs = OtherFrames(other);
  auto settled_mine = std::find(mine.begin(), mine.end(), turn.frames.back());
  auto settled_theirs = std::find(theirs.begin(), theirs.end(), turn.frames.back());
  ASSERT_NE(settled_theirs, theirs.end());
  theirs.erase(settled_theirs + 1, theirs.end());
  ASSERT_LE(theirs.size(), static_cast<size_t>(settled_mine + 1 - mine.begin()));
  EXPECT_EQ(std::vector<std::string>(settled_mine + 1 - static_cast<ptrdiff_t>(theirs.size()), settled_mine + 1),
            theirs);
  EXPECT_NE(std::find(theirs.begin(), theirs.end(), turn.frames.front()), theirs.end())
      << "the other user did not see the posted message";
}

}  // namespace
}  // namespace orim::e2e
