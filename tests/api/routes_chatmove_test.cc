// The chat move over a real listener: which ids are taken and how they are
// checked, the quoted text the sub-agent receives, the divider left in the
// main chat, the refusals, and the answer when the divider cannot be
// written after the messages were delivered.
#include "api/agent_routes.h"
#include "core/core.h"
#include "store/store.h"

namespace orim::api::testing {
namespace {

// Seeds an owner name and finds the main chat, then lets the tests put messages straight into the
// store, send the move over HTTP and read both chats back from the store. An answer is therefore
// checked against what was really written.
class MoveRoutesTest : public DomainRoutesTest {
 public:
  void SetUp() override {
    DomainRoutesTest::SetUp();
    // The name reaches the sub-agent twice: in the heading ("Sara moved 3 messages here") and as
    // the label over the owner's own messages ("**Sara:**").
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
    auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
    ASSERT_TRUE(chat) << chat.error().What();
    main_ = chat->ID;
  }
  // Writes to the store directly, with no chat route in between. A failed insert is recorded
  // without ending the test, and the returned 0 then stands in for the id.
  int64_t Add(int64_t task, const std::string& role, const std::string& text, json::Value files = {}) {
    store::NewMessage m;
    m.TaskID = task;
    m.Role = role;
    m.Text = text;
    m.Files = std::move(files);
    auto got = st_->AddMessage(ctx_, m);
    EXPECT_TRUE(got) << got.error().What();
    return got ? got->ID : 0;
  }
  // The ids go into the body as raw JSON, so a case can send something that is no list (7) or a
  // text of digits (["12"]). The agent is put between quotes and so is a string here; a body with
  // a number or no agent has to call Do itself.
  CurlAnswer Move(const std::string& ids, const std::string& agent = "ann") {
    return Do("POST", "/api/chat/move", R"({"message_ids":)" + ids + R"(,"agent":")" + agent + R"("})");
  }
  // The moved messages the agent's chat received.
  std::vector<store::Message> Received(const json::Value& agent) {
    // The agent row is read afresh, and its current chat is the one searched. An agent without a
    // row or without a chat gives an empty list.
    auto row = st_->Agent(ctx_, *agent["id"].Int());
    if (!row || !*row || !(*row)->ChatTaskID) return {};
    std::vector<store::Message> out;
    for (store::Message& m : Msgs(*(*row)->ChatTaskID, "user")) {
      // The move marks its message with a moved_from event. An ordinary user message in the same
      // chat, such as "private" below, has none and is left out.
      if (m.Event["moved_from"].IsString()) out.push_back(std::move(m));
    }
    return out;
  }

