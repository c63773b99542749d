// Idle reflection on a moved clock: the quiet span, the two queued turns,
// the state file, adoption of stale conversations and a corrupt file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/core_fixture.h"

namespace orim::core {
namespace {

using testing::CoreTest;

// Runs the core and its store on one hand-moved clock, so that message times and the "now" given
// to IdleReflect can be set minutes apart without waiting.
class ReflectTest : public CoreTest {
 public:
  void SetUp() override {
    // Set ahead of the base SetUp, so the pointer is in place while the base fixture sets itself
    // up.
    store_clocks_ = &clocks_;  // the store's clock is the core's
    CoreTest::SetUp();
    // The wiki path ends in a slash here, while the prompt is later expected with "/wiki": the
    // slash is taken off before the path is filled in.
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Ann"}, {"wiki.path", "/wiki/"}}));
  }
  // A conversation at rest: a session, status "done", nothing pending.
  void Rest(int64_t id) {
    // All of these are needed before a conversation can be reflected. The test on busy
    // conversations breaks them one at a time.
    ASSERT_TRUE(st_->TakePending(ctx_, id));
    ASSERT_TRUE(st_->UpdateTask(ctx_, id, {{"session_id", store::Arg("s1")}, {"status", store::Arg("done")}}));
  }
  std::string File() { return cfg_.DataDir + "/idle-reflect.json"; }
  // A file that cannot be opened reads as an empty string, so a missing state file shows up as a
  // failed comparison.
  std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  double Now() { return clocks_.Peek(); }
};

TEST(ReflectText, TheTemplateAndItsFilledForm) {
  // Pins the template's length in bytes, so an edit to its wording has to change this number too.
  EXPECT_EQ(ReflectTemplate().size(), 1500u);
  const std::string p = ReflectPromptFor("Ann", "/w");
  EXPECT_TRUE(p.starts_with("[orim-agent] Idle reflect (automatic and quiet: nothing you write now reaches Ann). "
                            "Review this conversation since your last reflect and follow the reflect skill at "
                            "`/w/Agent/Skills/reflect/SKILL.md` if it exists:\n1. First resolve"));
  EXPECT_TRUE(p.ends_with("\nA compaction of this conversation follows."));
  EXPECT_NE(p.find("`/w/Agent/rules.json` (a sub-agent sets `\"agent\": \"<its slug>\"`)"), std::string::npos);
  // Neither placeholder may be left after filling, wherever in the text it stands.
  EXPECT_EQ(p.find("{owner}"), std::string::npos);
  EXPECT_EQ(p.find("{wiki}"), std::string::npos);
}

// The quiet span is 50 minutes. The real message is at minute 0 and the automatic ones at minute
// 1; the first pass runs at 49 and finds nothing, the second at 50 and queues. If the automatic
// messages counted as activity, the second pass would see just 49 quiet minutes and queue nothing.
TEST_F(ReflectTest, AQuietConversationIsReflectedOnceAfterTheQuietSpan) {
  auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(chat);
  Post(chat->ID, "user", "real work");
  Rest(chat->ID);
  // Automatic and quiet messages are no activity.
  Advance(std::chrono::minutes(1));
  Post(chat->ID, "system", "auto", false, json::Obj{{"auto", true}});
  Post(chat->ID, "assistant", "quiet", false, json::Obj{{"quiet", true}});

  Advance(std::chrono::minutes(48));  // 49 minutes after the real message
  auto r = core_->Chats().IdleReflect(ctx_, clocks_.Wall());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // A pass that queues nothing and adopts nothing leaves no state file behind.
  EXPECT_FALSE(std::filesystem::exists(File()));

  Advance(std::chrono::minutes(1));
  const size_t before = Msgs(chat->ID).size();
  r = core_->Chats().IdleReflect(ctx_, clocks_.Wall());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, std::vector<int64_t>{chat->ID});
  auto msgs = Msgs(chat->ID);
  // The prompt comes first and the compaction second. The order matters, since the reflection has
  // to read the conversation before it is compacted, and the prompt's last line announces what
  // follows.
  ASSERT_EQ(msgs.size(), before + 2);
  const store::Message& prompt = msgs[before];
  const store::Message& compact = msgs[before + 1];
  EXPECT_EQ(prompt.Role, "system");
  EXPECT_EQ(prompt.Text, ReflectPromptFor("Ann", "/wiki"));
  EXPECT_EQ(*json::Marshal(prompt.Event), R"({"action":"reflect","auto":true})");
  EXPECT_EQ(compact.Text, std::string("/compact ") + kReflectFocus);
  EXPECT_EQ(*json::Marshal(compact.Event),
            std::string(R"({"action":"compact","focus":")") + kReflectFocus + R"(","auto":true})");
  // Pending means the message still waits for a run to take it: IdleReflect queues the turns and
  // does not wait for them.
  EXPECT_EQ(prompt.Pending, 1);
  EXPECT_TRUE(Logged(fmt::format("idle reflect: queued for task {}", chat->ID)));
  // The mark is the time of queueing, not the time the turn ends.
  EXPECT_EQ(core_->Chats().LastReflect(chat->ID), Now());

  // The file: the task id with now, two-space indent, owner-only.
  EXPECT_EQ(Read(File()), fmt::format("{{\n  \"{}\": {}\n}}", chat->ID, json::PyFloat(Now())));
  struct stat sb{};
  ASSERT_EQ(::stat(File().c_str(), &sb), 0);
  // The mask keeps the set-id and sticky bits as well, so the comparison covers the whole mode.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);

  // A second pass after the turns were taken: nothing new since.
  Rest(chat->ID);
  Advance(std::chrono::hours(2));
  r = core_->Chats().IdleReflect(ctx_, clocks_.Wall());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // A restart reads the file back: still nothing to do.
  auto again = MakeCore(runner_.get());
  r = again->Chats().IdleReflect(ctx_, clocks_.Wall());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(again->Chats().LastReflect(chat->ID), core_->Chats().LastReflect(chat->ID));
}

// With an hour of quiet the chat is due. Each case breaks one condition, expects an empty pass and
// then restores it, so a case that fails points at its own condition.
TEST_F(ReflectTest, BusyOrSessionlessConversationsAreSkipped) {
  auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(chat);
  Post(chat->ID, "user", "real");
  Rest(chat->ID);
  Advance(std::chrono::hours(1));
  struct Case {
    std::string what;
    std::function<void()> set, undo;
  };
  // An ASSERT inside these lambdas leaves just the lambda, not the test, so the loop goes on after
  // a failed set or undo.
  const Case cases[] = {
      {"queued", [&] { ASSERT_TRUE(st_->UpdateTask(ctx_, chat->ID, {{"status", store::Arg("queued")}})); },
       [&] { ASSERT_TRUE(st_->UpdateTask(ctx_, chat->ID, {{"status", store::Arg("done")}})); }},
      {"no session", [&] { ASSERT_TRUE(st_->UpdateTask(ctx_, chat->ID, {{"session_id", store::Arg("")}})); },
       [&] { ASSERT_TRUE(st_->UpdateTask(ctx_, chat->ID, {{"session_id", store::Arg("s1")}})); }},
      {"pending", [&] { Post(chat->ID, "user", "waiting", true); }, [&] { ASSERT_TRUE(st_->TakePending(ctx_, chat->ID)); }},
      {"minutes 0", [&] { ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"chat.idle_reflect_minutes", 0}})); },
       [&] { ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"chat.idle_reflect_minutes", 50}})); }},
      {"killed", [&] { ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"killed", true}})); },
       [&] { ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"killed", false}})); }},
  };
  for (const Case& c : cases) {
    c.set();
    auto r = core_->Chats().IdleReflect(ctx_, clocks_.Wall());
    ASSERT_TRUE(r) << c.what;
    EXPECT_TRUE(r->empty()) << c.what;
    c.undo();
  }
  // Without a runner nothing could take the turns, so the pass succeeds with an empty list.
  auto no_runner = MakeCore(nullptr);
  EXPECT_TRUE(no_runner->Chats().IdleReflect(ctx_, clocks_.Wall())->empty());
  // With everything back (and quiet again after the "pending" case's
  // message), it is reflected.
  Advance(std::chrono::hours(1));
  EXPECT_EQ(core_->Chats().IdleReflect(ctx_, clocks_.Wall())->size(), 1u);
  // One minute more than a day (24 * 60 = 1440) is refused by the settings.
  EXPECT_FALSE(reg_->Update(ctx_, json::Obj{{"chat.idle_reflect_minutes", 1441}}));
}

