// Mentions, the chat's last-seen mark and filed decisions.
#include <latch>
#include <thread>

#include "core/core_fixture.h"

namespace orim::core {
namespace {

using testing::CoreTest;
using testing::repeat;

// Each case is a message text with the handles expected from it, lowercased and in the order they
// first appear. In the first case "@Sara @sara" gives one "sara", and "x@bob" gives nothing
// because a letter stands before the sign, so "bob" comes from the free-standing "@bob" after it.
// "@ab" and "@1x" yield nothing, and so do the words main, all and me. An accent, an underscore or
// a digit before the sign also blocks a match, while "(" and a second "@" do not. A name of 33
// letters is dropped whole, not cut to a shorter handle.
TEST(Mentions, HandlesInOrderEachOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"@Sara @sara x@bob @bob @ab @1x @manager", {"sara", "bob", "manager"}},
      {"mail me at ann@example.com", {}},
      {"é@sara _@sara 9@sara", {}},
      {"(@sara), @BOB! @sara_2.", {"sara", "bob", "sara_2"}},
      {"@@sara @", {"sara"}},
      {"@main @all @me", {}},
      {"سلام @sara", {"sara"}},
      {"@" + repeat("a", 33), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Mentions(c.text), c.want) << c.text;
}

// The slugs ("sara-s") differ from the handles ("sara"), so a lookup by the wrong one would show.
// Posting goes to the main chat first and then to Sara's, which covers copies in both directions.
TEST_F(CoreTest, MentionsAreCopiedIntoTheMentionedChats) {
  const store::Agent sara = AddAgent("sara-s", "Sara", "active", "sara");
  const store::Agent bob = AddAgent("bob-s", "Bob", "active", "bob");
  AddAgent("d", "Drafty", "draft", "drafty");
  AddAgent("o", "Old", "archived", "old");

  // Sara is named twice in different case, so a copy per mention, not per agent, would give her
  // chat three user messages and not two.
  const std::string text = "@sara and @Sara, @bob, @drafty @old @nobody";
  ASSERT_TRUE(core_->Chats().Chat(ctx_, text, "user", json::Value(), std::nullopt, true));
  auto sara_chat = core_->Chats().ChatTask(ctx_, sara);
  auto bob_chat = core_->Chats().ChatTask(ctx_, bob);
  ASSERT_TRUE(sara_chat && bob_chat);
  for (int64_t id : {sara_chat->ID, bob_chat->ID}) {
    auto user = Msgs(id, "user");
    ASSERT_EQ(user.size(), 2u);  // the chat prompt, then the copy
    EXPECT_EQ(user[1].Text, text);
    // The copy carries an event that tells where it came from. The main chat has no agent behind
    // it, so there is no name beside "via".
    EXPECT_EQ(*json::Marshal(user[1].Event), R"({"via":"main"})");
  }
  // Chats of the draft, the archived and unknown handles: none made.
  store::TaskFilter f;
  f.Kind = "chat";
  // Three chats exist: the main one that took the post, Sara's and Bob's. A chat made for the
  // draft or the archived agent would raise the number.
  EXPECT_EQ(st_->Tasks(ctx_, f)->size(), 3u);

  // From sara's chat: @manager reaches the main chat, her own handle nothing.
  ASSERT_TRUE(core_->Chats().Chat(ctx_, "@manager @sara look", "user", json::Value(), sara, true));
  auto main = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(main);
  auto copies = Msgs(main->ID, "user");
  ASSERT_EQ(copies.back().Text, "@manager @sara look");
  // For a sub-agent's chat the event holds the slug and the display name, not the handle that was
  // typed in the message.
  EXPECT_EQ(*json::Marshal(copies.back().Event), R"({"via":"sara-s","via_name":"Sara"})");
  // The three are the chat prompt, the copy from the main chat and this post. A self-mention that
  // was copied would make four.
  EXPECT_EQ(Msgs(sara_chat->ID, "user").size(), 3u);  // and her own post, no copy

  // A group line and a copy (it has an event) are never scanned again.
  ASSERT_TRUE(core_->Chats().GroupChat(ctx_, "@bob group"));
  EXPECT_EQ(Msgs(bob_chat->ID, "user").size(), 2u);
}

// The mark is kept as text under one meta key, so the test checks the number that comes back as
// well as the exact string that was stored.
TEST_F(CoreTest, ChatSeenRoundTrips) {
  auto none = core_->Chats().ChatSeen(ctx_);
  ASSERT_TRUE(none);
  // The outer result succeeded and the inner optional is empty: having no mark yet is not an
  // error.
  EXPECT_FALSE(*none);
  // All three values have an exact binary form (the last ends in an eighth), so plain equality
  // holds as long as the text keeps every digit.
  for (double v : {12.5, 3.0, 1766780000.125}) {
    ASSERT_TRUE(core_->Chats().MarkChatSeen(ctx_, v));
    EXPECT_EQ(*core_->Chats().ChatSeen(ctx_), v);
  }
  // This is earlier than the mark set just before, so the mark may also move back: the last write
  // wins.
  ASSERT_TRUE(core_->Chats().MarkChatSeen(ctx_, 12.5));
  EXPECT_EQ(*st_->Meta(ctx_, "chat.last_seen"), "12.5");
  ASSERT_TRUE(core_->Chats().MarkChatSeen(ctx_, 3.0));
  // A whole number is stored without a fraction, "3" and not "3.0".
  EXPECT_EQ(*st_->Meta(ctx_, "chat.last_seen"), "3");
  ASSERT_TRUE(st_->SetMeta(ctx_, "chat.last_seen", "soon"));
  // Text that is not a number reads as no mark. The call itself still succeeds.
  EXPECT_FALSE(*core_->Chats().ChatSeen(ctx_));
}

// An empty err means the decision is accepted. Otherwise the message must match exactly, and the
// error must also be of the kErrCoreValue kind.
TEST(Decisions, CleanDecisionLimits) {
  struct Case {
    Decision d;
    std::string err;
  };
  // Starts from a valid title, so that a case breaks just the field it changes and the expected
  // message can come from nothing else.
  auto with = [](auto f) {
    Decision d;
    d.Title = "t";
    f(d);
    return d;
  };
  // Eleven entries of which one is blank. Blank options are dropped before the count, so ten
  // remain and the list passes, while the next list keeps all eleven and fails.
  const std::vector<std::string> eleven_one_blank = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "  "};
  const std::vector<std::string> eleven = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  // Lengths are counted in characters, not bytes: 200 times "ü" is 400 bytes in UTF-8 and still
  // passes. Keys are trimmed before they are measured, so 200 letters with a space at both ends,
  // 202 in all, pass too.
  const Case cases[] = {
      {with([](Decision& d) { d.Title = repeat("ü", 200); }), ""},
      {with([](Decision& d) { d.Title = repeat("ü", 201); }), "title: 1-200 characters"},
      {with([](Decision& d) { d.Title = " \n "; }), "title: 1-200 characters"},
      {with([](Decision& d) { d.Key = repeat("k", 201); }), "decision_key: at most 200 characters"},
      {with([](Decision& d) { d.Key = " " + repeat("k", 200) + " "; }), ""},
      {with([](Decision& d) { d.Body = repeat("b", 3001); }), "body: at most 3000 characters"},
      {with([](Decision& d) { d.Recommendation = repeat("r", 3001); }), "recommendation: at most 3000 characters"},
      {with([](Decision& d) { d.Options = {"ok", repeat("o", 201)}; }), "options: each at most 200 characters"},
      {with([&](Decision& d) { d.Options = eleven_one_blank; }), ""},
      {with([&](Decision& d) { d.Options = eleven; }), "options: at most 10"},
      // The key is checked first.
      {with([](Decision& d) {
         // Both fields are wrong here, so the message shows which check runs first.
         d.Key = repeat("k", 201);
         d.Title = "";
       }),
       "decision_key: at most 200 characters"},
  };
  for (const Case& c : cases) {
    auto r = cleanDecision(c.d);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().What(), c.err);
      EXPECT_TRUE(Is(r.error(), kErrCoreValue));
    }
  }
  Decision d;
  // Runs of white space, line breaks included, become one space and the ends are trimmed. The same
  // is done to each option.
  d.Title = "  Ship \n it ";
  d.Options = {" a  b ", "", "c"};
  auto r = cleanDecision(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Title, "Ship it");
  EXPECT_EQ(r->Options, (std::vector<std::string>{"a b", "c"}));
  // The form in which titles are compared: lower case, single spaces, and no punctuation at the
  // end, the Arabic question mark included. It makes "Ship the release?" and "ship the release"
  // the same title.
  EXPECT_EQ(NormTitle("  Ship  the Release?؟ !. "), "ship the release");
}