  int64_t main_ = 0;
};

TEST_F(MoveRoutesTest, IdsAreCheckedBeforeAnythingMoves) {
  json::Value ann = Make("Ann");
  const int64_t m = Add(main_, "user", "hello");
  std::string many = "[";
  // One id repeated 201 times: the limit of 200 counts the entries as sent. If repeats were folded
  // first, this would be a single message and would pass.
  for (int i = 0; i < 201; ++i) many += (i ? "," : "") + std::to_string(m);
  many += "]";
  struct Case {
    const char* name;
    std::string ids;
    std::string want;
  } cases[] = {
      {"empty", "[]",
       R"j({"detail":[{"type":"too_short","loc":["body","message_ids"],"msg":"List should have at least 1 item after validation, not 0","input":[],"ctx":{"actual_length":0,"field_type":"List","min_length":1}}]})j"},
      {"201 ids", many,
       R"j({"detail":[{"type":"too_long","loc":["body","message_ids"],"msg":"List should have at most 200 items after validation, not 201","input":)j" +
           many + R"j(,"ctx":{"actual_length":201,"field_type":"List","max_length":200}}]})j"},
      {"not a list", "7",
       R"j({"detail":[{"type":"list_type","loc":["body","message_ids"],"msg":"Input should be a valid list","input":7}]})j"},
      {"fractions", "[1.5,2,\"x\"]",
       R"j({"detail":[{"type":"int_from_float","loc":["body","message_ids",0],"msg":"Input should be a valid integer, got a number with a fractional part","input":1.5},{"type":"int_parsing","loc":["body","message_ids",2],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"}]})j"},
  };
  // Bodies are compared as whole strings, so the order of the keys and of the reported entries
  // counts too. In "fractions" the valid 2 goes unreported, and the errors keep the positions 0
  // and 2.
  for (const auto& c : cases) {
    auto a = Move(c.ids);
    EXPECT_EQ(a.status, 422) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  // The agent is required and has to be a text: leaving it out and sending a number both give 422.
  EXPECT_EQ(Do("POST", "/api/chat/move", R"({"message_ids":[1]})").status, 422);
  EXPECT_EQ(Do("POST", "/api/chat/move", R"({"message_ids":[1],"agent":5})").status, 422);
  EXPECT_EQ(Move("[1]", "nobody").body, R"({"detail":"agent not found"})");

  // A message of another chat is not the main chat's: nothing moves.
  const int64_t theirs = Add(*ann["chat_task_id"].Int(), "user", "private");
  // One good id among two bad ones. The refusal names just the bad ones, in the order sent, and
  // the good one stays put as well.
  auto other = Move("[" + std::to_string(m) + "," + std::to_string(theirs) + ",99999]");
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body, R"({"detail":"not messages of the main chat: )" + std::to_string(theirs) + R"(, 99999"})");
  EXPECT_TRUE(Received(ann).empty());
  EXPECT_TRUE(Msgs(main_, "system").empty());

  // A text of digits is an id.
  auto digits = Move("[\"" + std::to_string(m) + "\"]");
  EXPECT_EQ(digits.status, 200) << digits.body;
}

TEST_F(MoveRoutesTest, TheQuotedTextAndTheDivider) {
  json::Value ann = Make("Ann");
  // The outer spaces are there to be trimmed: the quote below reads "> first, from me".
  const int64_t a = Add(main_, "user", "  first, from me  ");
  // 5000 characters are over the 4000 a quote keeps, so it ends in "…(trimmed)". The files follow
  // on a line of their own, by name and not by id.
  const int64_t b = Add(main_, "assistant", std::string(5000, 'x'),
                        json::List{json::Obj{{"id", "f1"}, {"name", "a.pdf"}}, json::Obj{{"id", "f2"}, {"name", "b.png"}}});
  const int64_t c = Add(main_, "system", "line one\nline two");

  // Sent as c, a, c, b: out of order and with a repeat. The count is still 3, and both the quotes
  // and the stored ids come out as a, b, c.
  auto moved = Move("[" + std::to_string(c) + "," + std::to_string(a) + "," + std::to_string(c) + "," +
                    std::to_string(b) + "]");
  ASSERT_EQ(moved.status, 200) << moved.body;
  const json::Value answer = JSON(moved);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"ok", "agent", "count", "divider", "chat_task_id"}));
  EXPECT_EQ(answer["agent"].Str(), "ann");
  EXPECT_EQ(*answer["count"].Int(), 3);
  EXPECT_EQ(answer["chat_task_id"], ann["chat_task_id"]);
  EXPECT_EQ(answer["divider"]["role"].Str(), "system");
  EXPECT_EQ(answer["divider"]["text"].Str(), "Moved 3 messages to Ann");
  EXPECT_EQ(answer["divider"]["event"], json::Value(json::Obj{{"action", "moved"}, {"agent", "ann"}, {"count", 3}}));
  // Message c is a system message of the main chat too, so the divider is looked for at the end of
  // the list.
  EXPECT_EQ(Msgs(main_, "system").back().Text, "Moved 3 messages to Ann");

  const std::vector<store::Message> got = Received(ann);
  // The three messages arrive as one, with a block for each under a shared heading.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "[Sara moved 3 messages here from the main chat, as context for your workstream]\n\n"
                         "**Sara:**\n> first, from me\n\n"
                         "**Orim AI:**\n> " + std::string(4000, 'x') + "…(trimmed)\n> [files: a.pdf, b.png]\n\n"
                         "**event:**\n> line one\n> line two");
  EXPECT_EQ(got[0].Event, json::Value(json::Obj{{"moved_from", "main"},
                                                {"count", 3},
                                                {"message_ids", json::List{a, b, c}}}));

  // One message, in the singular; repeats count once.
  json::Value bo = Make("Bo");
  // Message a already went to Ann, and moving it to Bo still works: a move copies the text and
  // leaves the original in the main chat.
  auto one = Move("[" + std::to_string(a) + "," + std::to_string(a) + "]", "bo");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(*JSON(one)["count"].Int(), 1);
  EXPECT_EQ(JSON(one)["divider"]["text"].Str(), "Moved 1 message to Bo");
  ASSERT_EQ(Received(bo).size(), 1u);
  EXPECT_TRUE(Received(bo)[0].Text.starts_with(
      "[Sara moved 1 message here from the main chat, as context for your workstream]\n\n**Sara:**"));
}