// No mark is on file and the last message is 48 hours old, so the pass writes the mark and queues
// nothing. The other tests also begin without a mark, but after an hour or less, and there the
// chat is reflected.
TEST_F(ReflectTest, AStaleFirstSightIsAdoptedSilently) {
  const store::Agent sara = AddAgent("sara", "Sara");
  auto chat = core_->Chats().ChatTask(ctx_, sara);
  ASSERT_TRUE(chat);
  Post(chat->ID, "user", "old news");
  Rest(chat->ID);
  Advance(std::chrono::hours(48));
  const size_t before = Msgs(chat->ID).size();
  auto r = core_->Chats().IdleReflect(ctx_, clocks_.Wall());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // No message is added, so the conversation shows no trace of the adoption.
  EXPECT_EQ(Msgs(chat->ID).size(), before);
  EXPECT_EQ(core_->Chats().LastReflect(chat->ID), Now());
  // Newer activity makes it eligible after the quiet span.
  Advance(std::chrono::minutes(1));
  // One minute after the adopted mark, so this counts as new activity. The 50 minutes that follow
  // complete the quiet span.
  Post(chat->ID, "user", "new");
  Advance(std::chrono::minutes(50));
  r = core_->Chats().IdleReflect(ctx_, clocks_.Wall());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<int64_t>{chat->ID});
}

TEST_F(ReflectTest, ACorruptFileIsLoggedAndReplaced) {
  // The folder must exist before the broken file can be written into it.
  std::filesystem::create_directories(cfg_.DataDir);
  { std::ofstream(File()) << "{\"1\": \"x\""; }
  auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(chat);
  Post(chat->ID, "user", "real");
  Rest(chat->ID);
  Advance(std::chrono::hours(1));
  auto r = core_->Chats().IdleReflect(ctx_, clocks_.Wall());
  ASSERT_TRUE(r);
  // The bad file does not stop the pass. It counts as having no marks, and the chat is due after
  // its hour of quiet.
  EXPECT_EQ(r->size(), 1u);
  // Just the start is compared, because the parser's own message follows it.
  EXPECT_TRUE(LoggedPrefix("idle reflect: " + File() + " unreadable, starting over: "));
  auto v = json::ParseJSON(Read(File()));
  ASSERT_TRUE(v && v->IsObj());
  // The file was written anew and holds one entry, for the chat just queued.
  EXPECT_EQ(v->IfObj()->size(), 1u);
}

}  // namespace
}  // namespace orim::core