// The bool in the result tells whether an open decision was found (true) or a new one was filed
// (false). Each filing below therefore also checks what the earlier ones left open.
TEST_F(CoreTest, FilingADecisionFindsTheOpenOne) {
  const int64_t task = AddTask("task", "work");
  Decision d;
  d.Title = "ship the release";
  d.Body = "body";
  d.Recommendation = "yes";
  d.Options = {"yes", "no"};
  auto first = core_->Chats().FileDecision(ctx_, task, d);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_FALSE(first->second);
  auto main = core_->Chats().ChatTask(ctx_, std::nullopt);
  // The question hangs on the main chat, not on the task that filed it.
  EXPECT_EQ(first->first.TaskID, main->ID);
  EXPECT_EQ(first->first.Kind, "decision");
  // The text joins title, body and recommendation with blank lines. The payload below keeps them
  // apart, and has no decision_key member since no key was given.
  EXPECT_EQ(first->first.Text, "ship the release\n\nbody\n\n💡 yes");
  EXPECT_EQ(*json::Marshal(first->first.Payload), R"({"title":"ship the release","body":"body","recommendation":"yes"})");

  Decision again;
  // Differs from the first title in a capital and a question mark, and both vanish when titles are
  // normalized. The first question's ID comes back and no second one is made.
  again.Title = "Ship the release?";
  auto same = core_->Chats().FileDecision(ctx_, task, again);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->second);
  EXPECT_EQ(same->first.ID, first->first.ID);

  // With keys: the same key is the same decision, another key a new one.
  Decision keyed = again;
  keyed.Key = "k1";
  auto k1 = core_->Chats().FileDecision(ctx_, task, keyed);
  ASSERT_TRUE(k1);
  EXPECT_TRUE(k1->second);  // the open one has no key: the titles decide
  auto withkey = core_->Chats().FileDecision(ctx_, task, [] {
    Decision x;
    x.Title = "other";
    x.Key = "k2";
    return x;
  }());
  ASSERT_TRUE(withkey);
  EXPECT_FALSE(withkey->second);
  auto otherkey = core_->Chats().FileDecision(ctx_, task, [] {
    Decision x;
    // Normalizes to the same title as the "other" filed with k2. When both sides have a key the
    // keys decide, so this is a new decision.
    x.Title = "Other";
    x.Key = "k3";
    return x;
  }());
  ASSERT_TRUE(otherkey);
  EXPECT_FALSE(otherkey->second);
  EXPECT_EQ(*json::Marshal(otherkey->first.Payload),
            R"({"title":"Other","body":"","recommendation":"","decision_key":"k3"})");

  auto unknown = core_->Chats().FileDecision(ctx_, 9999, d);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "unknown task");

  // From a sub-agent's task: on that agent's chat.
  const store::Agent sara = AddAgent("sara", "Sara");
  const int64_t stask = AddTask("task", "w", false, sara.ID);
  // The same title is still open on the main chat, yet this filing is new: the search for an open
  // one stays within the chat the decision belongs to.
  auto sub = core_->Chats().FileDecision(ctx_, stask, d);
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->second);
  EXPECT_EQ(sub->first.TaskID, core_->Chats().ChatTask(ctx_, sara)->ID);
}

// Ten threads file the same title at once. If looking for an open decision and adding one were
// separate steps, several threads could find nothing and each add its own.
TEST_F(CoreTest, ConcurrentFilingsLeaveOneQuestion) {
  const int64_t task = AddTask("task", "work");
  constexpr int kN = 10;
  std::latch go(kN);
  std::vector<std::thread> ts;
  std::atomic<int> fresh{0};
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&] {
      Decision d;
      d.Title = "Ship the release?";
      // Holds every thread until all ten are here, so that the filings overlap and do not run one
      // after another as the threads start.
      go.arrive_and_wait();
      auto r = core_->Chats().FileDecision(ctx_, task, d);
      // Counts just the calls that succeeded and made a new question. A failed call adds nothing.
      if (r && !r->second) ++fresh;
    });
  }
  // The threads hold references to the locals above, so they must end before those are read or go
  // out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(fresh, 1);
  auto open = core_->Chats().OpenQuestions(ctx_);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 1u);
}

}  // namespace
}  // namespace orim::core