TEST_F(MoveRoutesTest, ArchivedAndDraftAgentsRefuse) {
  json::Value ann = Make("Ann");
  json::Value dee = Make("Dee", true);
  ASSERT_EQ(Do("POST", Path(ann, "/archive")).status, 200);
  const std::string id = std::to_string(Add(main_, "user", "x"));
  auto archived = Move("[" + id + "]", "ann");
  EXPECT_EQ(archived.status, 409);
  EXPECT_EQ(archived.body, R"({"detail":"Ann is archived: resume it first"})");
  // The draft is addressed by its id written as text, the archived agent above by its handle; the
  // agent field takes both.
  auto draft = Move("[" + id + "]", std::to_string(*dee["id"].Int()));
  EXPECT_EQ(draft.status, 409);
  EXPECT_EQ(draft.body, R"({"detail":"Dee is a draft: approve it first"})");
  EXPECT_TRUE(Msgs(main_, "system").empty());
}

// The core whose agent chats work, but after which the main chat takes no
// more system lines.
class DividerRefused : public daemon::CoreFace {
 public:
  // The base is built from the real core, so whatever isn't overridden here behaves as usual. Both
  // pointers are borrowed from the fixture, which has to outlive this object.
  DividerRefused(core::Core* c, store::Store* st, int64_t main)
      : CoreFace(CoreFace::Of(*c)), st_(st), main_(main) {}
  Result<json::Value> AgentChat(const base::Context& ctx, const store::Agent& agent, const std::string& text,
                                const json::Value& event) override {
    // Delivery comes first, and TRY leaves early if it fails. The trigger thus exists only once
    // the agent has its messages, which is the state the test needs.
    json::Value out = TRY(CoreFace::AgentChat(ctx, agent, text, event));
    TRY(st_->Tx(ctx, [&](store::Transaction& tx) -> Result<void> {
      // The condition matches system messages of the main chat alone, so other inserts still go
      // through. The trigger's name can be taken once per database: a second delivery through this
      // class would fail here.
      TRY(tx.Exec(ctx,
                  "CREATE TRIGGER no_divider BEFORE INSERT ON messages WHEN NEW.task_id = " + std::to_string(main_) +
                      " AND NEW.role = 'system' BEGIN SELECT RAISE(ABORT, 'disk gone'); END",
                  {}));
      return Ok();
    }));
    return out;
  }

 private:
  store::Store* st_;
  int64_t main_;
};

TEST_F(MoveRoutesTest, ADividerThatCannotBeWrittenSaysTheMessagesMoved) {
  json::Value ann = Make("Ann");
  api_.UseCore(std::make_shared<DividerRefused>(core_.get(), st_.get(), main_));
  const std::string id = std::to_string(Add(main_, "user", "x"));
  auto a = Move("[" + id + "]");
  // The status is an error although the delivery succeeded, so the text has to tell the reader not
  // to repeat it. A second move would quote the same message to Ann again.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"detail":"moved 1 message to Ann, but the divider note in the main chat could not be added; do not move them again"})");
  EXPECT_EQ(Received(ann).size(), 1u);
  EXPECT_TRUE(Msgs(main_, "system").empty());
}

}  // namespace
}  // namespace orim::api::testing
